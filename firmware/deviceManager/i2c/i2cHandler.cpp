/*
 * Runs a device's I2C transfers by queueing them for one worker. Both entry points enter the
 * device, let submit check the arguments, take a pooled request and queue it, and then leave; the
 * synchronous one waits for the result before leaving. On the worker, perform is reached through
 * i2cOps and turns a request into calls on the bus handle. The handler hangs on
 * device->privateData from open to close and holds the pool, the bus handle and the write buffer.
 */
#include "i2cHandler.h"

#include "deviceManager/busTransfer.h"
#include "deviceManager/deviceRequests.h"

#include <cstring>
#include <new>

#define I2C_RUNNER_ID 3

static_assert(MUTILPLE_PRIORITY_QUEUE_QTY <= DEVICE_REQUEST_QUEUE_MAX, "an I2C priority without a queue");

typedef struct i2cRequest : deviceRequest_t {
    deviceCommand command;
    uint8_t registerID;  // low byte of the caller's registerID
    uint8_t devAddr;     // 7-bit slave address (bits 8-15)
    uint16_t count;      // data bytes
    // Borrowed, not copied: the worker reads or fills this memory during the transfer, so it must
    // stay valid until the request has completed.
    uint8_t* data;       // the caller's buffer
} i2cRequest_t;

typedef struct i2c : deviceRequestPool<i2cRequest_t> {
    busHandle_t* handle = nullptr;
    // One buffer serves all requests because only perform uses it, on the handler's single worker.
    // A full write of 256 data bytes takes 257.
    uint8_t writeBuffer[I2C_MAX_WRITE_COUNT + 1];  // register byte, then the data
} i2c_t;

namespace {

i2c_t* handlerOf(device_t* device)
{
    return static_cast<i2c_t*>(device->privateData);
}

status perform(device_t* device, deviceRequest_t* queued)
{
    i2c_t* handler = handlerOf(device);
    i2cRequest_t* request = static_cast<i2cRequest_t*>(queued);
    switch (request->command) {
    case deviceRead:
    case deviceReadDirect:
    case deviceWrite:
    case deviceWriteDirect:
        break;
    default:
        return invalidParam;
    }
    // Plain writes carry no address and go to the slave selected here, whereas the combined
    // transfers name it in each message.
    if (busI2cSlave(handler->handle, request->devAddr) != 0)
        return seeErrno;
    switch (request->command) {
    case deviceRead: {
        // Both messages go in one call, so the read follows the register byte with a repeated
        // start and no other transfer comes between them.
        i2c_msg messages[2] = {
            {request->devAddr, 0, 1, &request->registerID},
            {request->devAddr, I2C_M_RD, request->count, request->data},
        };
        return busI2cRdwr(handler->handle, messages, 2) == 0 ? OK : seeErrno;
    }
    case deviceReadDirect: {
        i2c_msg message = {request->devAddr, I2C_M_RD, request->count, request->data};
        return busI2cRdwr(handler->handle, &message, 1) == 0 ? OK : seeErrno;
    }
    case deviceWrite: {
        handler->writeBuffer[0] = request->registerID;
        memcpy(handler->writeBuffer + 1, request->data, request->count);
        // Counts the register byte too: with 4 data bytes busWrite must return 5, and a shorter
        // write ends as seeErrno.
        ssize_t length = request->count + 1;
        return busWrite(handler->handle, handler->writeBuffer, static_cast<size_t>(length)) == length ? OK
                                                                                                       : seeErrno;
    }
    // Only deviceWriteDirect gets here, since the first switch has already returned for unknown
    // commands.
    default: {
        ssize_t length = request->count;
        return busWrite(handler->handle, request->data, static_cast<size_t>(length)) == length ? OK : seeErrno;
    }
    }
}

// A listener may queue its next request at once: its own request is back
// in the pool before it runs.
const deviceRequestOps_t i2cOps = {"i2c", I2C_RUNNER_ID, deviceReleaseBeforeListener, perform};

// Checks and queues one request; the status of the submission.
status submit(device_t* device, deviceCommand command, uint32_t registerID, uint32_t accessPriority, uint32_t count,
              void* data, uintptr_t context, deviceListener_t listener, bool sync, i2cRequest_t** queued)
{
    if (accessPriority >= MUTILPLE_PRIORITY_QUEUE_QTY)
        return invalidParam;
    // The upper limit of 65535 also keeps the cast to uint16_t below lossless. A count of 0
    // passes.
    if ((DEVICE_COMMAND_IS_WRITE(command) && count > I2C_MAX_WRITE_COUNT) || count > I2C_MAX_READ_COUNT)
        return invalidParam;
    i2c_t* handler = handlerOf(device);
    i2cRequest_t* request = static_cast<i2cRequest_t*>(deviceRequestTake(device, handler, sync, context, listener));
    if (request == nullptr)
        return noResources;
    request->command = command;
    // For example, registerID 0x5160 gives register 0x60 at slave 0x51; bits above 15 are dropped.
    request->registerID = static_cast<uint8_t>(registerID);
    request->devAddr = static_cast<uint8_t>(registerID >> 8);
    request->count = static_cast<uint16_t>(count);
    request->data = static_cast<uint8_t*>(data);
    *queued = request;
    return deviceRequestQueue(handler, request, accessPriority);
}

} // namespace

