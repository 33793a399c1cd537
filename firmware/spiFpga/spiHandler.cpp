#include "spiHandler.h"

#include "deviceManager/deviceWorker.h"
#include "qrdRoot.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <unistd.h>

namespace {

spiHandler_t* handlerOf(device_t* device)
{
    return static_cast<spiHandler_t*>(device->privateData);
}

void push(spiQueue& queue, spiRequest_t* request)
{
    request->next = nullptr;
    if (queue.tail != nullptr)
        queue.tail->next = request;
    else
        queue.head = request;
    queue.tail = request;
}

spiRequest_t* pop(spiQueue& queue)
{
    spiRequest_t* request = queue.head;
    if (request != nullptr) {
        queue.head = request->next;
        if (queue.head == nullptr)
            queue.tail = nullptr;
    }
    return request;
}

spiRequest_t* takeRequest(spiHandler_t* handler, bool sync)
{
    std::lock_guard<std::mutex> lock(handler->freeQueueMutex);
    if (handler->freeQueue.empty())
        return nullptr;
    spiRequest_t* request = handler->freeQueue.back();
    handler->freeQueue.pop_back();
    uint32_t pending = handler->poolSize - static_cast<uint32_t>(handler->freeQueue.size());
    uint32_t& maxPending = sync ? handler->maxPendingIOSync : handler->maxPendingIOAsync;
    if (pending > maxPending)
        maxPending = pending;
    (sync ? handler->syncReqReceivedCount : handler->asyncReqReceivedCount)++;
    return request;
}

void returnRequest(spiHandler_t* handler, spiRequest_t* request)
{
    std::lock_guard<std::mutex> lock(handler->freeQueueMutex);
    handler->freeQueue.push_back(request);
}

// A synchronous request goes back to the pool when its waiter has read the
// outcome; an asynchronous one after its listener has run.
void completeSpiRequest(device_t* device, spiHandler_t* handler, spiRequest_t* request, status result)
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
    if (request->listener != nullptr)
        request->listener(device, request->context, result);
    std::lock_guard<std::mutex> lock(handler->freeQueueMutex);
    handler->asyncReqProcessedCount++;
    handler->freeQueue.push_back(request);
}

status transfer(spiHandler_t* handler, const spiTransfer_t& transfer)
{
    spi_ioc_transfer parts[2];
    memset(parts, 0, sizeof parts);
    parts[0].tx_buf = reinterpret_cast<uintptr_t>(transfer.header);
    parts[0].len = transfer.headerLength;
    parts[1].len = transfer.dataLength;
    uintptr_t data = reinterpret_cast<uintptr_t>(transfer.data);
    if (transfer.direction == spiDirRead || transfer.direction == spiDirDuplex)
        parts[1].rx_buf = data;
    if (transfer.direction == spiDirWrite || transfer.direction == spiDirDuplex)
        parts[1].tx_buf = data;
    if (busSpiMessage(handler->spiDev->fd, parts, 2) < 0) {
        perror("SPI_IOC_MESSAGE");
        return seeErrno;
    }
    return OK;
}

void* spiHandlerWorker(void* argument)
{
    device_t* device = static_cast<device_t*>(argument);
    spiHandler_t* handler = handlerOf(device);
    deviceWorkerPriority(device, "spi");
    for (;;) {
        spiRequest_t* request = nullptr;
        {
            std::unique_lock<std::mutex> lock(handler->queueMutex);
            handler->queueNotEmpty.wait(lock, [handler] {
                if (handler->closing)
                    return true;
                for (int queue = handler->queueCount - 1; queue >= 0; queue--)
                    if (handler->requestQueues[queue].head != nullptr)
                        return true;
                return false;
            });
            if (handler->closing)
                break;
            for (int queue = handler->queueCount - 1; queue >= 0 && request == nullptr; queue--)
                request = pop(handler->requestQueues[queue]);
        }
        if (request != nullptr)
            completeSpiRequest(device, handler, request, transfer(handler, request->transfer));
    }
    // Closing: every request still queued fails, highest queue first.
    for (int queue = handler->queueCount - 1; queue >= 0; queue--) {
        spiRequest_t* request;
        while ((request = pop(handler->requestQueues[queue])) != nullptr)
            completeSpiRequest(device, handler, request, seeErrno);
    }
    return nullptr;
}

status submit(device_t* device, deviceCommand command, uint32_t accessPriority, const spiTransfer_t* transfer,
              uintptr_t context, deviceListener_t listener, bool sync, spiRequest_t** queued)
{
    if (accessPriority > SPI_MAX_PRIORITY || transfer == nullptr)
        return invalidParam;
    spiHandler_t* handler = handlerOf(device);
    spiRequest_t* request = takeRequest(handler, sync);
    if (request == nullptr) {
        if (listener != nullptr)
            listener(device, context, noResources);
        return noResources;
    }
    request->command = command;
    request->transfer = *transfer;
    request->context = context;
    request->sync = sync;
    request->bypassHandle = device->handleBypass;
    request->bypassPolarity = device->bypassPolarity;
    request->listener = listener;
    uint32_t queue = accessPriority < handler->queueCount ? accessPriority : handler->queueCount - 1u;
    {
        std::lock_guard<std::mutex> lock(handler->queueMutex);
        if (handler->closing) {
            returnRequest(handler, request);
            return noEntity;
        }
        push(handler->requestQueues[queue], request);
        handler->queueNotEmpty.notify_one();
    }
    *queued = request;
    return OK;
}

