/*
 * A TCP server through which a client reads and writes device registers. debugerInit opens the
 * listening socket and a wake-up event, and debugerRun accepts clients one at a time and hands
 * each to serveClient. That loops over a checked 10-byte header, optional write data, the register
 * access and a reply. debugerStop signals the event, which the waits here watch beside the client,
 * so a stop also ends a transfer in progress. The event stays signalled until the next debugerInit
 * clears it.
 */
#include "debuger.h"

#include "common/debugListen.h"
#include "deviceManager/deviceManager.h"
#include "pcodeServer/netUtils.h"
#include "shared/crc/src/crc.h"
#include "target/arm/88F6281/qrd6294/platformRegisterAccess.h"
#include "qrdBytes.h"
#include "qrdTime.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#define DBG_RUNNER_ID 6
#define DBG_RETRY_MS 1000

namespace {

std::mutex debugerLock;      // guards the fields below
int listenFd = -1;
// Created by the first debugerInit and kept open across stops and restarts.
int wakeFd = -1;
bool runActive = false;      // the run hook owns listenFd while true

enum receiveResult { received, peerGone, timedOut, idle, woken };

// Until `client` is ready for `events` (`received`), the server is woken,
// the peer is gone or `deadline` passes (`timedOut`; 0: no deadline).
receiveResult waitFor(int client, short events, uint64_t deadline)
{
    for (;;) {
        // A wait of -1 makes poll block without limit, for calls that have no deadline.
        int wait = -1;
        if (deadline != 0) {
            uint64_t now = qrdMonotonicMs();
            if (now >= deadline)
                return timedOut;
            wait = static_cast<int>(deadline - now);
        }
        pollfd fds[2] = {{client, events, 0}, {wakeFd, POLLIN, 0}};
        int ready = poll(fds, 2, wait);
        // A signal cut the wait short; the loop works out the remaining time again, so
        // interruptions do not extend the deadline.
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return peerGone;
        // Tested before the client's own events, so a stop takes effect even while the client
        // keeps sending.
        if (fds[1].revents != 0)
            return woken;
        // A hang-up or socket error also counts as `received`; the recv that follows then reports
        // it.
        return ready == 0 ? timedOut : received;
    }
}

// Exactly `length` bytes, however TCP splits them. The first byte may take
// `firstWaitMs` (`idle` when it passes); once it arrived, the rest must
// follow within DBG_REQUEST_TIMEOUT_MS (`started`: the first byte arrived
// earlier).
receiveResult receiveBytes(int client, uint8_t* buffer, size_t length, bool started, uint64_t firstWaitMs = 0)
{
    bool waitingFirst = !started;
    // One deadline covers all the remaining bytes, so a client that sends them singly gains no
    // extra time. A `length` of 0 skips the loop and returns `received` at once.
    uint64_t deadline = started ? qrdMonotonicMs() + DBG_REQUEST_TIMEOUT_MS
                                : (firstWaitMs != 0 ? qrdMonotonicMs() + firstWaitMs : 0);
    while (length > 0) {
        receiveResult ready = waitFor(client, POLLIN, deadline);
        if (ready == timedOut)
            return waitingFirst ? idle : timedOut;
        if (ready != received)
            return ready;
        ssize_t got = recv(client, buffer, length, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return peerGone;
        buffer += got;
        length -= static_cast<size_t>(got);
        // The first byte ends the idle wait and starts the shorter limit for the rest of the
        // request.
        if (waitingFirst) {
            waitingFirst = false;
            deadline = qrdMonotonicMs() + DBG_REQUEST_TIMEOUT_MS;
        }
    }
    return received;
}

// All `length` bytes of a reply (`received`: all went out), within
// DBG_REQUEST_TIMEOUT_MS: a client that does not take it (`timedOut`)
// would hold the server.
receiveResult sendBytes(int client, const uint8_t* bytes, size_t length)
{
    switch (sendAllBefore(client, bytes, length, qrdMonotonicMs() + DBG_REQUEST_TIMEOUT_MS, wakeFd)) {
    case BoundedSend::SENT: return received;
    case BoundedSend::WOKEN: return woken;
    case BoundedSend::TIMED_OUT: return timedOut;
    case BoundedSend::FAILED: break;
    }
    return peerGone;
}

// Bytes 3 to 6 hold the address and bytes 8 and 9 the CRC, both with the high byte first. Reading
// them one by one keeps the result independent of the struct's padding and the processor's byte
// order.
void decodeHeader(const uint8_t* bytes, dbgHeader_t* header)
{
    header->startByte = bytes[0];
    header->cmd = bytes[1];
    header->devId = bytes[2];
    header->address = getBe32(bytes + 3);
    header->size = bytes[7];
    header->crc = getBe16(bytes + 8);
}

// Serves one client until it leaves, misbehaves or the service stops.
// false when the service is stopping.
bool serveClient(int client)
{
    uint8_t buffer[DBG_BUFFER_SIZE];
    // One status byte and the largest read: the size is a single byte, so at most 255 words of 2
    // bytes.
    uint8_t reply[1 + 2 * 255];
    uint64_t idleMs = qrdScaledMs(DEBUG_CLIENT_IDLE_MS);
    for (;;) {
        memset(buffer, 0, sizeof buffer);
        receiveResult result = receiveBytes(client, buffer, DBG_HEADER_SIZE, false, idleMs);
        if (result == woken)
            return false;
        if (result == idle) {
            printf("debuger: client sent nothing for %llu ms; dropped\n", static_cast<unsigned long long>(idleMs));
            return true;
        }
        if (result == timedOut) {
            printf("debuger: request incomplete after %d ms; client dropped\n", DBG_REQUEST_TIMEOUT_MS);
            return true;
        }
        if (result != received)
            return true;
        dbgHeader_t header;
        decodeHeader(buffer, &header);
        uint8_t* data = buffer + DBG_HEADER_SIZE;
        size_t replyLength = 1;
        // The refusal is the default, so a bad header, an unknown command or a failed register
        // access all answer with this single byte.
        reply[0] = DBG_PROTO_NACK;
        // The CRC covers the first 8 bytes, which is the header up to the CRC field itself.
        if (header.startByte != DBG_PROTO_START_OF_PACKET || crc_CalculateCCITT16(buffer, 8) != header.crc) {
            // refused; the stream is read on in steps of 10 bytes
        } else if (header.cmd == DBG_PROTO_OPCODE_READ) {
            if (platformRegisterRead(header.devId, header.address, header.size, data) == 1) {
                // The reply code tells the client the byte order of the data; a device without
                // properties counts as big-endian and not byte-aligned.
                device_t* device = getDevice(header.devId);
                const deviceProperties* properties = device != nullptr ? device->properties : nullptr;
                bool littleEndian = properties != nullptr && properties->deviceEndianess == DEVICE_LITTLE_ENDIAN;
                bool byteAligned = properties != nullptr && properties->deviceByteAligned;
                reply[0] = littleEndian ? DBG_PROTO_ACK_LITTLE_ENDIAN : DBG_PROTO_ACK_BIG_ENDIAN;
                // The size counts bytes on a byte-aligned device and 16-bit words on others: a
                // size of 4 returns 4 or 8 bytes.
                size_t length = byteAligned ? header.size : header.size * 2u;
                memcpy(reply + 1, data, length);
                replyLength += length;
            }
        } else if (header.cmd == DBG_PROTO_OPCODE_WRITE || header.cmd == DBG_PROTO_OPCODE_WR_BURST) {
            // Here the command decides the unit: a size of 4 is followed by 8 data bytes for a
            // plain write and by 4 for a burst.
            size_t length = header.cmd == DBG_PROTO_OPCODE_WRITE ? header.size * 2u : header.size;
            // The header has already arrived, so the data falls under the request limit straight
            // away, not the idle time.
            result = receiveBytes(client, data, length, true);
            if (result == woken)
                return false;
            if (result != received) {
                // Never carried out with missing bytes.
                printf("debuger: write of %zu data bytes to device %u arrived short; client dropped\n", length,
                       header.devId);
                return true;
            }
            if (platformRegisterWrite(header.devId, header.address, header.size, data) == 1)
                reply[0] = DBG_PROTO_ACK;
        }
        result = sendBytes(client, reply, replyLength);
        if (result == woken)
            return false;
        if (result == timedOut) {
            printf("debuger: client did not take a reply in %d ms; dropped\n", DBG_REQUEST_TIMEOUT_MS);
            return true;
        }
        if (result != received)
            return true;
    }
}

} // namespace

status debugerInit(service_t* service)
{
    (void)service;
    std::lock_guard<std::mutex> guard(debugerLock);
    if (wakeFd < 0)
        wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // A stop leaves the event signalled, and the next run would end at once if it were not read
    // here. The descriptor is non-blocking, so with nothing to clear the read fails with EAGAIN,
    // which is the normal case.
    uint64_t stale;
    if (wakeFd >= 0 && read(wakeFd, &stale, sizeof stale) < 0 && errno != EAGAIN)
        printf("debuger: cannot clear its wake-up event (%s)\n", strerror(errno));
    if (listenFd < 0)
        listenFd = debugListenSocket(platform_DBG_SERVER_PORT, "debuger");
    if (listenFd < 0)
        printf("debuger: the register debug server is off\n");
    return listenFd < 0 || wakeFd < 0 ? seeErrno : OK;
}

status debugerRun(service_t* service)
{
    int fd;
    {
        // The lock is held only while the socket is claimed. Were it kept during serving,
        // debugerStop could not get it to send the wake-up.
        std::lock_guard<std::mutex> guard(debugerLock);
        if (listenFd < 0 || wakeFd < 0)
            return seeErrno;
        fd = listenFd;
        runActive = true;
    }
    // Sending to a client that has closed its end would otherwise raise SIGPIPE, which ends the
    // whole process by default. The setting applies to every thread.
    signal(SIGPIPE, SIG_IGN);
    printf("debuger: listening on TCP port %d (%s)\n", platform_DBG_SERVER_PORT, debugListenAddress());
    bool stopping = false;
    while (!stopping && srvcKeepRunning(service)) {
        int client = waitForClientOrWake(fd, wakeFd);
        srvcSetRunner(DBG_RUNNER_ID);
        if (client <= 0) {
            // Without a client the loop pauses for up to DBG_RETRY_MS, so a lasting failure does
            // not spin. A wake-up ends the pause early and the loop with it.
            pollfd wake = {wakeFd, POLLIN, 0};
            stopping = poll(&wake, 1, DBG_RETRY_MS) > 0;
            continue;
        }
        stopping = !serveClient(client);
        close(client);
    }
    // Closing the socket and giving up ownership happen under one lock, so debugerStop sees either
    // both or neither.
    std::lock_guard<std::mutex> guard(debugerLock);
    close(listenFd);
    listenFd = -1;
    runActive = false;
    return OK;
}

// Only signals the run hook and does not wait for it to finish.
status debugerStop(service_t* service)
{
    (void)service;
    std::lock_guard<std::mutex> guard(debugerLock);
    if (wakeFd >= 0) {
        uint64_t one = 1;
        if (write(wakeFd, &one, sizeof one) != sizeof one)
            printf("debuger: cannot wake the server (%s)\n", strerror(errno));
    }
    // While the run hook is active it may be polling this socket and closes it itself; closing it
    // here could let the number be reused under it. Without a run hook nobody else would close it.
    if (!runActive && listenFd >= 0) {
        close(listenFd);
        listenFd = -1;
    }
    return OK;
}
