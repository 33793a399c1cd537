#include "qrdHwModel.h"
#include "qrdBytes.h"
#include "qrdTime.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

const char* hwModelAddress()
{
    const char* address = getenv(HWM_ENVIRONMENT);
    return (address == nullptr || *address == '\0') ? nullptr : address;
}

int hwModelConnect(const char* address)
{
    if (address == nullptr || *address == '\0') {
        errno = EINVAL;
        return -1;
    }
    sockaddr_un peer;
    memset(&peer, 0, sizeof peer);
    peer.sun_family = AF_UNIX;
    size_t length = strlen(address);
    if (length >= sizeof peer.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(peer.sun_path, address, length);
    socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    if (address[0] == '@')
        peer.sun_path[0] = '\0'; // abstract name: no terminating zero counted
    else
        size = static_cast<socklen_t>(size + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&peer), size) != 0) {
        int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// Waits until the socket is readable, before the deadline (0: none): 0, or
// -EINTR, -ETIMEDOUT, -EIO.
static int waitReadable(int fd, uint64_t deadline)
{
    int timeout = -1;
    if (deadline != 0) {
        uint64_t now = qrdMonotonicMs();
        if (now >= deadline)
            return -ETIMEDOUT;
        timeout = static_cast<int>(deadline - now);
    }
    pollfd readable = {fd, POLLIN, 0};
    int ready = poll(&readable, 1, timeout);
    if (ready < 0)
        return errno == EINTR ? -EINTR : -EIO;
    return ready == 0 ? -ETIMEDOUT : 0;
}

// Exactly `length` bytes before the deadline (0: none) into `buffer`, or
// dropped when `buffer` is null. `waitFirst`: the bytes are not expected yet
// (poll before the first read); else what has arrived is read at once. 0, or
// a negative errno.
static int receiveExactly(int fd, uint8_t* buffer, size_t length, uint64_t deadline, bool waitFirst)
{
    uint8_t dropped[256];
    bool wait = waitFirst;
    while (length > 0) {
        if (wait) {
            int rc = waitReadable(fd, deadline);
            if (rc == -EINTR)
                continue;
            if (rc != 0)
                return rc;
        }
        uint8_t* at = buffer != nullptr ? buffer : dropped;
        size_t want = buffer != nullptr ? length : (length < sizeof dropped ? length : sizeof dropped);
        ssize_t got = recv(fd, at, want, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            wait = true;
            continue;
        }
        if (got <= 0)
            return -EIO;
        if (buffer != nullptr)
            buffer += got;
        length -= static_cast<size_t>(got);
        wait = true;
    }
    return 0;
}

int hwModelSendFrame(int fd, uint8_t op, bool withResult, int32_t result, const void* payload, uint32_t length)
{
    // One send of the head and the payload, with no copy of the payload.
    uint8_t head[9];
    uint32_t headLength = withResult ? 9 : 5;
    putBe32(head, length + headLength - 4);
    head[4] = op;
    if (withResult)
        putBe32(head + 5, static_cast<uint32_t>(result));
    iovec parts[2] = {{head, headLength}, {const_cast<void*>(payload), length}};
    msghdr message {};
    message.msg_iov = parts;
    message.msg_iovlen = length > 0 ? 2 : 1;
    size_t left = headLength + length;
    while (left > 0) {
        ssize_t sent = sendmsg(fd, &message, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return -1;
        left -= static_cast<size_t>(sent);
        // A part sent only in part: the rest goes next.
        while (sent > 0 && message.msg_iovlen > 0) {
            size_t taken = static_cast<size_t>(sent) < message.msg_iov->iov_len ? static_cast<size_t>(sent)
                                                                               : message.msg_iov->iov_len;
            message.msg_iov->iov_base = static_cast<uint8_t*>(message.msg_iov->iov_base) + taken;
            message.msg_iov->iov_len -= taken;
            sent -= static_cast<ssize_t>(taken);
            if (message.msg_iov->iov_len == 0) {
                message.msg_iov++;
                message.msg_iovlen--;
            }
        }
    }
    return 0;
}

// One frame; `alone`: nothing can follow it on the connection yet (the reply
// to a request other than a watch), so that the head and as much of the body
// as the caller keeps are taken in one receive, which may read up to
// `capacity` bytes past the head; else the head is read first, exactly.
static int receiveFrame(int fd, uint8_t* op, void* payload, uint32_t capacity, uint32_t* length, int timeoutMs,
                        bool alone)
{
    uint64_t deadline = timeoutMs < 0 ? 0 : qrdMonotonicMs() + static_cast<uint64_t>(timeoutMs) + 1;
    uint8_t head[9];
    uint8_t* body = static_cast<uint8_t*>(payload);
    uint32_t room = body != nullptr ? capacity : 0;
    size_t got = 0; // bytes of the frame received so far
    if (alone) {
        // Waited for in poll, then taken in one receive: a stream receive
        // blocked on the socket would also be woken each time the model takes
        // the request off it, poll only when the reply comes.
        iovec parts[2] = {{head, sizeof head}, {body, room}};
        msghdr message {};
        message.msg_iov = parts;
        message.msg_iovlen = room > 0 ? 2 : 1;
        for (;;) {
            int rc = waitReadable(fd, deadline);
            if (rc == -EINTR)
                continue;
            if (rc != 0)
                return rc;
            ssize_t received = recvmsg(fd, &message, MSG_DONTWAIT);
            if (received < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
                continue;
            if (received <= 0)
                return -EIO;
            got = static_cast<size_t>(received);
            break;
        }
    }
    if (got < sizeof head) {
        int rc = receiveExactly(fd, head + got, sizeof head - got, deadline, got == 0);
        if (rc != 0)
            return rc;
    }
    uint32_t size = getBe32(head);
    if (size < 5 || size > HWM_MAX_FRAME)
        return -EIO;
    *op = head[4];
    int32_t result = static_cast<int32_t>(getBe32(head + 5));
    uint32_t bodyLength = size - 5;
    size_t taken = got > sizeof head ? got - sizeof head : 0; // of the body, already in the caller's buffer
    if (taken > bodyLength)
        return -EIO; // more than the frame: the connection's framing is lost
    // The body came with the head (one send): read into the caller's buffer,
    // what does not fit read and dropped.
    uint32_t kept = bodyLength < room ? bodyLength : room;
    int rc = receiveExactly(fd, body != nullptr ? body + taken : nullptr, kept - taken, deadline, false);
    if (rc == 0)
        rc = receiveExactly(fd, nullptr, bodyLength - kept, deadline, false);
    if (rc != 0)
        return rc;
    if (length != nullptr)
        *length = bodyLength;
    return result;
}

int hwModelReceive(int fd, uint8_t* op, void* payload, uint32_t capacity, uint32_t* length, int timeoutMs)
{
    return receiveFrame(fd, op, payload, capacity, length, timeoutMs, false);
}

int hwModelRequest(int fd, uint8_t op, const void* payload, uint32_t length, void* reply, uint32_t capacity,
                   uint32_t* replyLength, int timeoutMs)
{
    if (length > HWM_MAX_FRAME - 16)
        return -EMSGSIZE;
    if (hwModelSendFrame(fd, op, false, 0, payload, length) != 0)
        return -EIO;
    // Events follow only the reply to a watch (on its own connection).
    uint8_t replyOp = 0;
    int result = receiveFrame(fd, &replyOp, reply, capacity, replyLength, timeoutMs, op != HWM_OP_GPIO_WATCH);
    if (result >= 0 && replyOp != op)
        return -EIO;
    return result;
}
