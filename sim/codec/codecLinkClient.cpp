/*
 * Keeps a fixed block of memory and publishes it over TCP to a linked list of host peers, while a
 * receive loop per peer hands incoming pcodes to that peer's callback. A peer is added first, then
 * its session established, then its receive loop run on a thread; the loop must have returned
 * before the peer is removed. The atomic state and descriptor in each peer join the two
 * directions: a failed send shuts the socket down, which wakes the loop, and the loop closes it.
 * Publishing takes peersMutex before writeMutex, so code that needs both must keep that order.
 */
#include "codecLinkClient.h"

#include "pcodeServer/netUtils.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#define CODEC_HOST_NAME "codec"

static uint8_t codecMemory[CODEC_LINK_MEMORY_SIZE];
static std::mutex writeMutex;   // guards codecMemory
static std::mutex peersMutex;   // guards the peer list
static remoteInstanceInfo* ptrRemoteInstancesList = nullptr;

// Most significant byte first, whatever the machine's own order: 384 (0x180) becomes 00 00 01 80.
static void putBe32(uint8_t* at, uint32_t value)
{
    at[0] = static_cast<uint8_t>(value >> 24);
    at[1] = static_cast<uint8_t>(value >> 16);
    at[2] = static_cast<uint8_t>(value >> 8);
    at[3] = static_cast<uint8_t>(value);
}

// Closes the descriptor for good; only the thread that ends the session (or
// the owner, once that thread has returned) calls it.
static void releaseSocket(remoteInstanceInfo* peer)
{
    // The exchange hands the descriptor to one caller only; a second release gets -1 and does
    // nothing, so a number the system has since reused is not closed.
    int fd = peer->jointorFd.exchange(-1);
    if (fd >= 0)
        close(fd);
}

// Binds to the codec's own address so that the host sees the codec as peer.
static void bindToCodecAddress(int fd)
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* found = nullptr;
    if (getaddrinfo(CODEC_HOST_NAME, nullptr, &hints, &found) != 0) {
        printf("codec link client: cannot resolve %s; connecting from the default address\n", CODEC_HOST_NAME);
        return;
    }
    if (bind(fd, found->ai_addr, found->ai_addrlen) != 0)
        printf("codec link client: cannot bind to the codec's address (%s)\n", strerror(errno));
    freeaddrinfo(found);
}

int establishSession(remoteInstanceInfo* peer)
{
    // Drops a socket left from an earlier session, so that connecting again does not leak it.
    releaseSocket(peer);
    struct sockaddr_in host;
    memset(&host, 0, sizeof host);
    host.sin_family = AF_INET;
    host.sin_port = htons(REMOTE_JOINTOR_PORT);
    if (inet_pton(AF_INET, peer->ipRemoteAddress, &host.sin_addr) != 1)
        return -1;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Must come before connect, which would otherwise pick the source address itself. A failure
    // here is only printed, and the connection is still tried.
    bindToCodecAddress(fd);
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&host), sizeof host) != 0) {
        close(fd);
        return -1;
    }
    uint8_t size[4];
    putBe32(size, CODEC_LINK_MEMORY_SIZE);
    if (!sendAll(fd, size, sizeof size)) {
        printf("codec link client: establishSession incomplete write\n");
        close(fd);
        return -1;
    }
    // The descriptor is stored before the state, because publishers and the receive loop load it
    // once they see CONNECTIONESTABLISHED. The memory size has already gone out by then, so no
    // chunk can precede it on the wire.
    peer->jointorFd.store(fd);
    peer->pcodeInterfaceThreadState.store(CONNECTIONESTABLISHED);
    return 0;
}

void closeRemote(const char* reason, remoteInstanceInfo* peer)
{
    // The first close of a session says why; the receive loop's failing read
    // that it causes says nothing more.
    if (peer->pcodeInterfaceThreadState.exchange(ESTABLISHCONNECTION) != CONNECTIONESTABLISHED)
        return;
    int fd = peer->jointorFd.load();
    if (fd >= 0) {
        // Shut down, not closed: the receive loop may be blocked on it and
        // closes it when it ends.
        shutdown(fd, SHUT_RDWR);
        printf("codec link client: connection to %s closed (%s)\n", peer->ipRemoteAddress, reason);
    }
}

static bool publishChunk(int fd, uint32_t localOffset, uint32_t destinationOffset, uint32_t size)
{
    uint8_t header[8];
    putBe32(header, size);
    putBe32(header + 4, destinationOffset);
    if (!sendAll(fd, header, sizeof header))
        return false;
    // Held during the send so that a concurrent write cannot change the chunk halfway; writers
    // wait as long as the send blocks.
    std::lock_guard<std::mutex> lock(writeMutex);
    return sendAll(fd, codecMemory + localOffset, size);
}

