#include "pcodeServer.h"
#include "common/threadStart.h"

#include "common/codecHost.h"
#include "netUtils.h"
#include "qrdBytes.h"
#include "qrdTime.h"

#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <netdb.h>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#define PCODE_SERVER_SIZE_WORD 4
#define PCODE_SERVER_CHUNK_HEADER 8
#define PCODE_SERVER_RETRY_MS 1000

struct pcodeServerMessage {
    uint8_t* bytes;
    uint32_t size;
};

// One per service, made by the init hook and kept in the service's user
// data. It is never released: a sender or a thread left behind at shutdown
// may still reach it. Lock order: only `lock`; callbacks run without it.
struct pcodeServerContext {
    pcodeServerConfig_t config;
    std::mutex lock;
    std::condition_variable changed;  // queue, connection hand-over, drops, stop
    int clientFd = -1;   // closed by the run hook once both sides are done with it
    int wakeFd = -1;     // eventfd written by the stop hook: ends a pending accept
    std::atomic<bool> connected{false};
    std::array<pcodeServerMessage, PCODE_SERVER_QUEUE_SLOTS> queue{};
    unsigned queueHead = 0;
    unsigned queueCount = 0;
    unsigned handedOver = 0;     // accepted connections the receive thread has not taken yet
    bool receiving = false;      // the receive thread works on the current connection
    bool receiverAlive = false;
    bool receiverExit = false;
    bool stopping = false;
};

static pcodeServerContext* contextOf(service_t* service)
{
    return service != nullptr ? static_cast<pcodeServerContext*>(service->userData) : nullptr;
}

// Caller holds ctx->lock. Shutting the socket down (not closing it) wakes a
// send or receive blocked on it; the descriptor stays valid until the run
// hook closes it.
static void dropClient(pcodeServerContext* ctx, const std::string& reason)
{
    if (ctx->connected.exchange(false))
        printf("pcode link: client dropped (%s)\n", reason.c_str());
    if (ctx->clientFd >= 0)
        shutdown(ctx->clientFd, SHUT_RDWR);
    ctx->changed.notify_all();
}

void pcodeServerDefaultConfig(pcodeServerConfig_t* config)
{
    if (config == nullptr)
        return;
    memset(config, 0, sizeof *config);
    config->port = PCODE_SERVER_PORT;
    config->maximum = PCODE_SERVER_MAXIMUM;
    config->peerHost = CODEC_HOST_NAME;
}

int pcodeServerSetConfig(service_t* service, const pcodeServerConfig_t* config)
{
    pcodeServerContext* ctx = contextOf(service);
    if (ctx == nullptr || config == nullptr)
        return 1;
    std::lock_guard<std::mutex> lock(ctx->lock);
    ctx->config = *config;
    return 0;
}

int pcodeServerSetChunkListener(service_t* service, pcodeServerChunk_t onChunk)
{
    pcodeServerContext* ctx = contextOf(service);
    if (ctx == nullptr)
        return 1;
    std::lock_guard<std::mutex> lock(ctx->lock);
    if (ctx->config.onChunk != nullptr)
        return 1;
    ctx->config.onChunk = onChunk;
    return 0;
}

bool pcodeServerIsConnected(service_t* service)
{
    pcodeServerContext* ctx = contextOf(service);
    return ctx != nullptr && ctx->connected.load();
}

void pcodeServerDisconnect(service_t* service)
{
    pcodeServerContext* ctx = contextOf(service);
    if (ctx == nullptr)
        return;
    std::lock_guard<std::mutex> lock(ctx->lock);
    dropClient(ctx, "disconnect requested");
}

