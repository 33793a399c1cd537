#include "fpgaHandler.h"

#include "rynSpiProtocol.h"
#include "common/service.h"
#include "common/threadStart.h"
#include "deviceManager/deviceWorker.h"
#include "qrdRoot.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <semaphore.h>
#include <unistd.h>

typedef struct fpgaRequest {
    deviceCommand command;
    rynRegisterID_t registerID;
    rynRegisterCount_t count;
    uint16_t* data;
    uintptr_t context;
    bool sync;
    int bypassHandler;                  // chip-select descriptor, 0 when none
    bypassPolarityEnum bypassPolarity;
    deviceListener_t listener;
    device_t* device;                   // the device that queued it
    status result;                      // a waiting caller's outcome
    sem_t requestSyncSem;               // posted when a waiting caller's request completed
} fpgaRequest;

typedef enum fpgaState {
    fpgaClosed = 0,
    fpgaOpened = 1,
    fpgaClosing = 2,
} fpgaState;

// The device's private context (device->privateData); a shared device
// points at its parent's.
typedef struct fpga {
    spiRef_t ref = nullptr;
    pthread_t pthread{};
    bool workerStarted = false;
    std::array<std::deque<fpgaRequest*>, MUTILPLE_PRIORITY_QUEUE_QTY> requestQueue;
    std::mutex queueMutex;
    std::condition_variable queueNotEmpty;
    fpgaState state = fpgaClosed;       // under queueMutex; fpgaClosing: the worker ends
    std::array<fpgaRequest, MAX_FPGA_REQUESTS> requestPool{};
    uint32_t semaphores = 0;            // requests whose semaphore was made
    std::deque<fpgaRequest*> freeQueue; // taken from the tail, returned at the head
    std::mutex freeQueueMutex;
    // Under freeQueueMutex.
    uint32_t maxPendingFpgaIOAsync = 0, asyncReqReceivedCount = 0, asyncReqProcessedCount = 0;
    uint32_t maxPendingFpgaIOSync = 0, syncReqReceivedCount = 0, syncReqProcessedCount = 0;
} fpga;

