#pragma once
// Remote form of the frame shared-memory interface: the codec processor's
// client of the host's pcode link. For each peer of the peer file it keeps a
// TCP connection to the peer's port 5113, publishes its 384-byte status
// memory there whenever the owner asks (notifyPvz) and hands every pcode the
// peer sends to the owner's pcode processor.
//
// Wire (all integers big-endian):
//   client to host  once per connection: u32 memory size (384)
//                   per publication, per chunk: u32 length, u32 destination
//                   offset, then `length` bytes of the memory; with no chunk
//                   list one chunk {384, 0} and the whole memory; then the
//                   end header {0, 0}
//   host to client  whole pcodes: byte 0 class x 10, byte 1 id, bytes 2-3
//                   payload length, then the payload
//
// A peer that cannot be reached is tried again every 5 s (scaled by
// QRD_TIME_SCALE), without limit; a connection that fails is made again.
// Sends give up after REMOTE_JOINTOR_SEND_TIMEOUT_MS, and a pcode whose
// payload stops arriving for REMOTE_JOINTOR_PAYLOAD_TIMEOUT_MS is dropped
// with its connection. A pcode longer than the receive buffer is refused:
// the connection is dropped and made again.
//
// Threads: one detached thread per peer (pcodeInterfaceHandler, SCHED_FIFO
// 66 unless QRD_NO_SCHED_FIFO=1) reads pcodes and calls the pcode processor, which must accept calls
// from several peer threads. Publication runs on the caller's thread; the
// write mutex is held while chunk data are sent and while
// writePvzRemoteSharedMem copies, not across chunks or peers. A peer's lock
// guards its socket: only the peer's own thread closes it; other threads
// shut it down (closeRemote), which ends the peer thread's pending read.

#include "pvzInterface.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <pthread.h>

#define REMOTE_JOINTOR_PORT 5113
#define REMOTE_JOINTOR_PRIORITY 66 // platform_PRIORITY_PCODE_PROC + 1
#define SIZE_OF_IP_ADDRESS_STRING_NULL_TERMINATED 16
#define REMOTE_JOINTOR_PCODE_BUFFER 4096
#define REMOTE_JOINTOR_PCODE_HEADER 4
#define REMOTE_JOINTOR_RETRY_MS 5000
#define REMOTE_JOINTOR_SEND_TIMEOUT_MS 5000
#define REMOTE_JOINTOR_PAYLOAD_TIMEOUT_MS 5000

typedef enum pcodeInterfaceHandlerStateType {
    ESTABLISHCONNECTION = 1,
    CONNECTIONESTABLISHED = 2,
} pcodeInterfaceHandlerStateType;

typedef struct remoteInstanceInfo {
    char ipRemoteAddress[SIZE_OF_IP_ADDRESS_STRING_NULL_TERMINATED];
    pthread_t thread;
    bool threadStarted;
    std::atomic<int> jointorFd;                 // connected socket, -1 when closed
    int instanceId;                             // 0-based line of the peer file
    uint8_t pcodeBuf[REMOTE_JOINTOR_PCODE_BUFFER];
    pvzPcodeProcessor_t pcodeProcessor;
    std::atomic<int> pcodeInterfaceThreadState; // pcodeInterfaceHandlerStateType
    const pvzSharedMemPublishList* ptrListToPublishSharedMem; // none: the whole memory
    std::atomic<unsigned> sessions;             // sessions established so far
    std::mutex fdLock;                          // guards jointorFd and the sends on it
    struct remoteInstanceInfo* ptrNextRemote;
} remoteInstanceInfo;

// The peers, in peer-file order. Built by setPvzInterfaceRemoteIPaddress on
// one thread before initPvzInterfaceRemote; not changed afterwards.
extern remoteInstanceInfo* ptrRemoteInstancesList;

// Reads the peer file: every line of at most 16 characters (its line end
// included) makes one peer whose address is the line without its line end;
// longer lines are skipped and take no instance id. No path, or a file that
// cannot be opened: no peers.
void setPvzInterfaceRemoteIPaddress(const char* peerFile);
// The local address the peer connections leave from: none (the system's
// choice, as on the card) unless set. The simulated codec, which shares its
// machine with the host, names its own address. Before initPvzInterfaceRemote.
void setPvzInterfaceRemoteSourceAddress(const char* address);
// Called on a peer's thread each time its session is established, before
// the first pcode is read: where a client publishes its memory to a new host
// without watching the sessions. None by default. Before
// initPvzInterfaceRemote.
typedef void (*pvzRemoteSessionListener_t)(remoteInstanceInfo* peer);
void setPvzInterfaceRemoteSessionListener(pvzRemoteSessionListener_t listener);

// Allocates the zeroed memory and starts one thread per peer, each with its
// publish list (lists[instanceId], none without lists) and the pcode
// processor. The memory, or none without peers or when a thread cannot be
// started (peers started before keep running). A second call starts no
// second thread for a peer.
uint8_t* initPvzInterfaceRemote(pvzSharedMemPublishChunksListType lists, pvzPcodeProcessor_t pcodeProcessor);
// One publication to every peer whose session is established. A failed send
// closes that peer's connection only.
void notifyPvzRemote(void);
// The memory (whatever the card id), or none before initialisation.
uint8_t* getSharedMemoryRemote(int cardId);
int getSharedMemorySizeRemote(void);
// Copies count words to word offset: the count, or -1 (nothing copied) when
// they do not fit the 384 bytes or no peer is configured. Does not publish.
int writePvzRemoteSharedMem(uint32_t offset, const uint16_t* source, uint32_t count);

// Connects to the peer's port 5113 and sends the memory size: 0, or -1
// (nothing left open). On the peer's thread.
int establishSession(remoteInstanceInfo* peer);
// Ends the peer's session: the state goes back to ESTABLISHCONNECTION and the
// socket is shut down (closed when called on the peer's own thread). The
// reason is not output. Any thread.
void closeRemote(const char* reason, remoteInstanceInfo* peer);
// The peer's thread: connects, reads pcodes, connects again. Never returns.
void* pcodeInterfaceHandler(void* peer);
