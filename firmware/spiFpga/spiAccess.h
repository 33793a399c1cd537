#pragma once
// One register access of an SPI device protocol: its conversion buffer and
// what to copy back into the caller's buffer when a read succeeds. Shared by
// the framings of spiDeviceProtocols.h.

#include "spiHandler.h"

#include <cstdint>

typedef struct spiAccess {
    uint8_t* buffer;           // the conversion buffer (header, then data)
    uint32_t capacity;         // its size
    const uint8_t* received;   // where the received data sits in it
    void* data;                // the caller's buffer
    uint32_t copyLength;       // bytes to copy back after a successful read (0: none)
    bool swapWords;            // copy back with the bytes of each 16-bit word swapped
    deviceListener_t listener; // the caller's listener and context (asynchronous)
    uintptr_t context;
} spiAccess_t;

// Copies `length` bytes swapping each pair (big-endian wire <-> host order).
void spiSwapWords(uint8_t* to, const uint8_t* from, uint32_t length);

// A new access with a zeroed buffer of `size` bytes, or null (nothing
// allocated). Each thread keeps the last access it released for its next
// one, so that the periodic probes allocate nothing per access.
spiAccess_t* spiAccessNew(uint32_t size);

// A device protocol's framing of one register access: a new access (its
// buffer holding the bytes to send) and the transfer over it, or a refusal
// with nothing allocated.
typedef status (*spiPrepare_t)(device_t* device, deviceCommand command, uint32_t registerID, uint32_t count,
                               void* data, spiAccess_t** out, spiTransfer_t* transfer);

// An access of `headerLength` header bytes, left for the caller to fill, and
// `count` 16-bit words carried big-endian on the wire: taken from `data` for
// a write, copied back into it after a successful read. invalidParam for an
// unknown command or a size that does not fit in 32 bits.
status spiWordAccessNew(deviceCommand command, uint32_t headerLength, uint32_t count, void* data,
                        spiAccess_t** out, spiTransfer_t* transfer);

// The IOSync of a device protocol: frames the access with `prepare`, submits
// it synchronously, copies back on a successful read, releases the access;
// the refusal or the transfer's status.
status spiAccessSync(device_t* device, deviceCommand command, uint32_t registerID, uint32_t accessPriority,
                     uint32_t count, void* data, spiPrepare_t prepare);
// The IOAsync of a device protocol: frames the access with `prepare` and
// submits it; on completion copies back on a successful read, releases the
// access and calls the caller's listener with its context.
status spiAccessAsync(device_t* device, deviceCommand command, uint32_t registerID, uint32_t accessPriority,
                      uint32_t count, void* data, uintptr_t context, deviceListener_t listener,
                      spiPrepare_t prepare);
