// Framing of the GS2960 SDI receiver ("GS2960").
#include "spiAccess.h"
#include "spiDeviceProtocols.h"

#define GS2960_READ 0x8000u
#define GS2960_AUTO_INCREMENT 0x1000u
#define GS2960_ADDRESS_MASK 0x0FFFu

// One command word (read bit, auto-increment, address), then the words.
static status gs2960Prepare(device_t* device, deviceCommand command, uint32_t registerID, uint32_t count,
                            void* data, spiAccess_t** out, spiTransfer_t* transfer)
{
    (void)device;
    // Must come first: it provides the buffer for the command word and fills in the transfer
    // direction that is read below.
    status result = spiWordAccessNew(command, GS2960_HEADER_LENGTH, count, data, out, transfer);
    if (result != OK)
        return result;
    bool write = transfer->direction == spiDirWrite;
    // Bit 15 is set for a read, bit 12 is set in both directions, and the low 12 bits hold the
    // address. Reading register 0x22 gives 0x9022, sent as 90 22; writing it gives 0x1022. Address
    // bits above the twelfth are dropped without an error.
    uint16_t word = static_cast<uint16_t>((write ? 0u : GS2960_READ) | GS2960_AUTO_INCREMENT |
                                          (registerID & GS2960_ADDRESS_MASK));
    (*out)->buffer[0] = static_cast<uint8_t>(word >> 8);
    (*out)->buffer[1] = static_cast<uint8_t>(word);
    return OK;
}

status gs2960IOSync(device_t* device, deviceCommand command, uint32_t registerID, uint32_t accessPriority,
                    uint32_t count, void* data)
{
    return spiAccessSync(device, command, registerID, accessPriority, count, data, gs2960Prepare);
}

status gs2960IOAsync(device_t* device, deviceCommand command, uint32_t registerID, uint32_t accessPriority,
                     uint32_t count, void* data, uintptr_t context, deviceListener_t listener)
{
    return spiAccessAsync(device, command, registerID, accessPriority, count, data, context, listener,
                          gs2960Prepare);
}

// Gives this device its own pool size and queue count through the shared handler creation.
status gs2960Open(device_t* device)
{
    return createSizedSpiHandler(device, GS2960_POOL_SIZE, GS2960_QUEUE_COUNT);
}
