#include "i2cHandler.h"

#include "deviceManager/busTransfer.h"
#include "deviceManager/deviceWorker.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <semaphore.h>

#define I2C_RUNNER_ID 3

typedef enum i2cState {
    i2cClosed = 0,
    i2cOpened = 1,
    i2cClosing = 2,
} i2cState;

typedef struct i2cRequest {
    deviceCommand command;
    uint8_t registerID;  // low byte of the caller's registerID
    uint8_t devAddr;     // 7-bit slave address (bits 8-15)
    uint16_t count;      // data bytes
    uint8_t* data;       // the caller's buffer
    uintptr_t context;
    bool sync;
    deviceListener_t listener;
    status result;       // a synchronous request's outcome, read by its waiter
    sem_t done;          // posted when a synchronous request has completed
    struct i2cRequest* next;
} i2cRequest_t;

// A FIFO of requests linked through `next`.
struct i2cQueue {
    i2cRequest_t* head = nullptr;
    i2cRequest_t* tail = nullptr;

    void push(i2cRequest_t* request)
    {
        request->next = nullptr;
        if (tail != nullptr)
            tail->next = request;
        else
            head = request;
        tail = request;
    }
    i2cRequest_t* pop()
    {
        i2cRequest_t* request = head;
        if (request != nullptr) {
            head = request->next;
            if (head == nullptr)
                tail = nullptr;
        }
        return request;
    }
};

typedef struct i2c {
    pthread_t pthread;
    bool workerStarted = false;
    i2cQueue requestQueue[MUTILPLE_PRIORITY_QUEUE_QTY];
    std::mutex queueMutex;
    std::condition_variable queueNotEmpty;
    i2cState state = i2cClosed;  // under queueMutex; i2cClosing: no request is taken any more
    i2cRequest_t requestPool[I2C_REQUEST_POOL_SIZE];
    i2cRequest_t* freeQueue[I2C_REQUEST_POOL_SIZE];  // stack: the most recently returned on top
    int freeCount = 0;
    std::mutex freeQueueMutex;
    busHandle_t* handle = nullptr;
    uint8_t writeBuffer[I2C_MAX_WRITE_COUNT + 1];  // register byte, then the data
    uint32_t maxPendingIOAsync = 0, asyncReqReceivedCount = 0, asyncReqProcessedCount = 0;
    uint32_t maxPendingIOSync = 0, syncReqReceivedCount = 0, syncReqProcessedCount = 0;
} i2c_t;

