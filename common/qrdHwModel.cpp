#include "qrdHwModel.h"
#include "qrdBytes.h"
#include "qrdTime.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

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

// Exactly `length` bytes before the deadline (0: none). 0, or a negative errno.
static int receiveExactly(int fd, uint8_t* buffer, size_t length, uint64_t deadline)
{
    while (length > 0) {
        int wait = -1;
        if (deadline != 0) {
            uint64_t now = qrdMonotonicMs();
            if (now >= deadline)
                return -ETIMEDOUT;
            wait = static_cast<int>(deadline - now);
        }
        pollfd readable = {fd, POLLIN, 0};
        int ready = poll(&readable, 1, wait);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return -EIO;
        }
        if (ready == 0)
            return -ETIMEDOUT;
        ssize_t got = recv(fd, buffer, length, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return -EIO;
        buffer += got;
        length -= static_cast<size_t>(got);
    }
    return 0;
}

int hwModelSendFrame(int fd, uint8_t op, bool withResult, int32_t result, const void* payload, uint32_t length)
{
    uint32_t head = withResult ? 9 : 5;
    std::vector<uint8_t> frame(head + length);
    putBe32(frame.data(), length + head - 4);
    frame[4] = op;
    if (withResult)
        putBe32(frame.data() + 5, static_cast<uint32_t>(result));
    if (length > 0)
        memcpy(frame.data() + head, payload, length);
    const uint8_t* at = frame.data();
    size_t left = frame.size();
    while (left > 0) {
        ssize_t sent = send(fd, at, left, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return -1;
        at += sent;
        left -= static_cast<size_t>(sent);
    }
    return 0;
}

int hwModelReceive(int fd, uint8_t* op, void* payload, uint32_t capacity, uint32_t* length, int timeoutMs)
{
    uint64_t deadline = timeoutMs < 0 ? 0 : qrdMonotonicMs() + static_cast<uint64_t>(timeoutMs) + 1;
    uint8_t head[9];
    int rc = receiveExactly(fd, head, sizeof head, deadline);
    if (rc != 0)
        return rc;
    uint32_t size = getBe32(head);
    if (size < 5 || size > HWM_MAX_FRAME)
        return -EIO;
    *op = head[4];
    int32_t result = static_cast<int32_t>(getBe32(head + 5));
    uint32_t bodyLength = size - 5;
    std::vector<uint8_t> body(bodyLength);
    rc = receiveExactly(fd, body.data(), bodyLength, deadline);
    if (rc != 0)
        return rc;
    if (payload != nullptr && bodyLength > 0)
        memcpy(payload, body.data(), bodyLength < capacity ? bodyLength : capacity);
    if (length != nullptr)
        *length = bodyLength;
    return result;
}

int hwModelRequest(int fd, uint8_t op, const void* payload, uint32_t length, void* reply, uint32_t capacity,
                   uint32_t* replyLength, int timeoutMs)
{
    if (length > HWM_MAX_FRAME - 16)
        return -EMSGSIZE;
    if (hwModelSendFrame(fd, op, false, 0, payload, length) != 0)
        return -EIO;
    uint8_t replyOp = 0;
    int result = hwModelReceive(fd, &replyOp, reply, capacity, replyLength, timeoutMs);
    if (result >= 0 && replyOp != op)
        return -EIO;
    return result;
}
