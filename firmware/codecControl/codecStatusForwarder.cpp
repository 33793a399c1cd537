#include "codecStatusForwarder.h"

#include "codecControl/platformCodec.h"
#include "pcodeServer/netUtils.h"
#include "qrdTime.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#define CODEC_MONITOR_RETRY_MS 1000

// Never released: the pcode link's receive thread may still deliver a chunk
// while the service stops.
struct codecMonitorContext {
    std::mutex lock;  // guards copy, updated, clientFd, stopping
    uint8_t copy[platform_SHARED_MEM_SIZE];
    bool updated = false;
    bool stopping = false;
    int clientFd = -1;
    int updateFd = -1;  // eventfd: a chunk was stored
    int wakeFd = -1;    // eventfd: the service stops
};

static std::atomic<codecMonitorContext*> monitorContext{nullptr};

static void signalEvent(int fd)
{
    uint64_t one = 1;
    if (write(fd, &one, sizeof one) != sizeof one)
        printf("codec status forwarder: cannot signal an event (%s)\n", strerror(errno));
}

static void clearEvent(int fd)
{
    uint64_t count;
    if (read(fd, &count, sizeof count) < 0 && errno != EAGAIN)
        printf("codec status forwarder: cannot clear an event (%s)\n", strerror(errno));
}

int codecMonitorChunk(const uint8_t* memory, uint32_t offset, uint32_t length)
{
    codecMonitorContext* ctx = monitorContext.load();
    if (ctx == nullptr || memory == nullptr || offset >= platform_SHARED_MEM_SIZE)
        return 0;
    if (length > platform_SHARED_MEM_SIZE - offset)
        length = platform_SHARED_MEM_SIZE - offset;
    {
        std::lock_guard<std::mutex> lock(ctx->lock);
        memcpy(ctx->copy + offset, memory + offset, length);
        ctx->updated = true;
    }
    signalEvent(ctx->updateFd);
    return 0;
}

// Sends a frame after every update until the client leaves, a send fails or
// the service stops. Returns why the connection ended.
static const char* serveClient(codecMonitorContext* ctx, int client)
{
    uint8_t frame[CODEC_MONITOR_FRAME_SIZE] = {'F', 'A', 'C', 'K', platform_SHARED_MEM_SIZE >> 8,
                                               platform_SHARED_MEM_SIZE & 0xFF};
    for (;;) {
        struct pollfd fds[3] = {{ctx->wakeFd, POLLIN, 0}, {client, POLLIN | POLLRDHUP, 0}, {ctx->updateFd, POLLIN, 0}};
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            return "poll failed";
        }
        if (fds[0].revents != 0)
            return "service stopping";
        // A client that left is noticed before the next update is taken, so
        // that update waits for the next client instead of being lost.
        if (fds[1].revents != 0) {
            uint8_t scratch[256];
            ssize_t got = recv(client, scratch, sizeof scratch, MSG_DONTWAIT);
            if (got == 0)
                return "client left";
            if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                return "client connection failed";
            continue;  // the client sent something: nothing is expected, drop it
        }
        if (fds[2].revents != 0)
            clearEvent(ctx->updateFd);
        {
            std::lock_guard<std::mutex> lock(ctx->lock);
            if (!ctx->updated)
                continue;
            ctx->updated = false;
            memcpy(frame + 6, ctx->copy, platform_SHARED_MEM_SIZE);
        }
        ssize_t sent = send(client, frame, sizeof frame, MSG_NOSIGNAL);
        if (sent != static_cast<ssize_t>(sizeof frame))
            return "send failed";
    }
}

status platformCodecMonitorInit(service_t* service)
{
    codecMonitorContext* ctx = monitorContext.load();
    if (ctx == nullptr) {
        ctx = new codecMonitorContext;
        ctx->updateFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        ctx->wakeFd = eventfd(0, EFD_CLOEXEC);
        if (ctx->updateFd < 0 || ctx->wakeFd < 0) {
            printf("codec status forwarder: cannot create its events (%s)\n", strerror(errno));
            if (ctx->updateFd >= 0)
                close(ctx->updateFd);
            if (ctx->wakeFd >= 0)
                close(ctx->wakeFd);
            delete ctx;
            return seeErrno;
        }
    }
    memset(ctx->copy, 0, sizeof ctx->copy);
    ctx->updated = false;
    service->userData = ctx;
    monitorContext.store(ctx);
    return OK;
}

status platformCodecMonitorStart(service_t* service)
{
    (void)service;
    if (codecSetStatusListener(codecMonitorChunk) != 0)
        printf("codec status forwarder: a codec status listener is already installed\n");
    return OK;
}

status platformCodecMonitorRun(service_t* service)
{
    codecMonitorContext* ctx = static_cast<codecMonitorContext*>(service->userData);
    if (ctx == nullptr)
        return noEntity;
    if (signal(SIGPIPE, SIG_IGN) == SIG_ERR)
        return seeErrno;
    int fd = getLocalSocket(CODEC_MONITOR_PORT);
    if (fd < 0) {
        printf("codec status forwarder: cannot listen on TCP port %d; forwarding is off\n", CODEC_MONITOR_PORT);
        return seeErrno;
    }
    printf("codec status forwarder: listening on TCP port %d\n", CODEC_MONITOR_PORT);

    while (srvcKeepRunning(service)) {
        int client = waitForClientOrWake(fd, ctx->wakeFd);
        if (client <= 0) {
            struct pollfd wake = {ctx->wakeFd, POLLIN, 0};
            poll(&wake, 1, static_cast<int>(qrdScaledMs(CODEC_MONITOR_RETRY_MS)));
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(ctx->lock);
            ctx->clientFd = client;
            if (ctx->stopping)
                shutdown(client, SHUT_RDWR);
        }
        struct sockaddr_in peer;
        socklen_t peerLength = sizeof peer;
        char peerText[INET_ADDRSTRLEN] = "?";
        if (getpeername(client, reinterpret_cast<struct sockaddr*>(&peer), &peerLength) == 0)
            inet_ntop(AF_INET, &peer.sin_addr, peerText, sizeof peerText);
        printf("codec status forwarder: client %s connected\n", peerText);

        const char* reason = serveClient(ctx, client);

        std::lock_guard<std::mutex> lock(ctx->lock);
        ctx->clientFd = -1;
        shutdown(client, SHUT_RDWR);
        close(client);
        printf("codec status forwarder: client %s dropped (%s)\n", peerText, reason);
    }
    close(fd);
    return OK;
}

status platformCodecMonitorStop(service_t* service)
{
    codecMonitorContext* ctx = static_cast<codecMonitorContext*>(service->userData);
    if (ctx == nullptr)
        return noEntity;
    std::lock_guard<std::mutex> lock(ctx->lock);
    ctx->stopping = true;
    if (ctx->clientFd >= 0)
        shutdown(ctx->clientFd, SHUT_RDWR);
    signalEvent(ctx->wakeFd);
    return OK;
}
