#pragma once
// Simulated form of the frame shared-memory interface: 33792 bytes of
// process memory, no readers to wake, no pcodes received.
//
// Threads: writes take no lock; one writer at a time.

#include "pvzInterface.h"

#include <cstdint>

#define PVZ_SIM_MEMORY_SIZE 33792

// Allocates the zeroed memory (once): the memory, or none.
uint8_t* initPvzInterfaceSim(pvzSharedMemPublishChunksListType lists, pvzPcodeProcessor_t pcodeProcessor);
void notifyPvzSim(void);
// The memory (none before initialisation) for any card id but 9, 22, 50 and
// 66, which get their area from the header.
uint8_t* getSharedMemorySim(int cardId);
int getSharedMemorySizeSim(void);
int writePvzSimSharedMem(uint32_t offset, const uint16_t* source, uint32_t count);
