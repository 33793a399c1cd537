#pragma once
// The I2C request handler: the open, close, IOAsync and IOSync of an I2C
// device of the device table ("I2C-POWSEQ"; "I2C-SFP" wraps IOAsync and
// IOSync, sfp/sfpPoller.h). Each device gets a fixed pool of 50 requests,
// three priority queues and one worker thread (deviceRequests.h) that
// performs the transfers on the i2c-dev file (through busTransfer.h).
//
// registerID: bits 8-15 the 7-bit slave address, bits 0-7 the register.
// accessPriority: the queue, 0 (low) to 2 (high); the worker serves the
// highest non-empty queue first, each queue in arrival order.
// Commands: deviceRead (register byte written, then count bytes read, as one
// combined transfer), deviceWrite (register byte and up to 256 data bytes in
// one write), deviceReadDirect (count bytes read), deviceWriteDirect (up to
// 256 bytes written). Any other command completes with invalidParam without
// touching the bus.
//
// Refused at once: a device that is not open (noEntity), a priority above 2
// or a count the bus cannot take (over 256 bytes to write, over 65535 to
// read) (invalidParam), an exhausted pool (noResources; an asynchronous
// caller's listener is also called with noResources).
//
// Threads: any thread may submit. Two mutexes, the pool's and the queues',
// never held together. Listeners run on the worker and must not block; an
// asynchronous request is back in the pool before its listener runs, so the
// listener may queue the next one even on a full pool.

#include "deviceManager/deviceManager.h"

#define MUTILPLE_PRIORITY_QUEUE_QTY 3
#define PRIORITY_QUEUE_LOW_IDX 0
#define PRIORITY_QUEUE_MED_IDX 1
#define PRIORITY_QUEUE_HIGH_IDX 2

#define I2C_REQUEST_POOL_SIZE 50
#define I2C_MAX_WRITE_COUNT 256
#define I2C_MAX_READ_COUNT 65535

// The device's open: pool, queues, bus file and worker. noResources when the
// bus file cannot be opened (no worker), unknownError when the worker cannot
// be created.
status createI2cHandler(device_t* device);
// The device's close: the worker completes the request in hand and every
// queued one (seeErrno) and ends; then the bus file is closed and the handler
// released. Blocks until the worker has ended and no caller is inside.
status deleteI2cHandler(device_t* device);

// Queues a request and returns; the listener (if any) gets its status.
status i2cIOAsync(device_t* device, deviceCommand command, uint32_t registerID, uint32_t accessPriority,
                  uint32_t count, void* data, uintptr_t context, deviceListener_t listener);
// Queues a request and waits for it: the request's status (seeErrno when the
// transfer failed).
status i2cIOSync(device_t* device, deviceCommand command, uint32_t registerID, uint32_t accessPriority,
                 uint32_t count, void* data);

// Highest number of asynchronous requests outstanding at once.
uint32_t getMaxPendingI2cIOAsync(device_t* device);
