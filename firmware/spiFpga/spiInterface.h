#pragma once
// The SPI interface: opens and closes a spidev file (through the bus seam,
// deviceManager/busTransfer.h) and offers plain reads and writes of it. The
// SPI request handler (spiHandler.h) does its transfers with
// SPI_IOC_MESSAGE on the opened file, not with spiRead/spiWrite.
//
// Threads: a spiRef_t is used by one thread at a time.

#include "common/status.h"
#include "deviceManager/busTransfer.h"

#include <cstdint>

#define MAX_READ_BYTE_COUNT 3000
#define MAX_WRITE_BYTE_COUNT 3000

typedef const char* spiID_t; // the spidev path

typedef struct spiDev {
    busHandle_t* fd; // the opened spidev file
    uint8_t rxBuffer[MAX_READ_BYTE_COUNT];
    uint8_t txBuffer[MAX_WRITE_BYTE_COUNT];
} spiDev;

typedef spiDev* spiRef_t;

// Opens the path read-write: OK; seeErrno (reference none) when it cannot be
// opened; noResources when the handle cannot be allocated.
status spiOpen(spiID_t spiID, spiRef_t* pSpiRef);
// OK for none; seeErrno when the close failed.
status spiClose(spiRef_t spiRef);
// Plain read/write of the file in pieces of at most 3000 bytes until
// numbytes are done: seeErrno when a call fails or moves nothing.
status spiRead(spiRef_t spiRef, uint8_t* buffer, uint32_t numbytes);
status spiWrite(spiRef_t spiRef, const uint8_t* buffer, uint32_t numbytes);
