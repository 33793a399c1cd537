#include "codecStatusForwarder.h"

#include "codecControl/platformCodec.h"
#include "pcodeServer/netUtils.h"
#include "qrdTime.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <linux/sockios.h>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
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

// The whole frame within CODEC_MONITOR_SEND_LIMIT_MS: a client that does
// not take it would hold the forwarder. Returns why it failed,
// or nullptr.
static const char* sendFrame(codecMonitorContext* ctx, int client, const uint8_t* frame, size_t length)
{
    switch (sendAllBefore(client, frame, length, qrdMonotonicMs() + CODEC_MONITOR_SEND_LIMIT_MS, ctx->wakeFd)) {
    case BoundedSend::SENT: return nullptr;
    case BoundedSend::WOKEN: return "service stopping";
    case BoundedSend::TIMED_OUT: return "did not take a frame in 5 s";
    case BoundedSend::FAILED: break;
    }
    return "send failed";
}

// True when a client waits in the listening socket's backlog.
static bool clientWaiting(int listenFd)
{
    struct pollfd pending = {listenFd, POLLIN, 0};
    return poll(&pending, 1, 0) == 1 && (pending.revents & POLLIN);
}

// What the client has taken of the frames sent to it, read from its
// socket's send queue.
struct clientProgress {
    uint64_t sentBytes = 0;    // handed to the socket
    uint64_t takenBytes = 0;   // of those, taken by the client
    uint64_t lastTakenMs = 0;  // when it last took a byte, or had none left to take
    bool unread = false;       // frames wait in its queue
};

// A client that takes bytes, however slowly, is reading; one whose queue
// stays as it is reads nothing. A queue that cannot be read counts as empty.
static void lookAtClient(clientProgress& progress, int client)
{
    int queued = 0;
    if (ioctl(client, SIOCOUTQ, &queued) != 0 || queued < 0)
        queued = 0;
    uint64_t left = std::min<uint64_t>(static_cast<uint64_t>(queued), progress.sentBytes);
    uint64_t taken = progress.sentBytes - left;
    if (left == 0 || taken > progress.takenBytes)
        progress.lastTakenMs = qrdMonotonicMs();
    progress.takenBytes = taken;
    progress.unread = left > 0;
}

#define CODEC_MONITOR_TAKEN_CHECK_MS 100

// Sends a frame after every update until the client leaves, a send fails,
// the client gives way to a waiting one or the service stops. Returns why
// the connection ended.
static const char* serveClient(codecMonitorContext* ctx, int client, int listenFd)
{
    uint8_t frame[CODEC_MONITOR_FRAME_SIZE] = {'F', 'A', 'C', 'K', platform_SHARED_MEM_SIZE >> 8,
                                               platform_SHARED_MEM_SIZE & 0xFF};
    const uint64_t idleMs = qrdScaledMs(CODEC_MONITOR_IDLE_MS);
    // One client at a time, but one that leaves frames unread for the idle
    // time gives way to a client that waits. One that reads its frames keeps
    // the port however long the codec stays quiet.
    clientProgress progress;
    progress.lastTakenMs = qrdMonotonicMs();
    bool waiting = false;  // another client is in the backlog
    for (;;) {
        struct pollfd fds[4] = {{ctx->wakeFd, POLLIN, 0},
                                {client, POLLIN | POLLRDHUP, 0},
                                {ctx->updateFd, POLLIN, 0},
                                {waiting ? -1 : listenFd, POLLIN, 0}};
        int timeout = -1;
        if (waiting && progress.unread) {
            uint64_t unread = qrdMonotonicMs() - progress.lastTakenMs;
            timeout = unread >= idleMs ? 0 : static_cast<int>(std::min<uint64_t>(idleMs - unread,
                                                                                 CODEC_MONITOR_TAKEN_CHECK_MS));
        }
        int ready = poll(fds, 4, timeout);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return "poll failed";
        }
        if (fds[0].revents != 0)
            return "service stopping";
        lookAtClient(progress, client);
        if (fds[3].revents != 0)
            waiting = true;
        if (waiting && progress.unread && qrdMonotonicMs() - progress.lastTakenMs >= idleMs) {
            if (clientWaiting(listenFd))
                return "left frames unread for the idle time while another client waited";
            waiting = false;
        }
        if (ready == 0 || (fds[1].revents == 0 && fds[2].revents == 0))
            continue;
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
        const char* failed = sendFrame(ctx, client, frame, sizeof frame);
        if (failed != nullptr)
            return failed;
        progress.sentBytes += sizeof frame;
        lookAtClient(progress, client);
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

        const char* reason = serveClient(ctx, client, fd);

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