status createI2cHandler(device_t* device)
{
    i2c_t* handler = handlerOf(device);
    if (handler == nullptr) {
        handler = new (std::nothrow) i2c_t;
        if (handler == nullptr)
            return noResources;
    }
    device->logger = "";
    handler->queueCount = MUTILPLE_PRIORITY_QUEUE_QTY;
    handler->poolSize = I2C_REQUEST_POOL_SIZE;
    deviceRequestsInit(handler, &i2cOps);
    handler->handle = busOpen(device->osResource);
    if (handler->handle == nullptr) {
        delete handler;
        device->privateData = nullptr;
        return noResources;
    }
    // Set before the worker starts, because perform finds the handler through privateData.
    device->privateData = handler;
    if (!deviceRequestsStart(device, handler)) {
        busClose(handler->handle);
        delete handler;
        device->privateData = nullptr;
        return unknownError;
    }
    return OK;
}

status deleteI2cHandler(device_t* device)
{
    i2c_t* handler = handlerOf(device);
    if (handler == nullptr)
        return OK;
    // Has to come first: perform uses both the bus handle and the handler, so neither may go while
    // the worker still runs.
    deviceRequestsClose(device, handler);
    busClose(handler->handle);
    device->privateData = nullptr;
    device->state.store(deviceClosed);
    delete handler;
    return OK;
}

status i2cIOAsync(device_t* device, deviceCommand command, uint32_t registerID, uint32_t accessPriority,
                  uint32_t count, void* data, uintptr_t context, deviceListener_t listener)
{
    if (device == nullptr || !deviceEnter(device))
        return noEntity;
    i2cRequest_t* request = nullptr;
    status result = submit(device, command, registerID, accessPriority, count, data, context, listener, false,
                           &request);
    deviceLeave(device);
    return result;
}

status i2cIOSync(device_t* device, deviceCommand command, uint32_t registerID, uint32_t accessPriority,
                 uint32_t count, void* data)
{
    if (device == nullptr || !deviceEnter(device))
        return noEntity;
    i2cRequest_t* request = nullptr;
    status result = submit(device, command, registerID, accessPriority, count, data, 0, nullptr, true, &request);
    // The request pointer is used only when queueing succeeded. Waiting before deviceLeave keeps
    // this caller counted as inside the device while it still needs the handler.
    if (result == OK)
        result = deviceRequestWait(handlerOf(device), request);
    deviceLeave(device);
    return result;
}

uint32_t getMaxPendingI2cIOAsync(device_t* device)
{
    i2c_t* handler = handlerOf(device);
    return handler != nullptr ? deviceRequestsMaxPending(handler, false) : 0;
}