int pcodeServerSend(service_t* service, const uint8_t* bytes, uint32_t size)
{
    pcodeServerContext* ctx = contextOf(service);
    if (ctx == nullptr || bytes == nullptr || size == 0)
        return 1;
    uint8_t* copy = static_cast<uint8_t*>(malloc(size));
    if (copy == nullptr)
        return 1;
    memcpy(copy, bytes, size);
    std::unique_lock<std::mutex> lock(ctx->lock);
    if (ctx->stopping || ctx->queueCount == PCODE_SERVER_QUEUE_SLOTS) {
        bool full = !ctx->stopping;
        lock.unlock();
        free(copy);
        if (full)
            printf("pcode link: send queue full (%d pcodes), pcode %u/%u dropped\n", PCODE_SERVER_QUEUE_SLOTS,
                   bytes[0], size > 1 ? bytes[1] : 0);
        return 1;
    }
    ctx->queue[(ctx->queueHead + ctx->queueCount) % PCODE_SERVER_QUEUE_SLOTS] = {copy, size};
    ctx->queueCount++;
    ctx->changed.notify_all();
    return 0;
}

static void flushQueue(pcodeServerContext* ctx)
{
    std::array<pcodeServerMessage, PCODE_SERVER_QUEUE_SLOTS> taken;
    unsigned count;
    {
        std::lock_guard<std::mutex> lock(ctx->lock);
        count = ctx->queueCount;
        for (unsigned i = 0; i < count; i++)
            taken[i] = ctx->queue[(ctx->queueHead + i) % PCODE_SERVER_QUEUE_SLOTS];
        ctx->queueHead = 0;
        ctx->queueCount = 0;
    }
    for (unsigned i = 0; i < count; i++)
        free(taken[i].bytes);
}

void pcodeServerFlush(service_t* service)
{
    pcodeServerContext* ctx = contextOf(service);
    if (ctx != nullptr)
        flushQueue(ctx);
}

// Reads the size word and the chunks of one connection until it ends;
// returns why it ended.
static std::string receiveConnection(pcodeServerContext* ctx, int fd, std::vector<uint8_t>& memory)
{
    const pcodeServerConfig_t& config = ctx->config;
    char text[160];
    uint8_t word[PCODE_SERVER_SIZE_WORD];
    // The codec announces its size as soon as it connects: a client that
    // stays silent would hold the one connection the codec needs.
    int firstWaitMs = static_cast<int>(qrdScaledMs(PCODE_SERVER_SIZE_WORD_MS));
    struct pollfd first = {fd, POLLIN, 0};
    if (poll(&first, 1, firstWaitMs) == 0) {
        snprintf(text, sizeof text, "sent nothing for %d ms", firstWaitMs);
        return text;
    }
    // Read whole however TCP splits it: a word in two segments is no fault
    // of the codec's.
    if (!recvAllWithin(fd, word, sizeof word, firstWaitMs))
        return "closed before its size word";
    uint32_t size = getBe32(word);
    if (size > config.maximum) {
        snprintf(text, sizeof text, "announced size %u above the maximum %u", size, config.maximum);
        return text;
    }
    memory.assign(size, 0);

    bool firstDataReported = false;
    for (;;) {
        uint8_t header[PCODE_SERVER_CHUNK_HEADER];
        if (!recvAll(fd, header, sizeof header))
            return "connection closed";
        uint32_t length = getBe32(header);
        uint32_t offset = getBe32(header + 4);
        if (length == 0)
            continue;  // burst end
        // Chunks are held against the configured maximum: the announced size
        // only sets the first capacity, and a chunk past it grows the copy.
        uint64_t end = static_cast<uint64_t>(offset) + length;
        if (end > config.maximum) {
            snprintf(text, sizeof text, "chunk of %u bytes at offset %u ends past the maximum %u", length, offset,
                     config.maximum);
            return text;
        }
        if (end > memory.size())
            memory.resize(static_cast<size_t>(end), 0);
        if (!recvAll(fd, memory.data() + offset, length)) {
            snprintf(text, sizeof text, "closed in the middle of a chunk of %u bytes at offset %u", length, offset);
            return text;
        }
        if (!firstDataReported && config.onFirstData != nullptr) {
            firstDataReported = true;
            config.onFirstData(0);
        }
        if (config.onChunk != nullptr)
            config.onChunk(memory.data(), offset, length);
    }
}