// Opens the device's bypass line and drives it inactive: one byte, 1 for an
// active-low line, 0 for an active-high one.
status openBypass(device_t* device)
{
    device->handleBypass = 0;
    if (device->bypassOsResource == nullptr)
        return OK;
    int fd = open(qrdPath(device->bypassOsResource).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return noResources;
    uint8_t inactive = device->bypassPolarity == BYPASS_ACTIVE_LOW ? 1 : 0;
    if (write(fd, &inactive, 1) != 1)
        printf("spi %s: cannot drive the bypass line %s inactive\n", device->name, device->bypassOsResource);
    device->handleBypass = fd;
    return OK;
}

void releaseHandler(device_t* device, spiHandler_t* handler)
{
    for (spiRequest_t& request : handler->requestPool)
        sem_destroy(&request.done);
    if (device->handleBypass > 0) {
        close(device->handleBypass);
        device->handleBypass = 0;
    }
    delete handler;
    device->privateData = nullptr;
}

} // namespace

status createSpiHandler(device_t* device)
{
    device->logger = "";
    spiHandler_t* handler = handlerOf(device);
    if (handler == nullptr) {
        handler = new (std::nothrow) spiHandler_t;
        if (handler == nullptr)
            return noResources;
        device->privateData = handler;
    }
    if (handler->queueCount < 1 || handler->queueCount > SPI_DEFAULT_QUEUE_COUNT)
        handler->queueCount = SPI_DEFAULT_QUEUE_COUNT;
    if (handler->poolSize < 1 || handler->poolSize > SPI_DEFAULT_POOL_SIZE)
        handler->poolSize = SPI_DEFAULT_POOL_SIZE;
    if (openBypass(device) != OK) {
        delete handler;
        device->privateData = nullptr;
        return noResources;
    }
    handler->requestPool.assign(handler->poolSize, spiRequest_t{});
    handler->freeQueue.clear();
    for (spiRequest_t& request : handler->requestPool) {
        sem_init(&request.done, 0, 0);
        handler->freeQueue.push_back(&request);
    }
    status opened = spiOpen(device->osResource, &handler->spiDev);
    if (opened != OK) {
        printf("spi %s: cannot open %s: %s\n", device->name, device->osResource, strerror(errno));
        releaseHandler(device, handler);
        return opened;
    }
    if (!deviceWorkerStart(&handler->thread, spiHandlerWorker, device)) {
        spiClose(handler->spiDev);
        releaseHandler(device, handler);
        return unknownError;
    }
    handler->workerStarted = true;
    return OK;
}

status createSizedSpiHandler(device_t* device, uint32_t poolSize, uint8_t queueCount)
{
    if (device->privateData == nullptr) {
        spiHandler_t* handler = new (std::nothrow) spiHandler_t;
        if (handler == nullptr)
            return noResources;
        handler->poolSize = poolSize;
        handler->queueCount = queueCount;
        device->privateData = handler;
    }
    return createSpiHandler(device);
}

status deleteSpiHandler(device_t* device)
{
    spiHandler_t* handler = handlerOf(device);
    if (handler == nullptr)
        return OK;
    device->state.store(deviceClosing);
    {
        std::lock_guard<std::mutex> lock(handler->queueMutex);
        handler->closing = true;
        handler->queueNotEmpty.notify_all();
    }
    if (handler->workerStarted)
        pthread_join(handler->thread, nullptr);
    deviceWaitUnused(device);
    spiClose(handler->spiDev);
    releaseHandler(device, handler);
    device->state.store(deviceClosed);
    return OK;
}

status createChildSpiHandler(device_t* device)
{
    if (device->parent == nullptr || device->parent->privateData == nullptr)
        return noEntity;
    device->privateData = device->parent->privateData;
    device->logger = "";
    return openBypass(device);
}

status closeChildSpiDevice(device_t* device)
{
    device->state.store(deviceClosing);
    deviceWaitUnused(device);
    if (device->handleBypass > 0)
        close(device->handleBypass);
    device->handleBypass = 0;
    device->privateData = nullptr;
    return OK;
}

status spiIOAsync(device_t* device, deviceCommand command, uint32_t accessPriority, const spiTransfer_t* transfer,
                  uintptr_t context, deviceListener_t listener)
{
    if (device == nullptr || !deviceEnter(device))
        return noEntity;
    spiRequest_t* request = nullptr;
    status result = submit(device, command, accessPriority, transfer, context, listener, false, &request);
    deviceLeave(device);
    return result;
}

status spiIOSync(device_t* device, deviceCommand command, uint32_t accessPriority, const spiTransfer_t* transfer)
{
    if (device == nullptr || !deviceEnter(device))
        return noEntity;
    spiRequest_t* request = nullptr;
    status result = submit(device, command, accessPriority, transfer, 0, nullptr, true, &request);
    if (result == OK) {
        while (sem_wait(&request->done) != 0 && errno == EINTR) {
        }
        result = request->result;
        returnRequest(handlerOf(device), request);
    }
    deviceLeave(device);
    return result;
}

uint32_t getMaxPendingSpiIOAsync(device_t* device)
{
    spiHandler_t* handler = handlerOf(device);
    if (handler == nullptr)
        return 0;
    std::lock_guard<std::mutex> lock(handler->freeQueueMutex);
    return handler->maxPendingIOAsync;
}

uint32_t getMaxPendingSpiIOSync(device_t* device)
{
    spiHandler_t* handler = handlerOf(device);
    if (handler == nullptr)
        return 0;
    std::lock_guard<std::mutex> lock(handler->freeQueueMutex);
    return handler->maxPendingIOSync;
}
