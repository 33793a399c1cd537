/*
 * Publishes one static memory block over TCP to a linked list of peers and receives pcodes from
 * them. The peer list is built first; initialisation then starts a thread per peer, which
 * alternates between connecting and reading pcodes according to the peer's state field.
 * notifyPvzRemote sends from the caller's thread on the same sockets, so the state, the descriptor
 * and the peer's lock are what the two sides share. An error on either side sets the state back to
 * ESTABLISHCONNECTION, and the peer thread then connects again.
 */
#include "pvzInterfaceRemoteJointor.h"

#include "target/arm/mg3500/qrd6294/platform.h"
#include "common/threadStart.h"
#include "pcodeServer/netUtils.h"
#include "qrdBytes.h"
#include "qrdRealtime.h"
#include "qrdTime.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

static_assert(REMOTE_JOINTOR_PRIORITY == platform_PRIORITY_PCODE_PROC + 1, "peer threads run above the pcode processor");

#define REMOTE_JOINTOR_CHUNK_HEADER 8

remoteInstanceInfo* ptrRemoteInstancesList = nullptr;

namespace {

uint8_t remoteMemory[platform_SHARED_MEM_SIZE];
bool remoteMemoryReady = false;
std::mutex writeMutex;                  // guards remoteMemory
std::string sourceAddress;              // empty: the system's choice
pvzRemoteSessionListener_t sessionListener = nullptr;
// Lets closeLocked tell whether it runs on the thread that may close the socket; null on threads
// that serve no peer.
thread_local remoteInstanceInfo* ownPeer = nullptr; // the peer whose thread this is

// closeRemote with the peer's lock held. The reason is not output (the
// card-control log output is compiled out).
void closeLocked(const char* reason, remoteInstanceInfo* peer)
{
    (void)reason;
    // Set even when no socket is open, so that the peer thread's read loop ends and its connect
    // loop takes over.
    peer->pcodeInterfaceThreadState.store(ESTABLISHCONNECTION);
    int fd = peer->jointorFd.load();
    if (fd < 0)
        return;
    shutdown(fd, SHUT_RDWR);
    // Another thread only shuts the socket down: the peer thread may still be receiving on this
    // descriptor, and after a close its number could be reused for an unrelated file. The number
    // then stays in jointorFd until the peer thread closes it, here or in establishSession.
    if (ownPeer == peer) {
        close(fd);
        peer->jointorFd.store(-1);
    }
}

bool sendHeader(int fd, uint32_t length, uint32_t offset)
{
    uint8_t header[REMOTE_JOINTOR_CHUNK_HEADER];
    putBe32(header, length);
    putBe32(header + 4, offset);
    return sendAll(fd, header, sizeof header);
}

bool sendMemory(int fd, uint32_t localOffset, uint32_t length)
{
    // Held for the whole send, so a concurrent writePvzRemoteSharedMem cannot change a chunk
    // halfway through. The price is that writers wait while a slow peer holds up the send.
    std::lock_guard<std::mutex> lock(writeMutex);
    return sendAll(fd, remoteMemory + localOffset, length);
}

// One publication to one peer, under its lock (lock order: the peer's lock,
// then the write mutex). False after a failed send, with the reason.
bool publish(remoteInstanceInfo* peer, int fd, const char** reason)
{
    const pvzSharedMemPublishList* list = peer->ptrListToPublishSharedMem;
    if (list != nullptr) {
        for (uint32_t i = 0; i < list->numberOfMemChuckToTx; i++) {
            const sharedMemChuckPublishInfoType& chunk = list->sharedMemTxChuncksList[i];
            // The sum is taken in 64 bits, so a huge offset cannot wrap into range. With 384
            // bytes, offset 380 and size 8 end at 388, and that chunk is skipped before its header
            // goes out; the remaining chunks are still sent.
            if (static_cast<uint64_t>(chunk.sharedMemLocalOffset) + chunk.sharedMemSizeOfTx > sizeof remoteMemory) {
                printf("pcode link client %s: chunk %u (%u bytes at %u) lies outside the %zu-byte memory; not sent\n",
                       peer->ipRemoteAddress, i, chunk.sharedMemSizeOfTx, chunk.sharedMemLocalOffset,
                       sizeof remoteMemory);
                continue;
            }
            if (!sendHeader(fd, chunk.sharedMemSizeOfTx, chunk.sharedMemDestinationOffset)) {
                *reason = "notifyPvzRemote incomplete pdu write";
                return false;
            }
            if (!sendMemory(fd, chunk.sharedMemLocalOffset, chunk.sharedMemSizeOfTx)) {
                *reason = "notifyPvzRemote incomplete data write";
                return false;
            }
        }
    } else {
        if (!sendHeader(fd, sizeof remoteMemory, 0)) {
            *reason = "notifyPvzRemote incomplete ALL pdu write";
            return false;
        }
        if (!remoteMemoryReady || !sendMemory(fd, 0, sizeof remoteMemory)) {
            *reason = "notifyPvzRemote incomplete ALL data write";
            return false;
        }
    }
    // A zero length marks the end of the publication. A list with no chunks therefore sends this
    // header alone.
    if (!sendHeader(fd, 0, 0)) {
        *reason = "notifyPvzRemote incomplete End pdu write";
        return false;
    }
    return true;
}

// Puts the peer thread at its real-time priority. A thread that cannot have
// it (no privilege) still serves its peer, at normal priority, and says so.
void peerPriority(remoteInstanceInfo* peer)
{
    if (!qrdRealtimeAllowed())
        return;
    sched_param parameters;
    memset(&parameters, 0, sizeof parameters);
    parameters.sched_priority = REMOTE_JOINTOR_PRIORITY;
    // pthread functions return the error number instead of setting errno, hence strerror(rc).
    int rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameters);
    if (rc != 0)
        printf("pcode link client %s: cannot run at SCHED_FIFO priority %d (%s), running at normal priority\n",
               peer->ipRemoteAddress, REMOTE_JOINTOR_PRIORITY, strerror(rc));
}

} // namespace

