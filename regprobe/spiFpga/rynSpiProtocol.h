#pragma once
// SPI framing of the FPGA's register port as the codec processor reaches it:
// every access is one full-duplex transfer, a header at the start of the
// transmit buffer, then 16-bit data words (copied as they lie, in wire
// order, both ways). Headers travel big-endian:
//
//   read header (32 bits)        31-30 command (readRegisters 2,
//                                repeatReadRegister 3), 29-16 register
//                                (& 0x3FFF), 15-12 zero, 11-0 count (& 0xFFF)
//   write header (16 bits)       15-14 command (writeRegisters 0,
//                                repeatWriteRegister 1), 13-0 register
//   short read header (16 bits)  15 one, 14-12 zero, 11-0 register (& 0xFFF)
//
//   deviceRead / deviceReadRepeat   4 + 2 x count bytes; received bytes 4 on
//                                   go to the caller
//   deviceWrite / deviceWriteRepeat 2 + 2 x count bytes; the caller's words
//                                   follow the header
//   deviceReadShort                 2 + 2 x count bytes; received bytes 2 on
//   deviceReadDirect/WriteDirect    no transfer
//
// The transfer goes through the bus seam (deviceManager/busTransfer.h): the
// spidev file on the codec processor, the hardware model in the simulated
// card. Around it a chip-select line (the bypass descriptor, 0 for none)
// gets one byte with the active level before and one with the inactive level
// after.
//
// Threads: a reference is used by one thread at a time (the FPGA worker).

#include "deviceManager/deviceManager.h"
#include "spiFpga/spiInterface.h"

#include <cstdint>

typedef enum rynSpiCommand {
    writeRegisters = 0,
    repeatWriteRegister = 1,
    readRegisters = 2,
    repeatReadRegister = 3,
} rynSpiCommand;

typedef uint32_t rynRegisterID_t;
typedef uint32_t rynRegisterCount_t;

// One transfer carries at most this many registers (3000-byte buffers).
#define RYN_SPI_MAX_READ_REGISTERS ((MAX_READ_BYTE_COUNT - 4) / 2)
#define RYN_SPI_MAX_WRITE_REGISTERS ((MAX_WRITE_BYTE_COUNT - 2) / 2)

// spiOpen / spiClose (spiFpga/spiInterface.h).
status rynSpiOpen(spiID_t spiID, spiRef_t* pSpiRef);
status rynSpiClose(spiRef_t spiRef);

// The header bytes of a command into `out` (4 bytes room): the header length,
// 0 for the direct commands (and for an unknown command).
uint32_t rynSpiHeader(deviceCommand command, rynRegisterID_t registerID, rynRegisterCount_t count, uint8_t* out);

// One access: header, chip select, transfer, data copy. OK (also for the
// direct commands, which transfer nothing); seeErrno when the transfer
// failed; invalidParam when count does not fit one transfer.
status rynSpiIO(spiRef_t spiRef, uint16_t* data, rynRegisterID_t registerID, rynRegisterCount_t count,
                deviceCommand command, int bypassHandler, bypassPolarityEnum bypassPolarity);

// One SPI_IOC_MESSAGE(1) of `length` bytes from the reference's transmit
// buffer into its receive buffer. "SPI_IOC_MESSAGE" and the system error are
// printed when it fails: seeErrno; else OK.
status do_write_read(spiRef_t spiRef, uint32_t length);
