#pragma once
// Local form of the frame shared-memory interface: a System V segment that
// other processes of the codec processor attach, a semaphore that wakes
// them, and a message queue through which they send pcodes. The segment,
// the semaphore set and the queue are created when missing (permissions
// 0660) and outlive the process.
//
// Queue messages (msqbuf): mtype M_WRITE (a pcode for the pcode processor:
// int size, then the bytes), M_QUIT (ends the queue handler), M_WRITE_BYTE
// (ignored). At most MAX_WRITE_SIZE body bytes are received; a size that
// does not fit what arrived is dropped with a message.
//
// Threads: the queue handler is a detached thread of its own and calls the
// pcode processor there. Writes are serialised by the write mutex; readers
// in other processes are not locked out.

#include "pvzInterface.h"

#include <cstdint>

#define SHMKEY 5680
#define SHMSZ 33792
#define SEMKEY 1000
#define MSQKEY 1234
#define M_WRITE 1000
#define M_WRITE_BYTE 1001
#define M_QUIT 999
#define MAX_WRITE_SIZE 4096
// The queue handler's runner id (srvcSetRunner).
#define PVZ_QUEUE_RUNNER_ID 12

typedef struct msqbuf {
    long mtype;
    struct {
        int size;                                // pcode bytes in value
        uint8_t value[MAX_WRITE_SIZE - sizeof(int)];
    } body;
} msqbuf;

// Remembers the pcode processor, attaches the segment and zeroes it, sets
// the semaphore to 0, gets the queue and starts the queue handler: the
// memory, or none when a step failed (the failure printed).
uint8_t* initPvzInterfaceLocal(pvzSharedMemPublishChunksListType lists, pvzPcodeProcessor_t pcodeProcessor);
// Releases every process waiting on the semaphore once (nothing when none
// waits).
void notifyPvzLocal(void);
// The attached segment (attached on first use): the whole memory for any
// card id but 9, 22, 50 and 66, which get their area from the header. None
// when the segment cannot be had: a segment of key 5680 smaller than 33792
// bytes is refused with a message.
uint8_t* getSharedMemoryLocal(int cardId);
int getSharedMemorySizeLocal(void);
int writePvzLocalSharedMem(uint32_t offset, const uint16_t* source, uint32_t count);

// Whether the queue handler runs (for tests and diagnostics).
bool pvzQueueHandlerRunning(void);
