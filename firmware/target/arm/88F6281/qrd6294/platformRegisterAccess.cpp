#include "platformRegisterAccess.h"

#include "common/pvzInterface.h"
#include "common/serviceTable.h"
#include "deviceManager/deviceManager.h"
#include "parameters/parameterValidation.h"
#include "parameters/presets.h"
#include "pcodeProcessor/pcodeProcessor.h"
#include "pcodeServer/pcodeServer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <semaphore.h>
#include <vector>

namespace {

#define REGISTER_ACCESS_PRIORITY 0

bool synchronous(uint8_t device)
{
    return device == DEVICE_INDEX_FPGA || device == DEVICE_INDEX_SFP || device == DEVICE_INDEX_GS2960 ||
           device == DEVICE_INDEX_MODULE || device == DEVICE_INDEX_GS2986;
}

// One asynchronous access's completion, private to its caller, so that
// callers on several threads never take each other's completion.
struct accessCompletion {
    sem_t done;
    status result;
};

void accessDone(device_t*, uintptr_t context, status result)
{
    accessCompletion* completion = reinterpret_cast<accessCompletion*>(context);
    completion->result = result;
    sem_post(&completion->done);
}

status deviceAccess(deviceCommand command, uint8_t device, uint32_t address, uint32_t count, void* data)
{
    if (synchronous(device))
        return deviceIOSync(command, device, address, REGISTER_ACCESS_PRIORITY, count, data);
    accessCompletion completion;
    sem_init(&completion.done, 0, 0);
    completion.result = unknownError;
    status result = deviceIOAsync(command, device, address, REGISTER_ACCESS_PRIORITY, count, data,
                                  reinterpret_cast<uintptr_t>(&completion), accessDone);
    if (result == OK) {
        while (sem_wait(&completion.done) != 0 && errno == EINTR) {
        }
        result = completion.result;
    }
    sem_destroy(&completion.done);
    return result;
}

// The words of the host frame shared memory (2 words) at a word address.
bool sharedMemoryFits(uint32_t address, uint32_t count)
{
    return getSharedMemory() != nullptr &&
           (static_cast<uint64_t>(address) + count) * 2 <= static_cast<uint64_t>(getSharedMemorySize());
}

// Writes into the parameter block, checked against the block's rules as the
// frame link's SETs are: a byte that would break its rule refuses the whole
// write. 1 on success, 0 when refused.
int parametersWrite(uint32_t address, uint32_t count, const uint8_t* data)
{
    uint8_t block[PARAMETER_BLOCK_SIZE];
    if (address >= PARAMETER_BLOCK_SIZE || count > PARAMETER_BLOCK_SIZE - address ||
        parameterBlockGetRange(0, block, PARAMETER_BLOCK_SIZE) != 0)
        return 0;
    int broken = parameterRangeCheck(block, address, data, count);
    if (broken >= 0) {
        printf("register access: parameter byte %d = 0x%02X breaks its rule; write of %u bytes at %u refused\n",
               broken, data[broken - static_cast<int>(address)], count, address);
        return 0;
    }
    return parameterBlockSetRange(address, data, count) >= 0 ? 1 : 0;
}

} // namespace

int platformDeviceRead(uint8_t device, uint32_t address, uint32_t count, uint8_t* buffer)
{
    return deviceAccess(deviceRead, device, address, count, buffer) == OK ? 1 : 0;
}

int platformDeviceWrite(uint8_t device, uint32_t address, uint32_t count, const uint8_t* data)
{
    return deviceAccess(deviceWrite, device, address, count, const_cast<uint8_t*>(data)) == OK ? 1 : 0;
}

int platformRegisterRead(uint8_t device, uint32_t address, uint32_t count, uint8_t* buffer)
{
    switch (device) {
    case DEVICE_INDEX_SHARED_MEMORY:
        if (!sharedMemoryFits(address, count))
            return 0;
        if (count > 0)
            memcpy(buffer, getSharedMemory() + address * 2, count * 2);
        return 1;
    case DEVICE_INDEX_FW_VERSION: {
        uint16_t version = PLATFORM_FW_VERSION;
        memcpy(buffer, &version, sizeof version);
        return 1;
    }
    case DEVICE_INDEX_PCODE:
    case DEVICE_INDEX_PCODE_SERVER:
        return 0;
    case DEVICE_INDEX_PARAMETERS:
        return parameterBlockGetRange(address, buffer, count) == 0 ? 1 : 0;
    case DEVICE_INDEX_POWSEQ: {
        // The device writes the buffer only after the transfer succeeded.
        std::vector<uint8_t> bytes(count);
        if (platformDeviceRead(device, address | PLATFORM_POWSEQ_ADDRESS, count, bytes.data()) != 1)
            return 0;
        if (count > 0)
            memcpy(buffer, bytes.data(), count);
        return 1;
    }
    default:
        if (device >= PLATFORM_REGISTER_DEVICES)
            return 0;
        return platformDeviceRead(device, address, count, buffer);
    }
}

int platformRegisterWrite(uint8_t device, uint32_t address, uint32_t count, const uint8_t* data)
{
    switch (device) {
    case DEVICE_INDEX_SHARED_MEMORY: {
        if (!sharedMemoryFits(address, count))
            return 0;
        std::vector<uint16_t> words(count);
        if (count > 0)
            memcpy(words.data(), data, count * 2);
        return writePvzSharedMem(address, words.data(), count) == static_cast<int>(count) ? 1 : 0;
    }
    case DEVICE_INDEX_FW_VERSION:
        return 0;
    case DEVICE_INDEX_PCODE: {
        // A pcode longer than the processor's buffer or shorter than its
        // header is refused; one that arrives while the processor is not
        // running is dropped by it, and the write was still taken.
        if (count * 2 >= PCODE_MAX_LENGTH)
            return 0;
        status result = pcodeProcessor(static_cast<int>(count * 2), data);
        return result == OK || result == noEntity ? 1 : 0;
    }
    case DEVICE_INDEX_PCODE_SERVER:
        return pcodeServerSend(&firmwareServices[SRVC_PCODE_SERVER], data, count) == 0 ? 1 : 0;
    case DEVICE_INDEX_PARAMETERS:
        return parametersWrite(address, count, data);
    case DEVICE_INDEX_POWSEQ:
        return platformDeviceWrite(device, address | PLATFORM_POWSEQ_ADDRESS, count, data + 1);
    default:
        if (device >= PLATFORM_REGISTER_DEVICES)
            return 0;
        return platformDeviceWrite(device, address, count, data);
    }
}
