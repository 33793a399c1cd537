#pragma once
// The frame shared-memory interface of the codec processor: one memory in
// which the codec side publishes its state for the frame, one way to tell
// readers that it changed, and one way to receive pcodes. Three forms behind
// one table of functions (`pvz`):
//   PVZ_LOCAL     System V shared memory (key 5680, 33792 bytes) shared with
//                 other processes, a semaphore (key 1000) that wakes them and
//                 a message queue (key 1234) through which they send pcodes
//                 (pvzInterfaceLocalSharedMemory.h);
//   PVZ_REMOTE    the pcode link to the host processor: the 384-byte status
//                 memory published in chunks, pcodes received from the host
//                 (pvzInterfaceRemoteJointor.h);
//   PVZ_LOCAL_SIM plain process memory (pvzInterfaceSim.h).
// After initialisation the frame/slot header file is loaded at the start of
// the memory (pvzFrameCardHandler.h).
//
// Threads: the form is chosen once (setPvzInterface), before
// initPvzInterface, by one thread. Afterwards any thread may call the table's
// operations; writes of one form are serialised by that form's write mutex
// (the simulated form takes none).

#include <cstdint>

typedef enum PVZInterface {
    PVZ_LOCAL = 0,
    PVZ_REMOTE = 1,
    PVZ_LOCAL_SIM = 2,
} PVZInterface;

// Where received pcodes go: (length including the 4-byte header, the bytes).
// Called on the receiving thread (the queue handler, or a peer's thread of
// the remote form); the bytes are valid during the call only.
typedef void (*pvzPcodeProcessor_t)(int size, uint8_t* pcode);

// One chunk of a publication of the remote form: `sharedMemSizeOfTx` bytes
// from byte `sharedMemLocalOffset` of the local memory, stored at byte
// `sharedMemDestinationOffset` of the peer's copy.
typedef struct pvzSharedMemChunckPublishInfo {
    uint32_t sharedMemLocalOffset;
    uint32_t sharedMemDestinationOffset;
    uint32_t sharedMemSizeOfTx;
} pvzSharedMemChunckPublishInfo;
typedef pvzSharedMemChunckPublishInfo sharedMemChuckPublishInfoType;

// A peer's publication: its chunks, in order.
typedef struct pvzSharedMemPublishList {
    uint32_t numberOfMemChuckToTx;
    const sharedMemChuckPublishInfoType* sharedMemTxChuncksList;
} pvzSharedMemPublishList;

// One list per peer, indexed by the peer's instance id (its line in the peer
// file); none: every peer gets the whole memory as one chunk.
typedef const pvzSharedMemPublishList* pvzSharedMemPublishChunksListType;

typedef struct pvzInterface {
    uint8_t* (*initPvzInterface)(pvzSharedMemPublishChunksListType lists, pvzPcodeProcessor_t pcodeProcessor);
    void (*notifyPvz)(void);
    uint8_t* (*getSharedMemory)(int cardId);
    int (*getSharedMemorySize)(void);
    int (*writePvzSharedMem)(uint32_t offset, const uint16_t* source, uint32_t count);
} pvzInterface;

// The current form's operations; the local form until setPvzInterface.
extern pvzInterface pvz;

// Reads the peer file of the remote form (whatever the form; none: nothing)
// and fills the table for `form`; any other value leaves it unchanged.
void setPvzInterface(PVZInterface form, const char* peerFile);

// The current form's initialisation, then the frame/slot header loaded into
// the memory it returns: the memory, or none.
uint8_t* initPvzInterface(pvzSharedMemPublishChunksListType lists, pvzPcodeProcessor_t pcodeProcessor);
// Tells the readers that the memory changed (local: the semaphore; remote:
// a publication to every connected peer; simulated: nothing). Blocks for the
// remote form's sends (each bounded).
void notifyPvz(void);
// The area of card id 9, 22, 50 or 66 (none until the header named it); the
// whole memory for any other id (none when it cannot be had).
uint8_t* getSharedMemory(int cardId);
int getSharedMemorySize(void);
// Copies `count` 16-bit words to word `offset` of the memory: the count, or
// -1 (nothing copied) when they do not fit.
int writePvzSharedMem(uint32_t offset, const uint16_t* source, uint32_t count);
