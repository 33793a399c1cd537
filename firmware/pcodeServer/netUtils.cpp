/*
 * Wraps the POSIX socket calls so that callers get a descriptor or a final result instead of
 * partial transfers and interrupted waits. A server binds through bindLocal and passes the socket
 * to one of the two wait functions, which also do the listen; a client gets its socket from
 * connectFrom or connectWithin. The send and receive loops then move whole buffers over either
 * kind. Nothing is kept between calls: a returned descriptor belongs to the caller, and a failing
 * path closes the socket it created.
 */
#include "netUtils.h"

#include "qrdTime.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#define NET_LISTEN_BACKLOG 5

// Takes the port in host byte order but the address already in network order, as htonl and
// inet_pton deliver it.
static int bindLocal(uint16_t port, in_addr_t localAddress)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        perror("cannot create socket");
        return -1;
    }
    int on = 1;
    // Has to come before bind. Without it, a restarted server could not bind its port while old
    // connections linger in TIME_WAIT.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        perror("could not set SO_REUSEADDR socket option");
        close(fd);
        return -1;
    }
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = localAddress;
    address.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
        perror("cannot bind socket");
        close(fd);
        return -1;
    }
    return fd;
}

int getLocalSocket(uint16_t port)
{
    return bindLocal(port, htonl(INADDR_ANY));
}

int getLocalSocketAt(uint16_t port, const char* address)
{
    struct in_addr parsed;
    // inet_pton returns 1 only for a valid dotted address, so host names are refused as well.
    if (address == nullptr || inet_pton(AF_INET, address, &parsed) != 1) {
        printf("cannot bind socket: \"%s\" is not an IPv4 address\n", address != nullptr ? address : "");
        return -1;
    }
    return bindLocal(port, parsed.s_addr);
}

static int acceptClient(int socketFd)
{
    for (;;) {
        // Close-on-exec is not inherited from the listening socket and is requested for each
        // client. Neither is O_NONBLOCK on Linux, so clients of waitForClientOrWake start out
        // blocking.
        int client = accept4(socketFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0 || errno != EINTR)
            return client < 0 ? -1 : client;
    }
}

int waitForClient(int socketFd)
{
    // Repeating listen on a socket that already listens is harmless, so a server can call this
    // once per client.
    if (listen(socketFd, NET_LISTEN_BACKLOG) != 0) {
        perror("cannot listen");
        return 0;
    }
    return acceptClient(socketFd);
}

int waitForClientOrWake(int socketFd, int wakeFd)
{
    if (listen(socketFd, NET_LISTEN_BACKLOG) != 0) {
        perror("cannot listen");
        return 0;
    }
    // Non-blocking, so that a client that vanishes between poll and accept
    // cannot leave the accept blocked (accepted sockets stay blocking).
    int flags = fcntl(socketFd, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK))
        fcntl(socketFd, F_SETFL, flags | O_NONBLOCK);
    for (;;) {
        struct pollfd fds[2] = {{socketFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        int ready = poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        // Checked before the client, so a stop wins when both are ready. The wake descriptor is
        // not read here: an eventfd stays readable and ends later waits at once too.
        if (fds[1].revents != 0)
            return -1;
        if (fds[0].revents & (POLLERR | POLLNVAL))
            return -1;
        int client = acceptClient(socketFd);
        // These errors mean the client was gone before the accept, so the wait starts again; other
        // errors end it.
        if (client >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED))
            return client;
    }
}

int connectTo(const char* address, uint16_t port)
{
    return connectFrom(address, port, nullptr);
}

