// Framing of the plug-in module ("MODULE-SIMM72"): bytes as they are, no
// header, no register.
#include "spiAccess.h"
#include "spiDeviceProtocols.h"

#include <cstring>

static status simm72Prepare(device_t* device, deviceCommand command, uint32_t registerID, uint32_t count,
                            void* data, spiAccess_t** out, spiTransfer_t* transfer)
{
    (void)device;
    (void)registerID;
    bool write = false;
    if (spiCommandDirection(command, &write) != OK)
        return invalidParam;
    // Here count is in bytes, not 16-bit words: the two-byte write of the cat55xHandler service
    // passes 2.
    spiAccess_t* access = spiAccessNew(count);
    if (access == nullptr)
        return noResources;
    // The count test keeps memcpy from being called with a null pointer when there is nothing to
    // write, which is undefined even for length 0.
    if (write && count > 0)
        memcpy(access->buffer, data, count);
    else if (!write)
        access->copyLength = count;
    // The same buffer serves both directions: it holds the outgoing copy for a write and takes the
    // incoming bytes for a read. Only a read sets copyLength, the number of bytes meant for the
    // caller's data.
    access->received = access->buffer;
    access->data = data;
    transfer->direction = write ? spiDirWrite : spiDirRead;
    // With no header the first byte on the wire is the first data byte, which is why registerID
    // has no effect.
    transfer->header = nullptr;
    transfer->headerLength = 0;
    transfer->data = access->buffer;
    transfer->dataLength = count;
    *out = access;
    return OK;
}

status simm72IOSync(device_t* device, deviceCommand command, uint32_t registerID, uint32_t accessPriority,
                    uint32_t count, void* data)
{
    return spiAccessSync(device, command, registerID, accessPriority, count, data, simm72Prepare);
}

status simm72IOAsync(device_t* device, deviceCommand command, uint32_t registerID, uint32_t accessPriority,
                     uint32_t count, void* data, uintptr_t context, deviceListener_t listener)
{
    return spiAccessAsync(device, command, registerID, accessPriority, count, data, context, listener,
                          simm72Prepare);
}

// Gives the module its own pool size and queue count, as the other SPI devices here do.
status simm72Open(device_t* device)
{
    return createSizedSpiHandler(device, SIMM72_POOL_SIZE, SIMM72_QUEUE_COUNT);
}
