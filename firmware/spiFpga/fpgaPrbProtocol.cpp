// Framing of the FPGA probe channel ("FPGA_PRB_CH_1").
#include "spiAccess.h"
#include "spiDeviceProtocols.h"

#include <cstring>

status spiCommandDirection(deviceCommand command, bool* isWrite)
{
    if (static_cast<uint32_t>(command) >= DEVICE_COMMAND_COUNT)
        return invalidParam;
    *isWrite = DEVICE_COMMAND_IS_WRITE(command);
    return OK;
}

status prbBuildHeader(device_t* device, deviceCommand command, uint32_t registerID, uint8_t* header)
{
    if (device == nullptr || device->assignedId != FPGA_PRB_DEVICE_INDEX || command > deviceWriteRepeat)
        return invalidParam;
    bool write = command == deviceWrite || command == deviceWriteRepeat;
    header[0] = static_cast<uint8_t>((write ? 0x80u : 0u) | ((registerID & FPGA_PRB_REPEAT_ACCESS) ? 0x40u : 0u));
    header[1] = static_cast<uint8_t>(registerID >> 16);
    header[2] = static_cast<uint8_t>(registerID >> 8);
    header[3] = static_cast<uint8_t>(registerID);
    return OK;
}

uint32_t prbHeaderLength(device_t* device, deviceCommand command)
{
    return (device != nullptr && device->assignedId == FPGA_PRB_DEVICE_INDEX && command <= deviceWriteRepeat)
               ? FPGA_PRB_HEADER_LENGTH
               : 0;
}

uint32_t prbWordSize(device_t* device)
{
    return (device != nullptr && device->assignedId == FPGA_PRB_DEVICE_INDEX) ? 2 : 0;
}

// Builds the access: header, then the data part (swapped words for a write).
static status fpgaPrbPrepare(device_t* device, deviceCommand command, uint32_t registerID, uint32_t count,
                             void* data, spiAccess_t** out, spiTransfer_t* transfer)
{
    bool write = false;
    if (spiCommandDirection(command, &write) != OK)
        return invalidParam;
    uint32_t headerLength = prbHeaderLength(device, command);
    uint64_t dataLength = static_cast<uint64_t>(count) * 2;
    if (dataLength > UINT32_MAX - headerLength)
        return invalidParam;
    spiAccess_t* access = spiAccessNew(headerLength + static_cast<uint32_t>(dataLength));
    if (access == nullptr)
        return noResources;
    if (headerLength > 0)
        prbBuildHeader(device, command, registerID, access->buffer);
    uint8_t* payload = access->buffer + headerLength;
    if (write)
        spiSwapWords(payload, static_cast<const uint8_t*>(data), static_cast<uint32_t>(dataLength));
    else
        access->copyLength = static_cast<uint32_t>(dataLength);
    access->received = payload;
    access->data = data;
    access->swapWords = true;
    transfer->direction = write ? spiDirWrite : spiDirRead;
    transfer->header = access->buffer;
    transfer->headerLength = headerLength;
    transfer->data = payload;
    transfer->dataLength = static_cast<uint32_t>(dataLength);
    *out = access;
    return OK;
}

status fpgaPrbIOSync(device_t* device, deviceCommand command, uint32_t registerID, uint32_t accessPriority,
                     uint32_t count, void* data)
{
    spiAccess_t* access = nullptr;
    spiTransfer_t transfer;
    status result = fpgaPrbPrepare(device, command, registerID, count, data, &access, &transfer);
    if (result != OK)
        return result;
    return spiAccessSync(device, command, accessPriority, access, &transfer);
}

status fpgaPrbIOAsync(device_t* device, deviceCommand command, uint32_t registerID, uint32_t accessPriority,
                      uint32_t count, void* data, uintptr_t context, deviceListener_t listener)
{
    spiAccess_t* access = nullptr;
    spiTransfer_t transfer;
    status result = fpgaPrbPrepare(device, command, registerID, count, data, &access, &transfer);
    if (result != OK)
        return result;
    access->listener = listener;
    access->context = context;
    return spiAccessAsync(device, command, accessPriority, access, &transfer);
}
