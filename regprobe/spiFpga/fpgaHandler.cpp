/*
 * Turns register accesses into pooled requests and lets one worker carry them out over SPI.
 * fpgaIOAsync and fpgaIOSync enter the device and call submit, which checks the access, fills a
 * request and queues it by priority; the worker comes back through fpgaOps to perform, which hands
 * the stored fields to rynSpiIO. A device made by createBypassFpgaHandler uses its parent's
 * context but keeps its own chip-select descriptor, which travels inside each request. The parent
 * has to be opened before such a device and closed after it, because deleteFpgaHandler deletes the
 * context they share.
 */
#include "fpgaHandler.h"

#include "rynSpiProtocol.h"
#include "deviceManager/deviceRequests.h"
#include "qrdRoot.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <unistd.h>

// submit accepts priorities below this constant and createFpgaHandler uses it as the queue count,
// so both rely on the shared machinery having that many queues.
static_assert(MUTILPLE_PRIORITY_QUEUE_QTY <= DEVICE_REQUEST_QUEUE_MAX, "an FPGA priority without a queue");

// Derives from deviceRequest_t so that the shared queues can carry it and perform can cast it
// back. The words themselves are not copied: an asynchronous caller must keep the buffer valid
// until its listener has run.
typedef struct fpgaRequest : deviceRequest_t {
    deviceCommand command;
    rynRegisterID_t registerID;
    rynRegisterCount_t count;
    uint16_t* data;                     // the caller's words, in wire order
    int bypassHandler;                  // chip-select descriptor of the queuing device, 0 when none
    bypassPolarityEnum bypassPolarity;
} fpgaRequest;

// The device's private context (device->privateData); a shared device
// points at its parent's.
typedef struct fpga : deviceRequestPool<fpgaRequest> {
    // Null until rynSpiOpen fills it in; it must stay open as long as the worker can call perform.
    spiRef_t ref = nullptr;
} fpga;

namespace {

fpga* contextOf(device_t* device)
{
    // Null before a successful open and again after the close, which is why the functions that can
    // run outside that span test the result.
    return static_cast<fpga*>(device->privateData);
}

status perform(device_t* device, deviceRequest_t* queued)
{
    // The cast holds because submit queues only requests taken from an fpgaRequest pool. The
    // descriptor and polarity come from the request and not from the context, so devices sharing
    // one context each drive their own line.
    fpgaRequest* request = static_cast<fpgaRequest*>(queued);
    return rynSpiIO(contextOf(device)->ref, request->data, request->registerID, request->count, request->command,
                    request->bypassHandler, request->bypassPolarity);
}

// The listener runs before its request is reused.
const deviceRequestOps_t fpgaOps = {"fpga", FPGA_RUNNER_ID, deviceReleaseAfterListener, perform};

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
    // An active-high line rests at 0, any other at 1. This is the level driveBypass returns to
    // after a transfer, so the line is idle before the first one.
    uint8_t inactive = device->bypassPolarity == BYPASS_ACTIVE_HIGH ? 0 : 1;
    // A failed write is reported, yet the descriptor is still returned and the open goes on.
    if (write(fd, &inactive, 1) != 1)
        perror("chip select write");
    return fd;
}

void closeBypass(device_t* device)
{
    if (device->handleBypass > 0)
        close(device->handleBypass);
    // Zero means no line, so a second call closes nothing and later transfers skip the chip
    // select.
    device->handleBypass = 0;
}

// Checks and queues one request; the status of the submission.
status submit(device_t* device, deviceCommand command, uint32_t registerID, uint32_t accessPriority, uint32_t count,
              void* data, uintptr_t context, deviceListener_t listener, bool sync, fpgaRequest** queued)
{
    bool read = command == deviceRead || command == deviceReadRepeat || command == deviceReadShort;
    bool write = command == deviceWrite || command == deviceWriteRepeat;
    // Checked before a request is taken, so a refused call uses nothing from the pool. The
    // unsigned cast also rejects negative command values. The direct commands are neither read nor
    // write, so their count is not limited here.
    if (accessPriority >= MUTILPLE_PRIORITY_QUEUE_QTY || static_cast<uint32_t>(command) >= DEVICE_COMMAND_COUNT ||
        (read && count > RYN_SPI_MAX_READ_REGISTERS) || (write && count > RYN_SPI_MAX_WRITE_REGISTERS))
        return invalidParam;
    fpga* handler = contextOf(device);
    fpgaRequest* request = static_cast<fpgaRequest*>(deviceRequestTake(device, handler, sync, context, listener));
    if (request == nullptr)
        return noResources;
    request->command = command;
    request->registerID = registerID;
    request->count = count;
    request->data = static_cast<uint16_t*>(data);
    request->bypassHandler = device->handleBypass;
    request->bypassPolarity = device->bypassPolarity;
    *queued = request;
    // The fields have to be complete by now: once queued, the worker may perform the request
    // before this call even returns.
    return deviceRequestQueue(handler, request, accessPriority);
}

} // namespace

