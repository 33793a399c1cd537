#pragma once
// The framings of the four SPI devices of the device table. Each IOSync and
// IOAsync turns (command, registerID, count, data) into a two-part transfer
// (header, data) for the device's SPI request handler (spiHandler.h); each
// open sizes the handler. Words on the wire are big-endian; in the caller's
// buffer they are host-order 16-bit values (each word's two bytes swapped).
//
//   FPGA_PRB_CH_1  header of 4 bytes for commands 0-3: byte 0 bit 7 write,
//                  bit 6 registerID bit 30 (repeat access: the FPGA keeps the
//                  address), bytes 1-3 registerID bits 23-0; commands 4-6
//                  send no header. count words.
//   GS2960         command word: bit 15 read, bit 12 auto-increment, bits
//                  11-0 the register. count words; every command is a plain
//                  read or write.
//   GS2986         8 bytes: command word (bit 15 read, bit 12 unless
//                  registerID bit 15, bits 11-7 registerID bits 4-0), then
//                  the value (write) or 0xFF 0xFF (read), then 0xFF x 4. A
//                  read is full duplex and the value comes back in the last
//                  two bytes. One word; only deviceRead and deviceWrite.
//   MODULE-SIMM72  count bytes as they are, no header, registerID unused.
//
// Results: invalidParam for a command of 7 or more (GS2986: anything but
// read and write), noResources when the conversion buffer cannot be
// allocated (nothing submitted, no listener call), else the handler's status:
// a failed transfer is seeErrno, and the caller's buffer is written only by
// a successful read (asynchronous reads too, before the listener runs).
//
// Threads: the framings run on the caller's thread and share nothing; the
// conversion buffer belongs to one request and is released when it completes.

#include "deviceManager/deviceManager.h"

#define FPGA_PRB_DEVICE_INDEX 1
#define FPGA_PRB_HEADER_LENGTH 4
#define FPGA_PRB_REPEAT_ACCESS 0x40000000u
#define GS2960_HEADER_LENGTH 2
#define GS2986_MESSAGE_LENGTH 8

#define GS2960_POOL_SIZE 8
#define GS2960_QUEUE_COUNT 1
#define GS2986_POOL_SIZE 8
#define GS2986_QUEUE_COUNT 1
#define SIMM72_POOL_SIZE 32
#define SIMM72_QUEUE_COUNT 2

// invalidParam for a command of 7 or more; else OK and *isWrite.
status spiCommandDirection(deviceCommand command, bool* isWrite);

// FPGA probe channel.
status prbBuildHeader(device_t* device, deviceCommand command, uint32_t registerID, uint8_t* header);
uint32_t prbHeaderLength(device_t* device, deviceCommand command);
uint32_t prbWordSize(device_t* device);
status fpgaPrbIOSync(device_t* device, deviceCommand command, uint32_t registerID, uint32_t accessPriority,
                     uint32_t count, void* data);
status fpgaPrbIOAsync(device_t* device, deviceCommand command, uint32_t registerID, uint32_t accessPriority,
                      uint32_t count, void* data, uintptr_t context, deviceListener_t listener);

// GS2960.
status gs2960IOSync(device_t* device, deviceCommand command, uint32_t registerID, uint32_t accessPriority,
                    uint32_t count, void* data);
status gs2960IOAsync(device_t* device, deviceCommand command, uint32_t registerID, uint32_t accessPriority,
                     uint32_t count, void* data, uintptr_t context, deviceListener_t listener);
status gs2960Open(device_t* device);

// GS2986.
status gs2986IOSync(device_t* device, deviceCommand command, uint32_t registerID, uint32_t accessPriority,
                    uint32_t count, void* data);
status gs2986IOAsync(device_t* device, deviceCommand command, uint32_t registerID, uint32_t accessPriority,
                     uint32_t count, void* data, uintptr_t context, deviceListener_t listener);
status gs2986Open(device_t* device);

// Plug-in module.
status simm72IOSync(device_t* device, deviceCommand command, uint32_t registerID, uint32_t accessPriority,
                    uint32_t count, void* data);
status simm72IOAsync(device_t* device, deviceCommand command, uint32_t registerID, uint32_t accessPriority,
                     uint32_t count, void* data, uintptr_t context, deviceListener_t listener);
status simm72Open(device_t* device);