void setPvzInterfaceRemoteIPaddress(const char* peerFile)
{
    if (peerFile == nullptr)
        return;
    FILE* file = fopen(peerFile, "r");
    if (file == nullptr)
        return;
    // New peers go after those already listed, and their ids continue from the number found: with
    // 2 peers present, the first new one gets id 2.
    remoteInstanceInfo** tail = &ptrRemoteInstancesList;
    int count = 0;
    for (; *tail != nullptr; tail = &(*tail)->ptrNextRemote)
        count++;
    char* line = nullptr;
    size_t room = 0;
    ssize_t length;
    while ((length = getline(&line, &room, file)) >= 0) {
        // getline counts the line end, so an address of 15 characters plus a newline gives 16 and
        // is accepted; it fills the 16-byte field together with its terminating null.
        if (length > SIZE_OF_IP_ADDRESS_STRING_NULL_TERMINATED)
            continue;
        line[strcspn(line, "\r\n")] = '\0';
        // The parentheses zero the plain fields, so threadStarted begins false and ptrNextRemote
        // null, which ends the list.
        remoteInstanceInfo* peer = new remoteInstanceInfo();
        snprintf(peer->ipRemoteAddress, sizeof peer->ipRemoteAddress, "%s", line);
        peer->jointorFd.store(-1);
        peer->instanceId = count++;
        peer->pcodeInterfaceThreadState.store(ESTABLISHCONNECTION);
        *tail = peer;
        tail = &peer->ptrNextRemote;
    }
    free(line);
    fclose(file);
}

void setPvzInterfaceRemoteSessionListener(pvzRemoteSessionListener_t listener)
{
    sessionListener = listener;
}

void setPvzInterfaceRemoteSourceAddress(const char* address)
{
    sourceAddress = address != nullptr ? address : "";
}

uint8_t* initPvzInterfaceRemote(pvzSharedMemPublishChunksListType lists, pvzPcodeProcessor_t pcodeProcessor)
{
    for (remoteInstanceInfo* peer = ptrRemoteInstancesList; peer != nullptr; peer = peer->ptrNextRemote) {
        // Done inside the loop so that without peers the memory never becomes ready and the result
        // is null. Later calls keep the contents.
        if (!remoteMemoryReady) {
            std::lock_guard<std::mutex> lock(writeMutex);
            memset(remoteMemory, 0, sizeof remoteMemory);
            remoteMemoryReady = true;
        }
        // A running peer keeps the processor and publish list of the call that started it.
        if (peer->threadStarted)
            continue;
        // Both fields are set before the thread starts, because it reads pcodeProcessor without a
        // lock. The array behind lists needs an entry for each instance id and must outlive the
        // peers, since only a pointer into it is kept.
        peer->pcodeProcessor = pcodeProcessor;
        peer->ptrListToPublishSharedMem = lists != nullptr ? &lists[peer->instanceId] : nullptr;
        int rc = threadStart(&peer->thread, 0, threadDetached, pcodeInterfaceHandler, peer);
        if (rc != 0) {
            printf("pcode link client %s: cannot start its thread (%s)\n", peer->ipRemoteAddress, strerror(rc));
            return nullptr;
        }
        peer->threadStarted = true;
    }
    return remoteMemoryReady ? remoteMemory : nullptr;
}

