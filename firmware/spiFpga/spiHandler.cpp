/*
 * Runs SPI transfers through a per-device pool of requests, priority queues and a worker.
 * Submitting takes a request from the pool, copies the transfer into it and queues it; the worker
 * later calls perform, which issues both parts as one message. Synchronous and asynchronous calls
 * share that path and differ in who learns the result: the waiting caller or a listener. Opening
 * builds the handler in steps that are undone on failure, and closing stops the requests before
 * the file and the handler go away.
 */
#include "spiHandler.h"

#include "qrdRoot.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <unistd.h>

namespace {

// Null while the device has no handler; submit uses the result unchecked, so its callers enter the
// device first.
spiHandler_t* handlerOf(device_t* device)
{
    return static_cast<spiHandler_t*>(device->privateData);
}

status perform(device_t* device, deviceRequest_t* queued)
{
    spiHandler_t* handler = handlerOf(device);
    const spiTransfer_t& transfer = static_cast<spiRequest_t*>(queued)->transfer;
    spi_ioc_transfer parts[2];
    // A null tx_buf or rx_buf tells spidev that the part has no data in that direction, so the
    // cleared fields matter. The zeros also leave speed and word size at the device's settings.
    memset(parts, 0, sizeof parts);
    parts[0].tx_buf = reinterpret_cast<uintptr_t>(transfer.header);
    parts[0].len = transfer.headerLength;
    parts[1].len = transfer.dataLength;
    uintptr_t data = reinterpret_cast<uintptr_t>(transfer.data);
    // A duplex transfer passes both tests, so the received bytes overwrite the sent ones in the
    // same buffer.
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

// A request stays out of the pool until its listener has run.
const deviceRequestOps_t spiOps = {"spi", -1, deviceReleaseAfterListener, perform};

status submit(device_t* device, deviceCommand command, uint32_t accessPriority, const spiTransfer_t* transfer,
              uintptr_t context, deviceListener_t listener, bool sync, spiRequest_t** queued)
{
    // Checked before a request is taken, so this refusal uses no pool entry and calls no listener.
    // spiAccessAsync relies on that to know it must release the access itself.
    if (accessPriority > SPI_MAX_PRIORITY || transfer == nullptr)
        return invalidParam;
    spiHandler_t* handler = handlerOf(device);
    spiRequest_t* request = static_cast<spiRequest_t*>(deviceRequestTake(device, handler, sync, context, listener));
    if (request == nullptr)
        return noResources;
    request->command = command;
    // Copies the pointers, not the bytes: the header and data buffers must stay valid until the
    // request completes.
    request->transfer = *transfer;
    request->bypassHandle = device->handleBypass;
    request->bypassPolarity = device->bypassPolarity;
    *queued = request;
    // With two queues, priorities 0, 1 and 2 go to queues 0, 1 and 1; with one queue they all go
    // to queue 0.
    uint32_t queue = accessPriority < handler->queueCount ? accessPriority : handler->queueCount - 1u;
    return deviceRequestQueue(handler, request, queue);
}

// Opens the device's bypass line and drives it inactive: one byte, 1 for an
// active-low line, 0 for an active-high one.
status openBypass(device_t* device)
{
    // 0 stands for no open line; the closing code tests for a handle above 0.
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

// Does not close the spidev file: once that is open, the caller must close it first, since the
// reference to it is in the handler deleted here.
void releaseHandler(device_t* device, spiHandler_t* handler)
{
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
    // A record already present is kept, because it carries the sizes chosen by the device's open.
    if (handler == nullptr) {
        handler = new (std::nothrow) spiHandler_t;
        if (handler == nullptr)
            return noResources;
        device->privateData = handler;
    }
    // Out-of-range sizes take the default instead of the nearest limit: a pool size of 0 becomes
    // 50, not 1.
    if (handler->queueCount < 1 || handler->queueCount > SPI_DEFAULT_QUEUE_COUNT)
        handler->queueCount = SPI_DEFAULT_QUEUE_COUNT;
    if (handler->poolSize < 1 || handler->poolSize > SPI_DEFAULT_POOL_SIZE)
        handler->poolSize = SPI_DEFAULT_POOL_SIZE;
    // openBypass leaves no handle behind when it fails, so only the record has to go.
    if (openBypass(device) != OK) {
        delete handler;
        device->privateData = nullptr;
        return noResources;
    }
    deviceRequestsInit(handler, &spiOps);
    status opened = spiOpen(device->osResource, &handler->spiDev);
    if (opened != OK) {
        releaseHandler(device, handler);
        return opened;
    }
    // The worker starts last, because perform needs the spidev file already open.
    if (!deviceRequestsStart(device, handler)) {
        spiClose(handler->spiDev);
        releaseHandler(device, handler);
        return unknownError;
    }
    return OK;
}

status createSizedSpiHandler(device_t* device, uint32_t poolSize, uint8_t queueCount)
{
    // The sizes apply only to a fresh record; one that is already there keeps its own.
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
    // The requests are closed first because the worker uses the file and the handler until it
    // ends.
    deviceRequestsClose(device, handler);
    spiClose(handler->spiDev);
    releaseHandler(device, handler);
    device->state.store(deviceClosed);
    return OK;
}

status createChildSpiHandler(device_t* device)
{
    if (device->parent == nullptr || device->parent->privateData == nullptr)
        return noEntity;
    // The record stays the parent's property: closeChildSpiDevice drops this pointer without
    // deleting it. Only the bypass line is the child's own.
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
    // The device is left as soon as the request is queued, not when it completes.
    deviceLeave(device);
    return result;
}

status spiIOSync(device_t* device, deviceCommand command, uint32_t accessPriority, const spiTransfer_t* transfer)
{
    if (device == nullptr || !deviceEnter(device))
        return noEntity;
    spiRequest_t* request = nullptr;
    status result = submit(device, command, accessPriority, transfer, 0, nullptr, true, &request);
    // Waits only for a request that was queued; after a refusal `request` is not usable. The
    // device is left after the wait, because the wait still uses the handler.
    if (result == OK)
        result = deviceRequestWait(handlerOf(device), request);
    deviceLeave(device);
    return result;
}

uint32_t getMaxPendingSpiIOAsync(device_t* device)
{
    spiHandler_t* handler = handlerOf(device);
    return handler != nullptr ? deviceRequestsMaxPending(handler, false) : 0;
}

uint32_t getMaxPendingSpiIOSync(device_t* device)
{
    spiHandler_t* handler = handlerOf(device);
    return handler != nullptr ? deviceRequestsMaxPending(handler, true) : 0;
}
