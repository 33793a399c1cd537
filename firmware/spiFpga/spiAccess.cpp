/*
 * Carries one register access from framing to completion. A prepare callback builds the access and
 * a transfer over its buffer, the transfer goes to the request handler, and when it ends the
 * received bytes are copied back and the access is released. The synchronous path does these last
 * steps on the caller's thread, the asynchronous one in its completion listener. What outlives an
 * access is one spare per thread, filled on release and taken by the next request it is large
 * enough for.
 */
#include "spiAccess.h"
#include "spiDeviceProtocols.h"

#include <cstdlib>
#include <cstring>
#include <utility>

void spiSwapWords(uint8_t* to, const uint8_t* from, uint32_t length)
{
    // An odd last byte is not copied: length 5 handles bytes 0-1 and 2-3 and leaves to[4] as it
    // was. Saving the first byte before writing lets `to` and `from` be the same buffer.
    for (uint32_t i = 0; i + 1 < length; i += 2) {
        uint8_t first = from[i];
        to[i] = from[i + 1];
        to[i + 1] = first;
    }
}

static void spiAccessFree(spiAccess_t* access)
{
    free(access->buffer);
    free(access);
}

namespace {

// The access this thread released last, kept for its next one.
struct spareAccess {
    spiAccess_t* access = nullptr;
    ~spareAccess()
    {
        if (access != nullptr)
            spiAccessFree(access);
    }
};

thread_local spareAccess spare;

} // namespace

spiAccess_t* spiAccessNew(uint32_t size)
{
    // calloc may return null for zero bytes, which would look like a failed allocation.
    if (size == 0)
        size = 1;
    spiAccess_t* access = spare.access;
    // A spare that is too small stays where it is, and a new access is allocated beside it.
    if (access != nullptr && access->capacity >= size) {
        spare.access = nullptr;
        uint8_t* buffer = access->buffer;
        uint32_t capacity = access->capacity;
        // This wipes the buffer pointer and capacity too, hence the saved copies. Only the first
        // `size` bytes of the buffer are cleared; those beyond may hold old data.
        memset(access, 0, sizeof *access);
        memset(buffer, 0, size);
        access->buffer = buffer;
        access->capacity = capacity;
        return access;
    }
    access = static_cast<spiAccess_t*>(calloc(1, sizeof(spiAccess_t)));
    if (access == nullptr)
        return nullptr;
    access->buffer = static_cast<uint8_t*>(calloc(size, 1));
    if (access->buffer == nullptr) {
        free(access);
        return nullptr;
    }
    access->capacity = size;
    return access;
}

// The largest access kept for reuse: the probes' biggest (the Dolby metadata,
// 512 words) fits; a rare larger one is not held on to.
#define SPI_SPARE_ACCESS_MAX 4096

static void spiAccessRelease(spiAccess_t* access)
{
    // Keeps the larger of the two: after the swap `access` is the displaced spare, or null. With a
    // spare of 8 bytes, releasing 1024 keeps the 1024 and frees the 8; releasing 6 next frees the
    // 6.
    if (access->capacity <= SPI_SPARE_ACCESS_MAX &&
        (spare.access == nullptr || spare.access->capacity < access->capacity))
        std::swap(spare.access, access);
    if (access != nullptr)
        spiAccessFree(access);
}

static void spiAccessFinish(spiAccess_t* access, status result)
{
    if (result == OK && access->copyLength > 0) {
        uint8_t* to = static_cast<uint8_t*>(access->data);
        if (access->swapWords)
            spiSwapWords(to, access->received, access->copyLength);
        else
            memcpy(to, access->received, access->copyLength);
    }
}

static void spiAccessDone(device_t* device, uintptr_t context, status result)
{
    spiAccess_t* access = reinterpret_cast<spiAccess_t*>(context);
    spiAccessFinish(access, result);
    // Listener and context are read out first because the release may free the record. Releasing
    // before the call lets a listener that starts another access reuse this one.
    deviceListener_t listener = access->listener;
    uintptr_t callerContext = access->context;
    spiAccessRelease(access);
    if (listener != nullptr)
        listener(device, callerContext, result);
}

status spiWordAccessNew(deviceCommand command, uint32_t headerLength, uint32_t count, void* data,
                        spiAccess_t** out, spiTransfer_t* transfer)
{
    bool write = false;
    if (spiCommandDirection(command, &write) != OK)
        return invalidParam;
    // The product is taken in 64 bits because a count of 0x80000000 would wrap to 0 in 32. With a
    // 4-byte header the largest count accepted is 2147483645.
    uint64_t dataLength = static_cast<uint64_t>(count) * 2;
    if (dataLength > UINT32_MAX - headerLength)
        return invalidParam;
    spiAccess_t* access = spiAccessNew(headerLength + static_cast<uint32_t>(dataLength));
    if (access == nullptr)
        return noResources;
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

status spiAccessSync(device_t* device, deviceCommand command, uint32_t registerID, uint32_t accessPriority,
                     uint32_t count, void* data, spiPrepare_t prepare)
{
    spiAccess_t* access = nullptr;
    spiTransfer_t transfer;
    status result = prepare(device, command, registerID, count, data, &access, &transfer);
    if (result != OK)
        return result;
    result = spiIOSync(device, command, accessPriority, &transfer);
    spiAccessFinish(access, result);
    spiAccessRelease(access);
    return result;
}

status spiAccessAsync(device_t* device, deviceCommand command, uint32_t registerID, uint32_t accessPriority,
                      uint32_t count, void* data, uintptr_t context, deviceListener_t listener,
                      spiPrepare_t prepare)
{
    spiAccess_t* access = nullptr;
    spiTransfer_t transfer;
    status result = prepare(device, command, registerID, count, data, &access, &transfer);
    if (result != OK)
        return result;
    access->listener = listener;
    access->context = context;
    // From here the access belongs to spiAccessDone, which may have released it before this call
    // returns, so it must not be touched after OK. The transfer can live on the stack because the
    // handler copies it.
    result = spiIOAsync(device, command, accessPriority, &transfer, reinterpret_cast<uintptr_t>(access),
                               spiAccessDone);
    // An exhausted pool has completed the access already (spiAccessDone ran
    // with noResources); any other refusal never reaches it.
    if (result != OK && result != noResources)
        spiAccessRelease(access);
    return result;
}