int establishSession(remoteInstanceInfo* peer)
{
    int fd = connectFrom(peer->ipRemoteAddress, REMOTE_JOINTOR_PORT,
                         sourceAddress.empty() ? nullptr : sourceAddress.c_str());
    if (fd < 0)
        return -1;
    timeval limit = {REMOTE_JOINTOR_SEND_TIMEOUT_MS / 1000, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    // The memory size has to be the first data on the connection. It is sent before the descriptor
    // is stored in jointorFd, so no publication can get ahead of it.
    uint8_t size[4];
    putBe32(size, platform_SHARED_MEM_SIZE);
    if (!sendAll(fd, size, sizeof size)) {
        close(fd); // "establishSession incomplete write"
        return -1;
    }
    std::lock_guard<std::mutex> lock(peer->fdLock);
    // An old descriptor is still here when another thread ended the last session by shutting the
    // socket down; this thread now closes it.
    int old = peer->jointorFd.exchange(fd);
    if (old >= 0)
        close(old);
    return 0;
}

void closeRemote(const char* reason, remoteInstanceInfo* peer)
{
    std::lock_guard<std::mutex> lock(peer->fdLock);
    closeLocked(reason, peer);
}

void* pcodeInterfaceHandler(void* argument)
{
    remoteInstanceInfo* peer = static_cast<remoteInstanceInfo*>(argument);
    ownPeer = peer;
    peerPriority(peer);
    for (;;) {
        while (peer->pcodeInterfaceThreadState.load() == ESTABLISHCONNECTION) {
            if (establishSession(peer) == 0) {
                peer->sessions.fetch_add(1);
                // Stored before the listener is called, so that a notifyPvzRemote made from the
                // listener already includes this peer.
                peer->pcodeInterfaceThreadState.store(CONNECTIONESTABLISHED);
                if (sessionListener != nullptr)
                    sessionListener(peer);
            } else {
                qrdSleepMs(REMOTE_JOINTOR_RETRY_MS);
            }
        }
        while (peer->pcodeInterfaceThreadState.load() == CONNECTIONESTABLISHED) {
            int fd = peer->jointorFd.load();
            // The header, too, may come in pieces: one short read is no broken link.
            if (!recvAll(fd, peer->pcodeBuf, REMOTE_JOINTOR_PCODE_HEADER)) {
                // closeRemote resets the state, so after the break the outer loop goes back to
                // connecting.
                closeRemote("Failed to read the opcode Will re-try connection!", peer);
                break;
            }
            // The length excludes the 4-byte header, so at most 4092 payload bytes fit the
            // 4096-byte buffer. The check must precede the payload read, which trusts this length.
            uint32_t length = getBe16(peer->pcodeBuf + 2);
            if (length > sizeof peer->pcodeBuf - REMOTE_JOINTOR_PCODE_HEADER) {
                printf("pcode link client %s: pcode %u/%u announces %u payload bytes, more than the %zu that fit; "
                       "connection dropped\n",
                       peer->ipRemoteAddress, peer->pcodeBuf[0], peer->pcodeBuf[1], length,
                       sizeof peer->pcodeBuf - REMOTE_JOINTOR_PCODE_HEADER);
                closeRemote("pcode longer than the receive buffer", peer);
                break;
            }
            if (!recvAllWithin(fd, peer->pcodeBuf + REMOTE_JOINTOR_PCODE_HEADER, length,
                            static_cast<int>(qrdScaledMs(REMOTE_JOINTOR_PAYLOAD_TIMEOUT_MS)))) {
                closeRemote("Failed to read the pcode payload Will re-try connection!", peer);
                break;
            }
            // The processor gets header and payload together: an announced length of 10 is passed
            // on as 14 bytes. The buffer is reused for the next pcode.
            if (peer->pcodeProcessor != nullptr)
                peer->pcodeProcessor(static_cast<int>(length + REMOTE_JOINTOR_PCODE_HEADER), peer->pcodeBuf);
        }
    }
    return nullptr;
}

void notifyPvzRemote(void)
{
    for (remoteInstanceInfo* peer = ptrRemoteInstancesList; peer != nullptr; peer = peer->ptrNextRemote) {
        if (peer->pcodeInterfaceThreadState.load() != CONNECTIONESTABLISHED)
            continue;
        std::lock_guard<std::mutex> lock(peer->fdLock);
        // Read again under the lock, since the session may have ended after the state check above.
        int fd = peer->jointorFd.load();
        const char* reason = nullptr;
        // A partly sent publication leaves the stream out of step, so the connection is dropped.
        // closeRemote would take fdLock a second time, which a std::mutex does not allow;
        // closeLocked expects it held.
        if (fd >= 0 && !publish(peer, fd, &reason))
            closeLocked(reason, peer);
    }
}

uint8_t* getSharedMemoryRemote(int cardId)
{
    (void)cardId;
    return remoteMemoryReady ? remoteMemory : nullptr;
}

int getSharedMemorySizeRemote(void)
{
    return platform_SHARED_MEM_SIZE;
}

int writePvzRemoteSharedMem(uint32_t offset, const uint16_t* source, uint32_t count)
{
    // Words become bytes in 64-bit arithmetic. With 384 bytes, offset 191 and count 1 end at 384
    // and fit; offset 100 and count 93 end at 386 and give -1.
    uint64_t start = static_cast<uint64_t>(offset) * 2;
    uint64_t end = (static_cast<uint64_t>(offset) + count) * 2;
    if (start > sizeof remoteMemory - 1 || end > sizeof remoteMemory || ptrRemoteInstancesList == nullptr ||
        !remoteMemoryReady)
        return -1;
    std::lock_guard<std::mutex> lock(writeMutex);
    memcpy(remoteMemory + start, source, static_cast<size_t>(end - start));
    return static_cast<int>(count);
}
