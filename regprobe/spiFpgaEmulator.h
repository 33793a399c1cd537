#pragma once
// An imitation of the FPGA's SPI register port over TCP, for work without
// the hardware: a register image of 32768 16-bit registers (kept big-endian,
// as they travel) served to one client on TCP port 5131.
//
// Request: a 4-byte header read as one little-endian 32-bit word: bits
// 31-30 command (writeRegisters 0, repeatWriteRegister 1, readRegisters 2,
// repeatReadRegister 3), 29-16 first register, 15-12 ignored, 11-0 count.
// A read answers count x 4 bytes of the image from the register on; a write
// is followed by count x 4 bytes stored there. The repeat commands print
// "invalid command <n>" on standard error and are skipped. Short reads and
// writes on the connection are completed.
//
// Image at start: zero, except registers 0-3 of the blocks at 0, 512, 1024
// and 1536: 0x9903, 0x8000, 0x0000, 0x8000.
//
// Threads: the caller's; serverMain blocks until its one client leaves.

#define SPI_EMULATOR_PORT 5131
#define SPI_EMULATOR_REGISTERS 32768

// Serves one client: -1 after the client left or a read or write failed
// ("read error" / "write error" and the system error printed), 0 when no
// client could be had (the listening socket could not be set up; the reason
// printed).
int serverMain(int argc, char* argv[]);
// A socket connected to 127.0.0.1 port 5131, or -1.
int clientMain(int argc, char* argv[]);
