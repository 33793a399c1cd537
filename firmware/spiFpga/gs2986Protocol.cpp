// Framing of the GS2986 SDI chip ("GS2986"): one 16-bit register per access.
#include "spiAccess.h"
#include "spiDeviceProtocols.h"

#include <cstring>

#define GS2986_HEADER_LENGTH 2
#define GS2986_DATA_LENGTH 6
#define GS2986_SECOND_BANK 0x8000u // registerID bit 15: command word bit 12 clear
#define GS2986_LAST_REGISTER 31u

static status gs2986Prepare(device_t* device, deviceCommand command, uint32_t registerID, uint32_t count,
                            void* data, spiAccess_t** out, spiTransfer_t* transfer)
{
    (void)device;
    (void)count;
    // The repeat commands are refused, since a message carries a single register value. Both
    // checks run before the allocation, so a refusal has nothing to release.
    if (command != deviceRead && command != deviceWrite)
        return invalidParam;
    // The command word holds 5 register bits: a higher register would alias
    // onto 0-31 (0x2C onto the control word 0x0C), so it is refused.
    if ((registerID & ~GS2986_SECOND_BANK) > GS2986_LAST_REGISTER)
        return invalidParam;
    bool write = command == deviceWrite;
    spiAccess_t* access = spiAccessNew(GS2986_MESSAGE_LENGTH);
    if (access == nullptr)
        return noResources;
    uint8_t* message = access->buffer;
    // The five register bits straddle the two command bytes: the upper four end this byte and the
    // lowest becomes bit 7 of the next. Reading register 5 without the bank flag gives 0x80 | 0x10
    // | 0x02 = 0x92, then 0x80.
    message[0] = static_cast<uint8_t>((write ? 0u : 0x80u) | ((registerID & GS2986_SECOND_BANK) ? 0u : 0x10u) |
                                      ((registerID >> 1) & 0x0Fu));
    message[1] = static_cast<uint8_t>((registerID & 1u) << 7);
    // All six data bytes start as 0xFF. A write replaces the first two with its value, and a read
    // sends them unchanged.
    memset(message + 2, 0xFF, GS2986_DATA_LENGTH);
    if (write) {
        uint16_t value;
        // Copying bytes puts no alignment demand on the caller's data. Two bytes are taken
        // whatever count says.
        memcpy(&value, data, sizeof value);
        message[2] = static_cast<uint8_t>(value >> 8);
        message[3] = static_cast<uint8_t>(value);
    } else {
        // The value comes back big-endian in bytes 6 and 7.
        access->received = message + 6;
        access->copyLength = 2;
        access->swapWords = true;
    }
    access->data = data;
    // A read runs in both directions at once, because the command goes out in the same message
    // that brings the value back.
    transfer->direction = write ? spiDirWrite : spiDirDuplex;
    transfer->header = message;
    transfer->headerLength = GS2986_HEADER_LENGTH;
    // The data part covers message bytes 2 to 7, so its last two are the ones that received points
    // at for a read.
    transfer->data = message + GS2986_HEADER_LENGTH;
    transfer->dataLength = GS2986_DATA_LENGTH;
    *out = access;
    return OK;
}

status gs2986IOSync(device_t* device, deviceCommand command, uint32_t registerID, uint32_t accessPriority,
                    uint32_t count, void* data)
{
    return spiAccessSync(device, command, registerID, accessPriority, count, data, gs2986Prepare);
}

status gs2986IOAsync(device_t* device, deviceCommand command, uint32_t registerID, uint32_t accessPriority,
                     uint32_t count, void* data, uintptr_t context, deviceListener_t listener)
{
    return spiAccessAsync(device, command, registerID, accessPriority, count, data, context, listener,
                          gs2986Prepare);
}

status gs2986Open(device_t* device)
{
    return createSizedSpiHandler(device, GS2986_POOL_SIZE, GS2986_QUEUE_COUNT);
}
