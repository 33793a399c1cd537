#include "qrdHwModel.h"
#include "qrdBytes.h"
#include "qrdTime.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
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
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // The usual reply time-out is the socket's own: a reply is then waited
    // for in the receive alone.
    timeval timeout = {HWM_REPLY_TIMEOUT_MS / 1000, (HWM_REPLY_TIMEOUT_MS % 1000) * 1000};
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&peer), size) != 0) {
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

int hwModelSendFrame(int fd, uint8_t op, bool withResult, int32_t result, const void* payload, uint32_t length)
{
    // The head and the payload in one message, with no copy of the payload.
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
    for (;;) {
        ssize_t sent = sendmsg(fd, &message, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0)
            return -1;
        if (static_cast<size_t>(sent) != headLength + length) {
            errno = EIO;
            return -1;
        }
        return 0;
    }
}

// One frame: one message, taken in one receive; the part of the body past
// `capacity` is dropped. With the connection's own time-out the receive
// blocks by itself; another time-out is waited for in poll first.
static int receiveFrame(int fd, uint8_t* op, void* payload, uint32_t capacity, uint32_t* length, int timeoutMs)
{
    bool ownTimeout = timeoutMs == HWM_REPLY_TIMEOUT_MS;
    uint64_t deadline = ownTimeout || timeoutMs < 0 ? 0 : qrdMonotonicMs() + static_cast<uint64_t>(timeoutMs) + 1;
    uint8_t head[9];
    uint32_t room = payload != nullptr ? capacity : 0;
    iovec parts[2] = {{head, sizeof head}, {payload, room}};
    msghdr message {};
    message.msg_iov = parts;
    message.msg_iovlen = room > 0 ? 2 : 1;
    ssize_t size;
    for (;;) {
        if (!ownTimeout) {
            int rc = waitReadable(fd, deadline);
            if (rc == -EINTR)
                continue;
            if (rc != 0)
                return rc;
        }
        // MSG_TRUNC: the message's whole size, also when it did not fit.
        size = recvmsg(fd, &message, MSG_TRUNC | (ownTimeout ? 0 : MSG_DONTWAIT));
        if (size < 0 && errno == EINTR)
            continue;
        if (size < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!ownTimeout)
                continue;
            return -ETIMEDOUT;
        }
        if (size < static_cast<ssize_t>(sizeof head))
            return -EIO; // the connection ended, or a message too short for a reply
        break;
    }
    if (getBe32(head) != static_cast<uint64_t>(size) - 4)
        return -EIO;
    *op = head[4];
    if (length != nullptr)
        *length = static_cast<uint32_t>(size - sizeof head);
    return static_cast<int32_t>(getBe32(head + 5));
}

int hwModelReceive(int fd, uint8_t* op, void* payload, uint32_t capacity, uint32_t* length, int timeoutMs)
{
    return receiveFrame(fd, op, payload, capacity, length, timeoutMs);
}

int hwModelRequest(int fd, uint8_t op, const void* payload, uint32_t length, void* reply, uint32_t capacity,
                   uint32_t* replyLength, int timeoutMs)
{
    if (length > HWM_MAX_FRAME - 16)
        return -EMSGSIZE;
    if (hwModelSendFrame(fd, op, false, 0, payload, length) != 0)
        return -EIO;
    uint8_t replyOp = 0;
    int result = receiveFrame(fd, &replyOp, reply, capacity, replyLength, timeoutMs);
    if (result >= 0 && replyOp != op)
        return -EIO;
    return result;
}
