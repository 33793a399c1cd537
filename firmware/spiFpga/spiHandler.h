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
// file, so the transfers of one device never overlap. The pool's and the
// queues' mutexes are never held together. Listeners run on the worker and
// must not block; a synchronous caller is released only by its own request.

#include "deviceManager/deviceManager.h"
#include "spiInterface.h"

#include <array>
#include <condition_variable>
#include <mutex>
#include <pthread.h>
#include <semaphore.h>
#include <vector>

#define SPI_DEFAULT_QUEUE_COUNT 3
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

typedef struct spiRequest {
    deviceCommand command;
    spiTransfer_t transfer;
    uintptr_t context;
    bool sync;
    int bypassHandle;
    bypassPolarityEnum bypassPolarity;
    deviceListener_t listener;
    status result; // a synchronous request's outcome, read by its waiter
    sem_t done;    // posted when a synchronous request has completed
    struct spiRequest* next;
} spiRequest_t;

struct spiQueue {
    spiRequest_t* head = nullptr;
    spiRequest_t* tail = nullptr;
};

// The device's private state. A device's open sets queueCount and poolSize
// in a fresh record before createSpiHandler; everything else is the handler's.
typedef struct spiHandler {
    spiRef_t spiDev = nullptr;
    pthread_t thread{};
    bool workerStarted = false;
    uint8_t queueCount = 0; // 1-3 (anything else: 3)
    std::array<spiQueue, SPI_DEFAULT_QUEUE_COUNT> requestQueues{};
    std::mutex queueMutex;
    std::condition_variable queueNotEmpty;
    bool closing = false; // under queueMutex: no request is taken any more
    uint32_t poolSize = 0; // 1-50 (anything else: 50)
    std::vector<spiRequest_t> requestPool;
    std::vector<spiRequest_t*> freeQueue; // stack: the most recently returned on top
    std::mutex freeQueueMutex;
    uint32_t maxPendingIOAsync = 0, asyncReqReceivedCount = 0, asyncReqProcessedCount = 0;
    uint32_t maxPendingIOSync = 0, syncReqReceivedCount = 0, syncReqProcessedCount = 0;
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
