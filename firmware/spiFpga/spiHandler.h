#pragma once
// The SPI request handler of every SPI device of the device table: a pool of
// requests sized per device, one to three priority queues and one worker
// thread that performs each request as a single two-part transfer (header,
// then data, under one chip select) with SPI_IOC_MESSAGE on the spidev file.
// The device protocols (spiDeviceProtocols.h) turn a register access into
// an spiTransfer_t and submit it here.
//
// accessPriority selects the queue: 0 to 2, a priority above the device's
// last queue lands in the last queue; above 2 it is refused (invalidParam).
// The worker serves the highest non-empty queue first.
//
// Refused at once: a device that is not open (noEntity), an exhausted pool
// (noResources; an asynchronous caller's listener is also called with it).
//
// Threads: any thread may submit; one worker per device owns the spidev
// file, so the transfers of one device never overlap (the pool, queues and
// worker: deviceManager/deviceRequests.h). The pool's and the queues'
// mutexes are never held together. Listeners run on the worker and must not
// block; an asynchronous request stays out of the pool until its listener
// has returned. A synchronous caller is released only by its own request.

#include "deviceManager/deviceManager.h"
#include "deviceManager/deviceRequests.h"
#include "spiInterface.h"

#define SPI_DEFAULT_QUEUE_COUNT DEVICE_REQUEST_QUEUE_MAX
#define SPI_DEFAULT_POOL_SIZE 50
#define SPI_MAX_PRIORITY 2

typedef enum spiDirection {
    spiDirWrite = 0,  // the data part is sent
    spiDirRead = 1,   // the data part is received
    spiDirDuplex = 2, // the data part is sent and received in place
} spiDirection;

typedef struct spiTransfer_t {
    spiDirection direction;
    uint8_t* header; // always sent first
    uint32_t headerLength; // 0: none (the first part is empty)
    uint8_t* data;
    uint32_t dataLength;
} spiTransfer_t;

typedef struct spiRequest : deviceRequest_t {
    deviceCommand command;
    spiTransfer_t transfer;
    int bypassHandle;
    bypassPolarityEnum bypassPolarity;
} spiRequest_t;

// The device's private state. A device's open sets queueCount and poolSize
// in a fresh record before createSpiHandler (1-3 queues, 1-50 requests;
// anything else: the default); everything else is the handler's.
typedef struct spiHandler : deviceRequestPool<spiRequest_t> {
    spiRef_t spiDev = nullptr;
} spiHandler_t;

// The open of FPGA_PRB_CH_1 and the last step of the other SPI devices' open:
// queues, pool, spidev file and worker. noResources (memory, bypass file),
// the spidev open's seeErrno, or unknownError (worker) on failure.
status createSpiHandler(device_t* device);
// The open of a device with its own pool and queue sizes: a fresh record with
// those sizes (unless one is already there), then createSpiHandler.
status createSizedSpiHandler(device_t* device, uint32_t poolSize, uint8_t queueCount);
// The close of every SPI device: the worker completes the request in hand
// and every queued one (seeErrno) and ends; then the file is closed and the
// handler released. Blocks until then.
status deleteSpiHandler(device_t* device);
// The open and close of a device with a parent: it shares the parent's
// handler (no device of this card has one).
status createChildSpiHandler(device_t* device);
status closeChildSpiDevice(device_t* device);

// Queues one transfer; the listener (if any) gets its status.
status spiIOAsync(device_t* device, deviceCommand command, uint32_t accessPriority, const spiTransfer_t* transfer,
                  uintptr_t context, deviceListener_t listener);
// Queues one transfer and waits for it: its status (seeErrno when the
// SPI_IOC_MESSAGE failed).
status spiIOSync(device_t* device, deviceCommand command, uint32_t accessPriority, const spiTransfer_t* transfer);

uint32_t getMaxPendingSpiIOAsync(device_t* device);
uint32_t getMaxPendingSpiIOSync(device_t* device);
