// Framing of the GS2960 SDI receiver ("GS2960").
#include "spiAccess.h"
#include "spiDeviceProtocols.h"


#define GS2960_READ 0x8000u
#define GS2960_AUTO_INCREMENT 0x1000u
#define GS2960_ADDRESS_MASK 0x0FFFu

static status gs2960Prepare(deviceCommand command, uint32_t registerID, uint32_t count, void* data,
                            spiAccess_t** out, spiTransfer_t* transfer)
{
    bool write = false;
    if (spiCommandDirection(command, &write) != OK)
        return invalidParam;
    uint64_t dataLength = static_cast<uint64_t>(count) * 2;
    if (dataLength > UINT32_MAX - GS2960_HEADER_LENGTH)
        return invalidParam;
    spiAccess_t* access = spiAccessNew(GS2960_HEADER_LENGTH + static_cast<uint32_t>(dataLength));
    if (access == nullptr)
        return noResources;
    uint16_t word = static_cast<uint16_t>((write ? 0u : GS2960_READ) | GS2960_AUTO_INCREMENT |
                                          (registerID & GS2960_ADDRESS_MASK));
    access->buffer[0] = static_cast<uint8_t>(word >> 8);
    access->buffer[1] = static_cast<uint8_t>(word);
    uint8_t* payload = access->buffer + GS2960_HEADER_LENGTH;
    if (write)
        spiSwapWords(payload, static_cast<const uint8_t*>(data), static_cast<uint32_t>(dataLength));
    else
        access->copyLength = static_cast<uint32_t>(dataLength);
    access->received = payload;
    access->data = data;
    access->swapWords = true;
    transfer->direction = write ? spiDirWrite : spiDirRead;
    transfer->header = access->buffer;
    transfer->headerLength = GS2960_HEADER_LENGTH;
    transfer->data = payload;
    transfer->dataLength = static_cast<uint32_t>(dataLength);
    *out = access;
    return OK;
}

status gs2960IOSync(device_t* device, deviceCommand command, uint32_t registerID, uint32_t accessPriority,
                    uint32_t count, void* data)
{
    spiAccess_t* access = nullptr;
    spiTransfer_t transfer;
    status result = gs2960Prepare(command, registerID, count, data, &access, &transfer);
    if (result != OK)
        return result;
    return spiAccessSync(device, command, accessPriority, access, &transfer);
}

status gs2960IOAsync(device_t* device, deviceCommand command, uint32_t registerID, uint32_t accessPriority,
                     uint32_t count, void* data, uintptr_t context, deviceListener_t listener)
{
    spiAccess_t* access = nullptr;
    spiTransfer_t transfer;
    status result = gs2960Prepare(command, registerID, count, data, &access, &transfer);
    if (result != OK)
        return result;
    access->listener = listener;
    access->context = context;
    return spiAccessAsync(device, command, accessPriority, access, &transfer);
}

status gs2960Open(device_t* device)
{
    return createSizedSpiHandler(device, GS2960_POOL_SIZE, GS2960_QUEUE_COUNT);
}