static void* pcodeServerReceiver(void* argument)
{
    pcodeServerContext* ctx = static_cast<pcodeServerContext*>(argument);
    std::vector<uint8_t> memory;
    std::unique_lock<std::mutex> lock(ctx->lock);
    for (;;) {
        ctx->changed.wait(lock, [ctx] { return ctx->handedOver > 0 || ctx->receiverExit; });
        if (ctx->handedOver == 0)
            break;
        ctx->handedOver--;
        ctx->receiving = true;
        int fd = ctx->clientFd;
        lock.unlock();
        std::string reason = receiveConnection(ctx, fd, memory);
        lock.lock();
        dropClient(ctx, reason);
        ctx->receiving = false;
        ctx->changed.notify_all();
    }
    ctx->receiverAlive = false;
    ctx->changed.notify_all();
    return nullptr;
}

// The link is for the codec processor only: the peer's address must be one
// of the addresses its host name resolves to now. The port listens on every
// address, and a stranger in the one client slot would get the codec's
// pcodes, write the status memory and keep the codec out.
static bool peerAllowed(const pcodeServerContext* ctx, int client, std::string& peerText)
{
    struct sockaddr_in peer;
    socklen_t peerLength = sizeof peer;
    char text[INET_ADDRSTRLEN] = "?";
    if (getpeername(client, reinterpret_cast<struct sockaddr*>(&peer), &peerLength) == 0 &&
        peer.sin_family == AF_INET)
        inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    else
        peer.sin_addr.s_addr = 0;
    peerText = text;
    const char* host = ctx->config.peerHost;
    if (host == nullptr)
        return true;

    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* found = nullptr;
    int rc = getaddrinfo(host, nullptr, &hints, &found);
    if (rc != 0) {
        printf("pcode link: refused client %s (cannot resolve %s: %s)\n", text, host, gai_strerror(rc));
        return false;
    }
    bool allowed = false;
    char expected[INET_ADDRSTRLEN] = "?";
    for (struct addrinfo* at = found; at != nullptr; at = at->ai_next) {
        const struct sockaddr_in* candidate = reinterpret_cast<const struct sockaddr_in*>(at->ai_addr);
        if (at == found)
            inet_ntop(AF_INET, &candidate->sin_addr, expected, sizeof expected);
        if (candidate->sin_addr.s_addr == peer.sin_addr.s_addr)
            allowed = true;
    }
    freeaddrinfo(found);
    if (!allowed)
        printf("pcode link: refused client %s (expected %s at %s)\n", text, host, expected);
    return allowed;
}

// Serves one accepted client until it is dropped: hands it to the receive
// thread, sends queued pcodes, then closes it once the receive thread is
// done with it.
static void serveClient(pcodeServerContext* ctx, int client, const std::string& peerText)
{
    {
        std::lock_guard<std::mutex> lock(ctx->lock);
        ctx->clientFd = client;
        ctx->connected.store(true);
        ctx->handedOver++;
        ctx->changed.notify_all();
    }
    printf("pcode link: client %s connected\n", peerText.c_str());
    if (ctx->config.onAccept != nullptr)
        ctx->config.onAccept(0);

    std::unique_lock<std::mutex> lock(ctx->lock);
    for (;;) {
        ctx->changed.wait(lock, [ctx] { return ctx->queueCount > 0 || !ctx->connected.load() || ctx->stopping; });
        if (!ctx->connected.load() || ctx->stopping)
            break;
        pcodeServerMessage message = ctx->queue[ctx->queueHead];
        ctx->queueHead = (ctx->queueHead + 1) % PCODE_SERVER_QUEUE_SLOTS;
        ctx->queueCount--;
        lock.unlock();
        ssize_t sent = send(client, message.bytes, message.size, MSG_NOSIGNAL);
        int error = errno;
        free(message.bytes);
        lock.lock();
        if (sent != static_cast<ssize_t>(message.size)) {
            char reason[96];
            snprintf(reason, sizeof reason, "sent %zd of %u bytes: %s", sent, message.size,
                     sent < 0 ? strerror(error) : "short send");
            dropClient(ctx, reason);
        }
    }
    dropClient(ctx, ctx->stopping ? "service stopping" : "connection ended");
    ctx->changed.wait(lock, [ctx] { return (ctx->handedOver == 0 && !ctx->receiving) || !ctx->receiverAlive; });
    ctx->clientFd = -1;
    close(client);
    lock.unlock();

    flushQueue(ctx);
    if (ctx->config.onDisconnect != nullptr)
        ctx->config.onDisconnect(0);
    printf("pcode link: client %s gone\n", peerText.c_str());
}

