#pragma once
// Request handler of the FPGA as the codec processor reaches it over SPI:
// the open, close, IOAsync and IOSync operations of the tool's FPGA device
// (target/arm/mg3500/qrd6294/platform.h). It owns a fixed pool of 2500
// requests, three priority queues and one worker thread that performs the
// transfers one at a time (rynSpiProtocol.h), driving the device's
// chip-select line around each; the pool, queues and worker are the card's
// device-request machinery (deviceManager/deviceRequests.h).
//
// Commands: the deviceCommand values (deviceManager.h); registerID the
// first register; count 16-bit registers; data the caller's words in wire
// order. accessPriority: the queue, 0 (low) to 2 (high); the worker serves
// the highest non-empty queue first, each queue in arrival order.
//
// Refused at once: a device that is not open (noEntity), a priority above 2
// or a count that does not fit one transfer (invalidParam: over 1498
// registers to read, 1499 to write), an exhausted pool (noResources; the
// listener of an asynchronous request is then called at once, on the
// caller's thread, with noResources).
//
// Threads: any thread may queue. The worker runs the listeners (with the
// FPGA device), before the request goes back to the pool; they must not
// block for long. The queue
// lock and the free-queue lock are never held together, nor during a
// transfer. Closing waits for the worker: every request still queued then
// completes with seeErrno.

#include "deviceManager/deviceManager.h"
#include "spiFpga/spiInterface.h"

#include <cstdint>

#define MAX_FPGA_REQUESTS 2500
#define MUTILPLE_PRIORITY_QUEUE_QTY 3
#define PRIORITY_QUEUE_LOW_IDX 0
#define PRIORITY_QUEUE_MED_IDX 1
#define PRIORITY_QUEUE_HIGH_IDX 2
// The worker's runner id (srvcSetRunner).
#define FPGA_RUNNER_ID 1

// The device's open: context, chip-select line (inactive level written),
// pool, SPI device and worker. noResources when the line cannot be opened or
// a semaphore made; the status of spiOpen when the SPI device cannot be
// opened; unknownError when the worker cannot be started. On the opening
// thread.
status createFpgaHandler(device_t* device);
// A device that shares its parent's handler (the same SPI port and worker)
// with a chip-select line of its own. noResources when the line cannot be
// opened.
status createBypassFpgaHandler(device_t* device);

status fpgaIOAsync(device_t* device, deviceCommand command, uint32_t registerID, uint32_t accessPriority,
                   uint32_t count, void* data, uintptr_t context, deviceListener_t listener);
// Queues the request and blocks until the worker has performed it: the
// transfer's status.
status fpgaIOSync(device_t* device, deviceCommand command, uint32_t registerID, uint32_t accessPriority,
                  uint32_t count, void* data);

// High-water marks of requests in use at once.
uint32_t getMaxPendingFpgaIOAsync(device_t* device);
uint32_t getMaxPendingFpgaIOSync(device_t* device);

// The device's close: marks it closing, waits for the worker to complete
// what is queued (seeErrno) and end, then closes the SPI device and the
// chip-select line and releases the context. Blocks until then. Nothing
// when the device has no context. OK (the device table's close type).
status deleteFpgaHandler(device_t* device);
// A shared device's close: it stops taking requests and its chip-select
// line is closed; the parent's handler goes on. OK.
status deleteBypassFpgaHandler(device_t* device);