namespace {

fpga* contextOf(device_t* device)
{
    return static_cast<fpga*>(device->privateData);
}

// Opens the device's chip-select line and writes its inactive level (the
// inverse of the polarity): the descriptor, 0 when the device has none, -1
// when it cannot be opened.
int openBypass(device_t* device)
{
    if (device->bypassOsResource == nullptr)
        return 0;
    int fd = open(qrdPath(device->bypassOsResource).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        printf("fpga %s: cannot open its chip-select line %s (%s)\n", device->name, device->bypassOsResource,
               strerror(errno));
        return -1;
    }
    uint8_t inactive = device->bypassPolarity == BYPASS_ACTIVE_HIGH ? 0 : 1;
    if (write(fd, &inactive, 1) != 1)
        perror("chip select write");
    return fd;
}

void closeBypass(device_t* device)
{
    if (device->handleBypass > 0)
        close(device->handleBypass);
    device->handleBypass = 0;
}

void releaseRequest(fpga* context, fpgaRequest* request)
{
    std::lock_guard<std::mutex> lock(context->freeQueueMutex);
    context->freeQueue.push_front(request);
}

// The listener first, then: a waiting caller is woken (it returns the
// request to the pool itself, after reading the status), an asynchronous
// request goes back to the pool.
void completeRequest(fpga* context, fpgaRequest* request, status result)
{
    if (request->listener != nullptr)
        request->listener(request->device, request->context, result);
    if (request->sync) {
        {
            std::lock_guard<std::mutex> lock(context->freeQueueMutex);
            context->syncReqProcessedCount++;
        }
        request->result = result;
        sem_post(&request->requestSyncSem);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(context->freeQueueMutex);
        context->asyncReqProcessedCount++;
    }
    releaseRequest(context, request);
}

void* fpgaHandler(void* argument)
{
    device_t* device = static_cast<device_t*>(argument);
    fpga* context = contextOf(device);
    deviceWorkerPriority(device, "fpga");
    for (;;) {
        srvcSetRunner(FPGA_RUNNER_ID);
        fpgaRequest* request = nullptr;
        std::deque<fpgaRequest*> left;
        bool closing;
        {
            std::unique_lock<std::mutex> lock(context->queueMutex);
            auto empty = [context] {
                for (const auto& queue : context->requestQueue)
                    if (!queue.empty())
                        return false;
                return true;
            };
            if (empty() && context->state != fpgaClosing)
                context->queueNotEmpty.wait(lock);
            closing = context->state == fpgaClosing;
            for (int q = PRIORITY_QUEUE_HIGH_IDX; q >= PRIORITY_QUEUE_LOW_IDX; q--) {
                std::deque<fpgaRequest*>& queue = context->requestQueue[q];
                if (closing) {
                    left.insert(left.end(), queue.begin(), queue.end());
                    queue.clear();
                } else if (request == nullptr && !queue.empty()) {
                    request = queue.front();
                    queue.pop_front();
                }
            }
        }
        if (closing) {
            for (fpgaRequest* pending : left)
                completeRequest(context, pending, seeErrno);
            return nullptr;
        }
        if (request == nullptr)
            continue;
        status result = rynSpiIO(context->ref, request->data, request->registerID, request->count, request->command,
                                 request->bypassHandler, request->bypassPolarity);
        completeRequest(context, request, result);
    }
}

// Takes a free request and queues it. Null (the listener called with
// noResources) when the pool is exhausted.
status queueRequest(device_t* device, deviceCommand command, uint32_t registerID, uint32_t accessPriority,
                    uint32_t count, void* data, uintptr_t context, deviceListener_t listener, bool sync,
                    fpgaRequest** taken)
{
    fpga* handler = contextOf(device);
    *taken = nullptr;
    bool read = command == deviceRead || command == deviceReadRepeat || command == deviceReadShort;
    bool write = command == deviceWrite || command == deviceWriteRepeat;
    if (accessPriority >= MUTILPLE_PRIORITY_QUEUE_QTY || static_cast<uint32_t>(command) >= DEVICE_COMMAND_COUNT ||
        (read && count > RYN_SPI_MAX_READ_REGISTERS) || (write && count > RYN_SPI_MAX_WRITE_REGISTERS))
        return invalidParam;
    fpgaRequest* request = nullptr;
    {
        std::lock_guard<std::mutex> lock(handler->freeQueueMutex);
        if (!handler->freeQueue.empty()) {
            request = handler->freeQueue.back();
            handler->freeQueue.pop_back();
            uint32_t inUse = MAX_FPGA_REQUESTS - static_cast<uint32_t>(handler->freeQueue.size());
            uint32_t& highWater = sync ? handler->maxPendingFpgaIOSync : handler->maxPendingFpgaIOAsync;
            if (inUse > highWater)
                highWater = inUse;
            (sync ? handler->syncReqReceivedCount : handler->asyncReqReceivedCount)++;
        }
    }
    if (request == nullptr) {
        if (listener != nullptr)
            listener(device, context, noResources);
        return noResources;
    }
    request->command = command;
    request->registerID = registerID;
    request->count = count;
    request->data = static_cast<uint16_t*>(data);
    request->listener = listener;
    request->context = context;
    request->sync = sync;
    request->bypassHandler = device->handleBypass;
    request->bypassPolarity = device->bypassPolarity;
    request->device = device;
    request->result = OK;
    {
        std::lock_guard<std::mutex> lock(handler->queueMutex);
        if (handler->state != fpgaClosing) {
            handler->requestQueue[accessPriority].push_back(request);
            handler->queueNotEmpty.notify_one();
            *taken = request;
        }
    }
    if (*taken == nullptr) {
        releaseRequest(handler, request);
        return noEntity;
    }
    return OK;
}

} // namespace