status pcodeServerInit(service_t* service)
{
    pcodeServerContext* ctx = new pcodeServerContext;
    pcodeServerDefaultConfig(&ctx->config);
    ctx->wakeFd = eventfd(0, EFD_CLOEXEC);
    if (ctx->wakeFd < 0) {
        printf("pcode link: cannot create its wake-up event (%s)\n", strerror(errno));
        delete ctx;
        service->userData = nullptr;
        return seeErrno;
    }
    service->userData = ctx;
    return OK;
}

status pcodeServerStart(service_t* service)
{
    pcodeServerContext* ctx = contextOf(service);
    if (ctx == nullptr)
        return noEntity;
    std::lock_guard<std::mutex> lock(ctx->lock);
    ctx->receiverAlive = true;
    pthread_t thread;
    int rc = threadStart(&thread, 0, threadDetached, pcodeServerReceiver, ctx, "pcodeServerRx");
    if (rc != 0) {
        ctx->receiverAlive = false;
        printf("pcode link: cannot create the receive thread (%s)\n", strerror(rc));
        return seeErrno;
    }
    return OK;
}

status pcodeServerRun(service_t* service)
{
    pcodeServerContext* ctx = contextOf(service);
    if (ctx == nullptr)
        return noEntity;
    if (signal(SIGPIPE, SIG_IGN) == SIG_ERR)
        return seeErrno;
    uint16_t port;
    {
        // The codec control sets the configuration from its own start hook.
        std::lock_guard<std::mutex> lock(ctx->lock);
        port = ctx->config.port;
    }
    int fd = getLocalSocket(port);
    if (fd < 0) {
        printf("pcode link: cannot listen on TCP port %u; the link is off\n", port);
        return seeErrno;
    }
    printf("pcode link: listening on TCP port %u\n", port);

    while (srvcKeepRunning(service)) {
        int client = waitForClientOrWake(fd, ctx->wakeFd);
        if (client <= 0) {
            ctx->connected.store(false);
            std::unique_lock<std::mutex> lock(ctx->lock);
            ctx->changed.wait_for(lock, std::chrono::milliseconds(qrdScaledMs(PCODE_SERVER_RETRY_MS)),
                                  [ctx] { return ctx->stopping; });
            continue;
        }
        std::string peerText;
        if (!peerAllowed(ctx, client, peerText)) {
            close(client);
            continue;
        }
        serveClient(ctx, client, peerText);
    }

    std::lock_guard<std::mutex> lock(ctx->lock);
    close(fd);
    ctx->receiverExit = true;
    ctx->changed.notify_all();
    return OK;
}

status pcodeServerStop(service_t* service)
{
    pcodeServerContext* ctx = contextOf(service);
    if (ctx == nullptr)
        return noEntity;
    {
        std::lock_guard<std::mutex> lock(ctx->lock);
        ctx->stopping = true;
        dropClient(ctx, "service stopping");
        uint64_t one = 1;
        if (write(ctx->wakeFd, &one, sizeof one) != sizeof one)
            printf("pcode link: cannot wake the acceptor (%s)\n", strerror(errno));
        ctx->receiverExit = true;
        ctx->changed.notify_all();
    }
    flushQueue(ctx);
    return OK;
}