namespace {

i2c_t* handlerOf(device_t* device)
{
    return static_cast<i2c_t*>(device->privateData);
}

// A free request, or null; counts the statistics of its kind.
i2cRequest_t* takeRequest(i2c_t* handler, bool sync)
{
    std::lock_guard<std::mutex> lock(handler->freeQueueMutex);
    if (handler->freeCount == 0)
        return nullptr;
    i2cRequest_t* request = handler->freeQueue[--handler->freeCount];
    uint32_t pending = static_cast<uint32_t>(I2C_REQUEST_POOL_SIZE - handler->freeCount);
    uint32_t& maxPending = sync ? handler->maxPendingIOSync : handler->maxPendingIOAsync;
    if (pending > maxPending)
        maxPending = pending;
    (sync ? handler->syncReqReceivedCount : handler->asyncReqReceivedCount)++;
    return request;
}

void returnRequest(i2c_t* handler, i2cRequest_t* request)
{
    std::lock_guard<std::mutex> lock(handler->freeQueueMutex);
    handler->freeQueue[handler->freeCount++] = request;
}

// A synchronous request goes back to the pool when its waiter has read the
// outcome; an asynchronous one before its listener runs.
void completeRequest(device_t* device, i2c_t* handler, i2cRequest_t* request, status result)
{
    if (request->sync) {
        request->result = result;
        {
            std::lock_guard<std::mutex> lock(handler->freeQueueMutex);
            handler->syncReqProcessedCount++;
        }
        sem_post(&request->done);
        return;
    }
    deviceListener_t listener = request->listener;
    uintptr_t context = request->context;
    returnRequest(handler, request);
    if (listener != nullptr)
        listener(device, context, result);
    std::lock_guard<std::mutex> lock(handler->freeQueueMutex);
    handler->asyncReqProcessedCount++;
}

status perform(i2c_t* handler, i2cRequest_t* request)
{
    switch (request->command) {
    case deviceRead:
    case deviceReadDirect:
    case deviceWrite:
    case deviceWriteDirect:
        break;
    default:
        return invalidParam;
    }
    if (busI2cSlave(handler->handle, request->devAddr) != 0)
        return seeErrno;
    switch (request->command) {
    case deviceRead: {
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
        ssize_t length = request->count + 1;
        return busWrite(handler->handle, handler->writeBuffer, static_cast<size_t>(length)) == length ? OK
                                                                                                       : seeErrno;
    }
    default: {
        ssize_t length = request->count;
        return busWrite(handler->handle, request->data, static_cast<size_t>(length)) == length ? OK : seeErrno;
    }
    }
}

void* i2cHandlerWorker(void* argument)
{
    device_t* device = static_cast<device_t*>(argument);
    i2c_t* handler = handlerOf(device);
    deviceWorkerPriority(device, "i2c");
    for (;;) {
        i2cRequest_t* request = nullptr;
        {
            std::unique_lock<std::mutex> lock(handler->queueMutex);
            handler->queueNotEmpty.wait(lock, [handler] {
                if (handler->state == i2cClosing)
                    return true;
                for (const i2cQueue& queue : handler->requestQueue)
                    if (queue.head != nullptr)
                        return true;
                return false;
            });
            srvcSetRunner(I2C_RUNNER_ID);
            if (handler->state == i2cClosing)
                break;
            for (int queue = MUTILPLE_PRIORITY_QUEUE_QTY - 1; queue >= 0 && request == nullptr; queue--)
                request = handler->requestQueue[queue].pop();
        }
        if (request == nullptr)
            continue;
        completeRequest(device, handler, request, perform(handler, request));
    }
    // Closing: every request still queued fails, highest queue first. No
    // request is queued any more (state is i2cClosing under the queue mutex).
    for (int queue = MUTILPLE_PRIORITY_QUEUE_QTY - 1; queue >= 0; queue--) {
        i2cRequest_t* request;
        while ((request = handler->requestQueue[queue].pop()) != nullptr)
            completeRequest(device, handler, request, seeErrno);
    }
    return nullptr;
}

// Checks and queues one request; the status of the submission.
status submit(device_t* device, deviceCommand command, uint32_t registerID, uint32_t accessPriority, uint32_t count,
              void* data, uintptr_t context, deviceListener_t listener, bool sync, i2cRequest_t** queued)
{
    if (accessPriority >= MUTILPLE_PRIORITY_QUEUE_QTY)
        return invalidParam;
    if ((DEVICE_COMMAND_IS_WRITE(command) && count > I2C_MAX_WRITE_COUNT) || count > I2C_MAX_READ_COUNT)
        return invalidParam;
    i2c_t* handler = handlerOf(device);
    i2cRequest_t* request = takeRequest(handler, sync);
    if (request == nullptr) {
        if (listener != nullptr)
            listener(device, context, noResources);
        return noResources;
    }
    request->command = command;
    request->registerID = static_cast<uint8_t>(registerID);
    request->devAddr = static_cast<uint8_t>(registerID >> 8);
    request->count = static_cast<uint16_t>(count);
    request->data = static_cast<uint8_t*>(data);
    request->context = context;
    request->sync = sync;
    request->listener = listener;
    {
        std::lock_guard<std::mutex> lock(handler->queueMutex);
        if (handler->state != i2cOpened) {
            returnRequest(handler, request);
            return noEntity;
        }
        handler->requestQueue[accessPriority].push(request);
        handler->queueNotEmpty.notify_one();
    }
    *queued = request;
    return OK;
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
    handler->freeCount = 0;
    for (i2cRequest_t& request : handler->requestPool) {
        memset(&request, 0, offsetof(i2cRequest_t, done));
        sem_init(&request.done, 0, 0);
        handler->freeQueue[handler->freeCount++] = &request;
    }
    handler->handle = busOpen(device->osResource);
    if (handler->handle == nullptr) {
        printf("i2c %s: cannot open %s: %s\n", device->name, device->osResource, strerror(errno));
        for (i2cRequest_t& request : handler->requestPool)
            sem_destroy(&request.done);
        delete handler;
        device->privateData = nullptr;
        return noResources;
    }
    handler->state = i2cOpened;
    device->privateData = handler;
    if (!deviceWorkerStart(&handler->pthread, i2cHandlerWorker, device)) {
        busClose(handler->handle);
        for (i2cRequest_t& request : handler->requestPool)
            sem_destroy(&request.done);
        delete handler;
        device->privateData = nullptr;
        return unknownError;
    }
    handler->workerStarted = true;
    return OK;
}

status deleteI2cHandler(device_t* device)
{
    i2c_t* handler = handlerOf(device);
    if (handler == nullptr)
        return OK;
    device->state.store(deviceClosing);
    {
        std::lock_guard<std::mutex> lock(handler->queueMutex);
        handler->state = i2cClosing;
        handler->queueNotEmpty.notify_all();
    }
    if (handler->workerStarted)
        pthread_join(handler->pthread, nullptr);
    deviceWaitUnused(device);
    busClose(handler->handle);
    for (i2cRequest_t& request : handler->requestPool)
        sem_destroy(&request.done);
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
    if (result == OK) {
        while (sem_wait(&request->done) != 0 && errno == EINTR) {
        }
        result = request->result;
        returnRequest(handlerOf(device), request);
    }
    deviceLeave(device);
    return result;
}

uint32_t getMaxPendingI2cIOAsync(device_t* device)
{
    i2c_t* handler = handlerOf(device);
    if (handler == nullptr)
        return 0;
    std::lock_guard<std::mutex> lock(handler->freeQueueMutex);
    return handler->maxPendingIOAsync;
}