status createFpgaHandler(device_t* device)
{
    fpga* context = contextOf(device);
    if (context == nullptr) {
        context = new (std::nothrow) fpga();
        if (context == nullptr)
            return noResources;
    }
    device->privateData = context;
    auto fail = [device, context](status result) {
        for (uint32_t i = 0; i < context->semaphores; i++)
            sem_destroy(&context->requestPool[i].requestSyncSem);
        closeBypass(device);
        delete context;
        device->privateData = nullptr;
        return result;
    };
    int bypass = openBypass(device);
    if (bypass < 0)
        return fail(noResources);
    device->handleBypass = bypass;
    for (fpgaRequest& request : context->requestPool) {
        if (sem_init(&request.requestSyncSem, 0, 0) != 0)
            return fail(noResources);
        context->semaphores++;
        context->freeQueue.push_back(&request);
    }
    status opened = rynSpiOpen(device->osResource, &context->ref);
    if (opened != OK)
        return fail(opened);
    context->state = fpgaOpened;
    if (threadStart(&context->pthread, FPGA_WORKER_STACK_SIZE, threadJoinable, fpgaHandler, device) != 0) {
        rynSpiClose(context->ref);
        return fail(unknownError);
    }
    context->workerStarted = true;
    return OK;
}

status createBypassFpgaHandler(device_t* device)
{
    if (device->parent == nullptr || device->parent->privateData == nullptr)
        return noEntity;
    device->privateData = device->parent->privateData;
    int bypass = openBypass(device);
    if (bypass < 0)
        return noResources;
    device->handleBypass = bypass;
    return OK;
}

status fpgaIOAsync(device_t* device, deviceCommand command, uint32_t registerID, uint32_t accessPriority,
                   uint32_t count, void* data, uintptr_t context, deviceListener_t listener)
{
    if (!deviceEnter(device))
        return noEntity;
    fpgaRequest* request;
    status result =
        queueRequest(device, command, registerID, accessPriority, count, data, context, listener, false, &request);
    deviceLeave(device);
    return result;
}

status fpgaIOSync(device_t* device, deviceCommand command, uint32_t registerID, uint32_t accessPriority,
                  uint32_t count, void* data)
{
    if (!deviceEnter(device))
        return noEntity;
    fpgaRequest* request;
    status result = queueRequest(device, command, registerID, accessPriority, count, data, 0, nullptr, true, &request);
    if (result == OK) {
        while (sem_wait(&request->requestSyncSem) != 0 && errno == EINTR) {
        }
        result = request->result;
        releaseRequest(contextOf(device), request);
    }
    deviceLeave(device);
    return result;
}

uint32_t getMaxPendingFpgaIOAsync(device_t* device)
{
    fpga* context = contextOf(device);
    if (context == nullptr)
        return 0;
    std::lock_guard<std::mutex> lock(context->freeQueueMutex);
    return context->maxPendingFpgaIOAsync;
}

uint32_t getMaxPendingFpgaIOSync(device_t* device)
{
    fpga* context = contextOf(device);
    if (context == nullptr)
        return 0;
    std::lock_guard<std::mutex> lock(context->freeQueueMutex);
    return context->maxPendingFpgaIOSync;
}

status deleteFpgaHandler(device_t* device)
{
    fpga* context = contextOf(device);
    if (context == nullptr)
        return OK;
    device->state.store(deviceClosing);
    {
        std::lock_guard<std::mutex> lock(context->queueMutex);
        context->state = fpgaClosing;
        context->queueNotEmpty.notify_all();
    }
    if (context->workerStarted)
        pthread_join(context->pthread, nullptr);
    deviceWaitUnused(device);
    rynSpiClose(context->ref);
    closeBypass(device);
    for (uint32_t i = 0; i < context->semaphores; i++)
        sem_destroy(&context->requestPool[i].requestSyncSem);
    delete context;
    device->privateData = nullptr;
    device->state.store(deviceClosed);
    return OK;
}

status deleteBypassFpgaHandler(device_t* device)
{
    device->state.store(deviceClosing);
    deviceWaitUnused(device);
    closeBypass(device);
    device->privateData = nullptr;
    return OK;
}
