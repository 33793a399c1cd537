#pragma once
// One register access of an SPI device protocol: its conversion buffer and
// what to copy back into the caller's buffer when a read succeeds. Shared by
// the framings of spiDeviceProtocols.h.

#include "spiHandler.h"

#include <cstdint>

typedef struct spiAccess {
    uint8_t* buffer;           // the conversion buffer (header, then data)
    const uint8_t* received;   // where the received data sits in it
    void* data;                // the caller's buffer
    uint32_t copyLength;       // bytes to copy back after a successful read (0: none)
    bool swapWords;            // copy back with the bytes of each 16-bit word swapped
    deviceListener_t listener; // the caller's listener and context (asynchronous)
    uintptr_t context;
} spiAccess_t;

// Copies `length` bytes swapping each pair (big-endian wire <-> host order).
void spiSwapWords(uint8_t* to, const uint8_t* from, uint32_t length);

// A new access with a buffer of `size` bytes, or null (nothing allocated).
spiAccess_t* spiAccessNew(uint32_t size);

// Submits the transfer synchronously, copies back on a successful read,
// releases the access; the transfer's status.
status spiAccessSync(device_t* device, deviceCommand command, uint32_t accessPriority, spiAccess_t* access,
                     const spiTransfer_t* transfer);
// Submits the transfer asynchronously; on completion copies back on a
// successful read, releases the access and calls the caller's listener.
status spiAccessAsync(device_t* device, deviceCommand command, uint32_t accessPriority, spiAccess_t* access,
                      const spiTransfer_t* transfer);
