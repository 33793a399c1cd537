#pragma once
// The card's register space: one space addressed by a device index (0-10,
// deviceManager.h) and an address, served for the platform services, the
// card command handler and the register debug server.
//
//   0 SharedMemory   count 16-bit words of the host frame shared memory (2
//                    words) at the word address; beyond it: refused
//   1 FPGA_PRB_CH_1  synchronous device read / write (count words)
//   2 I2C-POWSEQ     asynchronous device access at address OR 0x6000, waited
//                    for; a write takes the data from its second byte on
//   3 FwVersion      read: one word 0x0103 whatever the count; write: refused
//   4 Pcode          write: count x 2 bytes submitted as one pcode; read: refused
//   5 PcodeServer    write: count bytes sent over the pcode link; read: refused
//   6, 7, 8, 10      I2C-SFP, GS2960, MODULE-SIMM72, GS2986: synchronous
//   9 Parameters     count bytes of the card parameter block at the address
//   above 10         refused
//
// Buffers hold host-order 16-bit words (bytes for devices 2, 5, 6, 8 and 9)
// and must be at least count x 2 bytes long; they need no alignment. A read
// fills the buffer only when it succeeds.
//
// Threads: any. Device accesses wait in the devices' request queues (at most
// a few transfers); device 4 waits until the pcode processor takes the pcode.

#include <cstdint>

#define PLATFORM_FW_VERSION 0x0103u
#define PLATFORM_POWSEQ_ADDRESS 0x6000u // slave 0x60
#define PLATFORM_REGISTER_DEVICES 11

// 1 on success, 0 on failure.
int platformRegisterRead(uint8_t device, uint32_t address, uint32_t count, uint8_t* buffer);
int platformRegisterWrite(uint8_t device, uint32_t address, uint32_t count, const uint8_t* data);

// Device accesses at access priority 0: synchronous for devices 1, 6, 7, 8
// and 10, asynchronous with a wait for every other. 1 when the device
// operation's status is OK, else 0.
int platformDeviceRead(uint8_t device, uint32_t address, uint32_t count, uint8_t* buffer);
int platformDeviceWrite(uint8_t device, uint32_t address, uint32_t count, const uint8_t* data);
