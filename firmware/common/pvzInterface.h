#pragma once
// Host form of the frame shared-memory interface: on the host processor it
// is a stub of 4 bytes (two 16-bit words), which the platform start-up uses
// as register space 0, SharedMemory. Any thread may call these after
// initPvzInterface; writes are serialised by the interface mutex.

#include "status.h"

#include <cstdint>

// The receiver of pcodes handed to the interface (pcodeProcessor on the host).
typedef status (*pvzPcodeReceiver_t)(int length, const uint8_t* pcode);

#define PVZ_HOST_MEMORY_SIZE 4

// Does nothing on the host (1 when a file was given with -r, else 0).
void setPvzInterface(int useFile);
// Allocates and zeroes the 4-byte memory. Both arguments are ignored.
// Returns the memory, or nullptr when it cannot be allocated.
uint8_t* initPvzInterface(int cardId, pvzPcodeReceiver_t receiver);
uint8_t* getSharedMemory(void);
int getSharedMemorySize(void);
// Does nothing on the host; the probing service calls it every other tick.
void notifyPvz(void);
// Whether notifyPvz does anything (0 on the host): the probing service wakes
// for a tick whose only work is the notification only when it does.
int pvzNotifyWanted(void);
// Copies count 16-bit words to byte offset wordOffset x 2. Returns count,
// 0 when the memory does not exist, -1 (nothing written) when the words do
// not fit.
int writePvzSharedMem(uint32_t wordOffset, const uint16_t* source, uint32_t count);