status createFpgaHandler(device_t* device)
{
    fpga* handler = contextOf(device);
    // A context already in privateData is reused; otherwise a new one is made, and the device does
    // not point at it until line and port are open.
    if (handler == nullptr) {
        handler = new (std::nothrow) fpga;
        if (handler == nullptr)
            return noResources;
    }
    device->logger = "";
    handler->queueCount = MUTILPLE_PRIORITY_QUEUE_QTY;
    handler->poolSize = MAX_FPGA_REQUESTS;
    deviceRequestsInit(handler, &fpgaOps);
    // Common way out of a failed open. It deletes the context that holds the SPI reference, so an
    // opened port must be closed before this is called, as the last failure below does.
    auto fail = [device, handler](status result) {
        closeBypass(device);
        delete handler;
        device->privateData = nullptr;
        return result;
    };
    int bypass = openBypass(device);
    if (bypass < 0)
        return fail(noResources);
    device->handleBypass = bypass;
    status opened = rynSpiOpen(device->osResource, &handler->ref);
    if (opened != OK)
        return fail(opened);
    // Set before the worker starts, because perform reaches the SPI reference through privateData.
    device->privateData = handler;
    if (!deviceRequestsStart(device, handler)) {
        rynSpiClose(handler->ref);
        return fail(unknownError);
    }
    return OK;
}

status createBypassFpgaHandler(device_t* device)
{
    // The parent must already be open: its context is borrowed here, and no second port or worker
    // is created.
    if (device->parent == nullptr || device->parent->privateData == nullptr)
        return noEntity;
    int bypass = openBypass(device);
    if (bypass < 0)
        return noResources;
    device->handleBypass = bypass;
    device->privateData = device->parent->privateData;
    return OK;
}

status fpgaIOAsync(device_t* device, deviceCommand command, uint32_t registerID, uint32_t accessPriority,
                   uint32_t count, void* data, uintptr_t context, deviceListener_t listener)
{
    // From a successful deviceEnter on, each path must reach deviceLeave; a close waits for the
    // device to fall out of use.
    if (!deviceEnter(device))
        return noEntity;
    fpgaRequest* request = nullptr;
    // OK means only that the request was queued; the transfer's own status goes to the listener.
    // The request pointer is not used afterwards, since the worker may have finished with it.
    status result = submit(device, command, registerID, accessPriority, count, data, context, listener, false, &request);
    deviceLeave(device);
    return result;
}

status fpgaIOSync(device_t* device, deviceCommand command, uint32_t registerID, uint32_t accessPriority,
                  uint32_t count, void* data)
{
    if (!deviceEnter(device))
        return noEntity;
    fpgaRequest* request = nullptr;
    status result = submit(device, command, registerID, accessPriority, count, data, 0, nullptr, true, &request);
    // Waits only for a request that was really queued; after a refusal the pointer can still be
    // null. The device stays entered during the wait, so its context remains in place.
    if (result == OK)
        result = deviceRequestWait(contextOf(device), request);
    deviceLeave(device);
    return result;
}

uint32_t getMaxPendingFpgaIOAsync(device_t* device)
{
    // For a device that shares a handler this is the figure of the whole handler, not of that
    // device alone.
    fpga* handler = contextOf(device);
    return handler != nullptr ? deviceRequestsMaxPending(handler, false) : 0;
}

uint32_t getMaxPendingFpgaIOSync(device_t* device)
{
    fpga* handler = contextOf(device);
    return handler != nullptr ? deviceRequestsMaxPending(handler, true) : 0;
}

status deleteFpgaHandler(device_t* device)
{
    fpga* handler = contextOf(device);
    if (handler == nullptr)
        return OK;
    // The worker is ended first, as it uses the SPI reference, and queued requests carry the
    // chip-select descriptor. Only then can port, line and context be released.
    deviceRequestsClose(device, handler);
    rynSpiClose(handler->ref);
    closeBypass(device);
    delete handler;
    device->privateData = nullptr;
    // Stored last, so the state reads closed only when everything above is released.
    device->state.store(deviceClosed);
    return OK;
}

status deleteBypassFpgaHandler(device_t* device)
{
    // Marked as closing before the wait, so that new callers are turned away while the present
    // ones leave.
    device->state.store(deviceClosing);
    deviceWaitUnused(device);
    closeBypass(device);
    // Only the borrowed pointer is dropped; the context belongs to the parent.
    device->privateData = nullptr;
    device->state.store(deviceClosed);
    return OK;
}
