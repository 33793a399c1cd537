#pragma once
// Stand-in of the codec processor's end of the pcode link, for tests and the
// simulated card. It mirrors the codec side's own client (establishSession,
// notifyPvzRemote, pcodeInterfaceHandler over a list of peers), so that the
// real client can take its place; the stand-in adds only what a test needs
// to create, stop and free a peer.
//
// Wire (big-endian u32 words), client to host: the memory size once, then
// per publication one chunk header {length, destination offset} and its
// bytes per chunk (or {384, 0} and the whole memory), ended by {0, 0}.
// Host to client: whole pcodes (4-byte header, payload length in bytes 2-3).
//
// The simulated codec's sockets leave from the codec's own address (its
// host name "codec" resolved through the system's resolver), as they would
// on the card.
//
// Threads: one thread per peer may run pcodeInterfaceHandler; any thread
// may publish. The memory is guarded by one write mutex.

#include <atomic>
#include <cstdint>

#define REMOTE_JOINTOR_PORT 5113
#define CODEC_LINK_MEMORY_SIZE 384
#define CODEC_LINK_PCODE_BUFFER 4096

typedef enum pcodeInterfaceHandlerStateType {
    ESTABLISHCONNECTION = 1,
    CONNECTIONESTABLISHED = 2,
} pcodeInterfaceHandlerStateType;

typedef struct pvzSharedMemChunckPublishInfo {
    uint32_t sharedMemLocalOffset;        // byte offset in the local memory
    uint32_t sharedMemDestinationOffset;  // byte offset in the peer's copy
    uint32_t sharedMemSizeOfTx;           // byte count
} pvzSharedMemChunckPublishInfo;

typedef struct pvzSharedMemPublishList {
    uint32_t numberOfMemChuckToTx;
    const pvzSharedMemChunckPublishInfo* sharedMemTxChuncksList;
} pvzSharedMemPublishList;

// Where received pcodes go: (length including the 4-byte header, bytes).
// Called on the peer's receive thread; the bytes are valid during the call.
typedef void (*codecPcodeProcessor_t)(int size, uint8_t* pcode);

typedef struct remoteInstanceInfo {
    char ipRemoteAddress[16];  // the host, dotted IPv4
    std::atomic<int> jointorFd;  // connected socket, -1 when closed
    int instanceId;
    uint8_t pcodeBuf[CODEC_LINK_PCODE_BUFFER];
    codecPcodeProcessor_t pcodeProcessor;
    std::atomic<int> pcodeInterfaceThreadState;  // pcodeInterfaceHandlerStateType
    const pvzSharedMemPublishList* ptrListToPublishSharedMem;  // none: whole memory
    struct remoteInstanceInfo* ptrNextRemote;
} remoteInstanceInfo;

// Connects to the peer's pcode link (port 5113) and sends the memory size.
// 0, or -1 when the connection or the write fails (nothing left open).
int establishSession(remoteInstanceInfo* peer);
// Publishes the memory to every peer whose session is established: its
// chunk list, or the whole memory, then the burst end. A short write closes
// that peer's connection.
void notifyPvzRemote(void);
// Receive loop of one peer: reads whole pcodes and hands each to the peer's
// pcode processor. The stand-in returns (with the connection closed) when
// the session ends, where the codec's own client would connect again.
void* pcodeInterfaceHandler(void* peer);
// Closes the peer's connection (wakes its receive loop). `reason` is logged.
void closeRemote(const char* reason, remoteInstanceInfo* peer);

// The 384-byte memory that every peer publishes.
uint8_t* getSharedMemoryRemote(void);
// Copies count 16-bit words to byte offset offset x 2: count, or -1 when
// they do not fit (nothing copied). Does not publish.
int writePvzRemoteSharedMem(uint32_t offset, const uint16_t* source, uint32_t count);

// Stand-in only: a peer for the host at `hostAddress`, appended to the peer
// list, and its release (after its receive loop has returned).
remoteInstanceInfo* codecLinkAddPeer(const char* hostAddress, codecPcodeProcessor_t pcodeProcessor,
                                     const pvzSharedMemPublishList* publishList);
void codecLinkRemovePeer(remoteInstanceInfo* peer);