void notifyPvzRemote(void)
{
    // Held for the whole pass: bursts from two publishing threads cannot mix on one socket, and no
    // peer can be unlinked and freed while it is in use.
    std::lock_guard<std::mutex> peers(peersMutex);
    for (remoteInstanceInfo* peer = ptrRemoteInstancesList; peer != nullptr; peer = peer->ptrNextRemote) {
        if (peer->pcodeInterfaceThreadState.load() != CONNECTIONESTABLISHED)
            continue;
        int fd = peer->jointorFd.load();
        bool ok = true;
        const pvzSharedMemPublishList* list = peer->ptrListToPublishSharedMem;
        if (list != nullptr) {
            for (uint32_t i = 0; ok && i < list->numberOfMemChuckToTx; i++) {
                const pvzSharedMemChunckPublishInfo& chunk = list->sharedMemTxChuncksList[i];
                // Added in 64 bits so that a huge offset cannot wrap round to a small sum. Offset
                // 380 with size 8 gives 388 and is refused, which ends this peer's session.
                if (static_cast<uint64_t>(chunk.sharedMemLocalOffset) + chunk.sharedMemSizeOfTx >
                    CODEC_LINK_MEMORY_SIZE) {
                    ok = false;  // never read past the local memory
                    break;
                }
                ok = publishChunk(fd, chunk.sharedMemLocalOffset, chunk.sharedMemDestinationOffset,
                                  chunk.sharedMemSizeOfTx);
            }
        } else {
            ok = publishChunk(fd, 0, 0, CODEC_LINK_MEMORY_SIZE);
        }
        uint8_t end[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        if (!ok || !sendAll(fd, end, sizeof end))
            closeRemote("notifyPvzRemote incomplete write", peer);
    }
}

static uint16_t readBe16(const uint8_t* at)
{
    return static_cast<uint16_t>(at[0] << 8 | at[1]);
}

void* pcodeInterfaceHandler(void* argument)
{
    remoteInstanceInfo* peer = static_cast<remoteInstanceInfo*>(argument);
    while (peer->pcodeInterfaceThreadState.load() == CONNECTIONESTABLISHED) {
        int fd = peer->jointorFd.load();
        if (!recvAll(fd, peer->pcodeBuf, 4)) {
            closeRemote("Failed to read the opcode", peer);
            break;
        }
        uint32_t length = readBe16(peer->pcodeBuf + 2);
        // The length field can say up to 65535, but the buffer also holds the header, so the
        // largest payload taken is 4092 bytes.
        if (length + 4 > CODEC_LINK_PCODE_BUFFER) {
            closeRemote("pcode longer than the receive buffer", peer);
            break;
        }
        if (!recvAll(fd, peer->pcodeBuf + 4, length)) {
            closeRemote("connection ended inside a pcode", peer);
            break;
        }
        if (peer->pcodeProcessor != nullptr)
            peer->pcodeProcessor(static_cast<int>(length + 4), peer->pcodeBuf);
    }
    // Reached on every way out of the loop, including a closeRemote from another thread, once this
    // thread no longer reads from the descriptor.
    releaseSocket(peer);
    return nullptr;
}

uint8_t* getSharedMemoryRemote(void)
{
    return codecMemory;
}

int writePvzRemoteSharedMem(uint32_t offset, const uint16_t* source, uint32_t count)
{
    // The first test refuses a start at or past the end, even for count 0. The second works in 64
    // bits and also catches offsets whose doubling wraps in the first. Offset 191 with count 1
    // ends exactly at 384 and fits.
    if (offset * 2 > CODEC_LINK_MEMORY_SIZE - 1 || (static_cast<uint64_t>(offset) + count) * 2 > CODEC_LINK_MEMORY_SIZE)
        return -1;
    std::lock_guard<std::mutex> lock(writeMutex);
    // Words are copied in the machine's byte order; a caller that wants big-endian values swaps
    // them beforehand.
    memcpy(codecMemory + offset * 2, source, count * 2);
    return static_cast<int>(count);
}

remoteInstanceInfo* codecLinkAddPeer(const char* hostAddress, codecPcodeProcessor_t pcodeProcessor,
                                     const pvzSharedMemPublishList* publishList)
{
    // The parentheses zero the whole structure, so ptrNextRemote is already null and the peer can
    // end the list.
    remoteInstanceInfo* peer = new remoteInstanceInfo();
    snprintf(peer->ipRemoteAddress, sizeof peer->ipRemoteAddress, "%s", hostAddress);
    peer->jointorFd.store(-1);
    peer->pcodeProcessor = pcodeProcessor;
    peer->pcodeInterfaceThreadState.store(ESTABLISHCONNECTION);
    // Only the pointer is kept, so the caller's list must outlive the peer.
    peer->ptrListToPublishSharedMem = publishList;
    std::lock_guard<std::mutex> lock(peersMutex);
    // Walks the links rather than the peers, so an empty list and a longer one are appended to in
    // the same way.
    remoteInstanceInfo** link = &ptrRemoteInstancesList;
    int count = 0;
    for (; *link != nullptr; link = &(*link)->ptrNextRemote)
        count++;
    peer->instanceId = count;
    *link = peer;
    return peer;
}

void codecLinkRemovePeer(remoteInstanceInfo* peer)
{
    {
        // Unlinking under the lock waits for a running publication to finish; later ones no longer
        // find the peer, so it can be freed after the block.
        std::lock_guard<std::mutex> lock(peersMutex);
        for (remoteInstanceInfo** link = &ptrRemoteInstancesList; *link != nullptr; link = &(*link)->ptrNextRemote)
            if (*link == peer) {
                *link = peer->ptrNextRemote;
                break;
            }
    }
    releaseSocket(peer);
    delete peer;
}
