/*
 * Keeps one small zeroed block for the life of the process: the first initPvzInterface call
 * creates it and later calls return the same pointer.
 */
#include "pvzInterface.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

static std::mutex pvzMutex;
static uint8_t* pvzMemory = nullptr;

void setPvzInterface(int useFile)
{
    (void)useFile;
}

uint8_t* initPvzInterface(int cardId, pvzPcodeReceiver_t receiver)
{
    (void)cardId;
    (void)receiver;
    std::lock_guard<std::mutex> lock(pvzMutex);
    if (pvzMemory == nullptr)
        pvzMemory = static_cast<uint8_t*>(calloc(1, PVZ_HOST_MEMORY_SIZE));
    return pvzMemory;
}

uint8_t* getSharedMemory(void)
{
    return pvzMemory;
}

int getSharedMemorySize(void)
{
    return PVZ_HOST_MEMORY_SIZE;
}

void notifyPvz(void)
{
}

int pvzNotifyWanted(void)
{
    return 0;
}

int writePvzSharedMem(uint32_t wordOffset, const uint16_t* source, uint32_t count)
{
    std::lock_guard<std::mutex> lock(pvzMutex);
    if (pvzMemory == nullptr)
        return 0;
    // The sum is widened to 64 bits so that a large offset cannot wrap. Offset 1 with count 1 ends
    // at byte 4 and fits; with count 2 it ends at byte 6 and is refused.
    if ((static_cast<uint64_t>(wordOffset) + count) * 2 > PVZ_HOST_MEMORY_SIZE)
        return -1;
    if (count > 0) // an empty write has nothing to copy (and may have no source)
        memcpy(pvzMemory + wordOffset * 2, source, count * 2);
    return static_cast<int>(count);
}
