/*
 * Backs the shared-memory calls with one heap block, allocated by the first initialisation and
 * only zeroed by later ones, so pointers handed out stay valid. Before that, reads give null and
 * writes give -1.
 */
#include "pvzInterfaceSim.h"

#include "pvzFrameCardHandler.h"

#include <cstdlib>
#include <cstring>

namespace {

uint8_t* simMemory = nullptr;

} // namespace

uint8_t* initPvzInterfaceSim(pvzSharedMemPublishChunksListType lists, pvzPcodeProcessor_t pcodeProcessor)
{
    (void)lists;
    (void)pcodeProcessor;
    if (simMemory == nullptr)
        simMemory = static_cast<uint8_t*>(calloc(PVZ_SIM_MEMORY_SIZE, 1));
    else
        memset(simMemory, 0, PVZ_SIM_MEMORY_SIZE);
    return simMemory;
}

void notifyPvzSim(void)
{
}

uint8_t* getSharedMemorySim(int cardId)
{
    if (simMemory == nullptr || !pvzIsCardId(cardId))
        return simMemory;
    return getShmByCard(cardId);
}

int getSharedMemorySizeSim(void)
{
    return PVZ_SIM_MEMORY_SIZE;
}

int writePvzSimSharedMem(uint32_t offset, const uint16_t* source, uint32_t count)
{
    // Offset and count are in 16-bit words: offset 16890 with count 7 would end at byte 33794,
    // past 33792, and is refused.
    uint64_t start = static_cast<uint64_t>(offset) * 2;
    uint64_t end = (static_cast<uint64_t>(offset) + count) * 2;
    if (simMemory == nullptr || start >= PVZ_SIM_MEMORY_SIZE || end > PVZ_SIM_MEMORY_SIZE)
        return -1;
    memcpy(simMemory + start, source, static_cast<size_t>(end - start));
    return static_cast<int>(count);
}
