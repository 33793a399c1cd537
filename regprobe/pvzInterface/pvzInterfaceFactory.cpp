/*
 * Keeps the shared-memory back end in use as a table of five function pointers, copied whole from
 * one of three constant tables, and forwards each public call through it. Until setPvzInterface
 * picks another form the local table is in force, so choose the form before calling
 * initPvzInterface.
 */
#include "pvzInterface.h"

#include "pvzFrameCardHandler.h"
#include "pvzInterfaceLocalSharedMemory.h"
#include "pvzInterfaceRemoteJointor.h"
#include "pvzInterfaceSim.h"

namespace {

const pvzInterface pvzLocal = {initPvzInterfaceLocal, notifyPvzLocal, getSharedMemoryLocal,
                               getSharedMemorySizeLocal, writePvzLocalSharedMem};
const pvzInterface pvzRemote = {initPvzInterfaceRemote, notifyPvzRemote, getSharedMemoryRemote,
                                getSharedMemorySizeRemote, writePvzRemoteSharedMem};
const pvzInterface pvzSim = {initPvzInterfaceSim, notifyPvzSim, getSharedMemorySim, getSharedMemorySizeSim,
                             writePvzSimSharedMem};

} // namespace

pvzInterface pvz = pvzLocal;

void setPvzInterface(PVZInterface form, const char* peerFile)
{
    // The peer list is extended whatever the form; a null path leaves it as it is, and a second
    // call with the same file appends its peers again.
    setPvzInterfaceRemoteIPaddress(peerFile);
    switch (form) {
    case PVZ_LOCAL: pvz = pvzLocal; break;
    case PVZ_REMOTE: pvz = pvzRemote; break;
    case PVZ_LOCAL_SIM: pvz = pvzSim; break;
    default: break;
    }
}

uint8_t* initPvzInterface(pvzSharedMemPublishChunksListType lists, pvzPcodeProcessor_t pcodeProcessor)
{
    uint8_t* memory = pvz.initPvzInterface(lists, pcodeProcessor);
    // Written after the back end's initialisation, which may zero the memory.
    if (memory != nullptr)
        initShmHeader(memory, pvz.getSharedMemorySize());
    return memory;
}

void notifyPvz(void)
{
    pvz.notifyPvz();
}

uint8_t* getSharedMemory(int cardId)
{
    return pvz.getSharedMemory(cardId);
}

int getSharedMemorySize(void)
{
    return pvz.getSharedMemorySize();
}

int writePvzSharedMem(uint32_t offset, const uint16_t* source, uint32_t count)
{
    return pvz.writePvzSharedMem(offset, source, count);
}