int connectFrom(const char* address, uint16_t port, const char* source)
{
    struct sockaddr_in peer;
    memset(&peer, 0, sizeof peer);
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    if (address == nullptr || inet_pton(AF_INET, address, &peer.sin_addr) != 1)
        return -1;
    struct sockaddr_in local;
    // The port stays 0, which lets the kernel choose a free local port when a source is bound.
    memset(&local, 0, sizeof local);
    local.sin_family = AF_INET;
    if (source != nullptr && inet_pton(AF_INET, source, &local.sin_addr) != 1)
        return -1;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // The source must be bound before connecting; with none, the bind is skipped and the kernel
    // picks the address.
    if ((source != nullptr && bind(fd, reinterpret_cast<struct sockaddr*>(&local), sizeof local) != 0) ||
        connect(fd, reinterpret_cast<struct sockaddr*>(&peer), sizeof peer) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int connectWithin(const char* address, uint16_t port, int timeoutMs)
{
    struct sockaddr_in peer;
    memset(&peer, 0, sizeof peer);
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    if (address == nullptr || inet_pton(AF_INET, address, &peer.sin_addr) != 1) {
        errno = EINVAL;
        return -1;
    }
    // Non-blocking, so that connect returns at once with EINPROGRESS and the waiting is left to
    // poll.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    int error = 0;
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&peer), sizeof peer) != 0) {
        error = errno;
        // Fixed once, so interruptions do not extend the wait: started at 1000 with 300 ms, a wait
        // interrupted at 1120 goes on for 180 ms. A negative timeout counts as 0.
        uint64_t deadline = qrdMonotonicMs() + static_cast<uint64_t>(timeoutMs < 0 ? 0 : timeoutMs);
        // An interrupted connect carries on in the kernel, so EINTR is waited out like EINPROGRESS
        // instead of connecting again.
        while (error == EINPROGRESS || error == EINTR) {
            uint64_t now = qrdMonotonicMs();
            if (now >= deadline) {
                error = ETIMEDOUT;
                break;
            }
            struct pollfd ready = {fd, POLLOUT, 0};
            int rc = poll(&ready, 1, static_cast<int>(deadline - now));
            if (rc < 0 && errno == EINTR)
                continue;
            if (rc < 0) {
                error = errno;
                break;
            }
            if (rc == 0)
                continue; // the deadline decides
            socklen_t length = sizeof error;
            // POLLOUT also reports a failed attempt. SO_ERROR tells them apart: 0 means connected,
            // while an error such as ECONNREFUSED ends the loop.
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
                error = errno;
            if (error == 0)
                break;
        }
    }
    if (error != 0 || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        if (error == 0)
            error = errno;
        // close may overwrite errno, so the cause is put back afterwards for the caller.
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

bool recvAll(int socketFd, void* buffer, uint32_t length)
{
    return recvAllWithin(socketFd, buffer, length, -1);
}

// The timeout covers each wait, not the whole transfer: with 1000 ms, ten bytes arriving 900 ms
// apart take 9 s and still succeed. After false, the buffer may hold part of the data.
bool recvAllWithin(int socketFd, void* buffer, uint32_t length, int timeoutMs)
{
    uint8_t* at = static_cast<uint8_t*>(buffer);
    while (length > 0) {
        struct pollfd ready = {socketFd, POLLIN, 0};
        int rc = poll(&ready, 1, timeoutMs);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc <= 0)
            return false;
        ssize_t got = recv(socketFd, at, length, 0);
        if (got < 0 && errno == EINTR)
            continue;
        // 0 means that the peer closed its side in good order.
        if (got <= 0)
            return false;
        at += got;
        length -= static_cast<uint32_t>(got);
    }
    return true;
}

bool sendAll(int socketFd, const void* buffer, size_t length)
{
    const uint8_t* at = static_cast<const uint8_t*>(buffer);
    while (length > 0) {
        ssize_t sent = send(socketFd, at, length, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        at += sent;
        length -= static_cast<size_t>(sent);
    }
    return true;
}

// The deadline is absolute and covers the whole buffer. Any result but SENT may leave part of it
// sent, so the stream can end in the middle of a message.
BoundedSend sendAllBefore(int socketFd, const void* buffer, size_t length, uint64_t deadlineMs, int wakeFd)
{
    const uint8_t* at = static_cast<const uint8_t*>(buffer);
    while (length > 0) {
        uint64_t now = qrdMonotonicMs();
        if (now >= deadlineMs)
            return BoundedSend::TIMED_OUT;
        // poll ignores a negative descriptor and clears its revents, so a wakeFd of -1 never
        // counts as woken.
        struct pollfd fds[2] = {{socketFd, POLLOUT, 0}, {wakeFd, POLLIN, 0}};
        int ready = poll(fds, 2, static_cast<int>(deadlineMs - now));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return BoundedSend::FAILED;
        if (fds[1].revents != 0)
            return BoundedSend::WOKEN;
        if (ready == 0)
            return BoundedSend::TIMED_OUT;
        // Even after POLLOUT, a blocking send could wait for room for all the rest, past the
        // deadline. MSG_DONTWAIT makes it take what fits.
        ssize_t sent = send(socketFd, at, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (sent <= 0)
            return BoundedSend::FAILED;
        at += sent;
        length -= static_cast<size_t>(sent);
    }
    return BoundedSend::SENT;
}

// There is no length parameter, so the caller must pass at least two readable bytes.
void dumpRawPdu(const uint8_t* pdu)
{
    printf("sizeof PDU %d. Dump:", 2);
    for (int i = 0; i < 2; i++)
        printf(" 0x%02x", pdu[i]);
    printf("\n");
}
