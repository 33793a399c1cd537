// Framing of the FPGA probe channel ("FPGA_PRB_CH_1").
#include "spiAccess.h"
#include "spiDeviceProtocols.h"

status spiCommandDirection(deviceCommand command, bool* isWrite)
{
    // The cast turns a negative value into a large one, so a single comparison refuses both ends.
    // On refusal *isWrite is left as it was.
    if (static_cast<uint32_t>(command) >= DEVICE_COMMAND_COUNT)
        return invalidParam;
    *isWrite = DEVICE_COMMAND_IS_WRITE(command);
    return OK;
}

status prbBuildHeader(device_t* device, deviceCommand command, uint32_t registerID, uint8_t* header)
{
    // The comparison relies on the enum order: the commands accepted are those up to
    // deviceWriteRepeat. On refusal the header is not touched.
    if (device == nullptr || device->assignedId != FPGA_PRB_DEVICE_INDEX || command > deviceWriteRepeat)
        return invalidParam;
    bool write = command == deviceWrite || command == deviceWriteRepeat;
    // Bit 7 marks a write and bit 6 repeated access. The repeat bit comes from the register ID
    // alone, so a repeat command without that flag does not set it.
    header[0] = static_cast<uint8_t>((write ? 0x80u : 0u) | ((registerID & FPGA_PRB_REPEAT_ACCESS) ? 0x40u : 0u));
    // The low 24 bits of the ID follow, high byte first: a write to 0x000102 without the repeat
    // flag gives 80 00 01 02.
    header[1] = static_cast<uint8_t>(registerID >> 16);
    header[2] = static_cast<uint8_t>(registerID >> 8);
    header[3] = static_cast<uint8_t>(registerID);
    return OK;
}

// Tests the same conditions as prbBuildHeader, so a length above 0 means that the header can be
// built. The two must change together.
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

// Builds the access: header, then the words (swapped for the wire).
static status fpgaPrbPrepare(device_t* device, deviceCommand command, uint32_t registerID, uint32_t count,
                             void* data, spiAccess_t** out, spiTransfer_t* transfer)
{
    uint32_t headerLength = prbHeaderLength(device, command);
    status result = spiWordAccessNew(command, headerLength, count, data, out, transfer);
    // The result can be ignored because a nonzero length has already passed the same checks. The
    // header goes into the access's own buffer, which exists only after an OK result.
    if (result == OK && headerLength > 0)
        prbBuildHeader(device, command, registerID, (*out)->buffer);
    return result;
}

status fpgaPrbIOSync(device_t* device, deviceCommand command, uint32_t registerID, uint32_t accessPriority,
                     uint32_t count, void* data)
{
    return spiAccessSync(device, command, registerID, accessPriority, count, data, fpgaPrbPrepare);
}

status fpgaPrbIOAsync(device_t* device, deviceCommand command, uint32_t registerID, uint32_t accessPriority,
                      uint32_t count, void* data, uintptr_t context, deviceListener_t listener)
{
    return spiAccessAsync(device, command, registerID, accessPriority, count, data, context, listener,
                          fpgaPrbPrepare);
}
