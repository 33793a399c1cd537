/*
 * Keeps the index-to-device table and forwards each I/O call to the operations of the device found
 * there. Init fills the table and opens the devices; from then on lookups take no lock. The atomic
 * state and user count let a handler's close turn newcomers away and wait out callers already
 * inside.
 */
#include "deviceManager.h"

#include <unistd.h>

// Filled at init, before any service thread starts; read-only afterwards.
static device_t* deviceByIndex[DEVICE_MAX_COUNT];

status deviceOpen(device_t* device)
{
    if (device->open == nullptr)
        return OK;
    // The state is stored only after open returns, so deviceEnter refuses callers while the
    // handler is still being built.
    status result = device->open(device);
    // Opened whatever open returned: a device without a handler still
    // refuses its requests at once (deviceEnter).
    device->state.store(deviceOpened);
    return result;
}

void deviceClose(device_t* device)
{
    if (device->close != nullptr)
        device->close(device);
    device->state.store(deviceClosed);
}

bool deviceEnter(device_t* device)
{
    // Counted in before the state is tested: a close that stores deviceClosing and then reads
    // users either sees this caller or is seen by it. Testing first would let the handler be
    // released under a caller.
    device->users.fetch_add(1);
    if (device->state.load() == deviceOpened && device->privateData != nullptr)
        return true;
    device->users.fetch_sub(1);
    return false;
}

void deviceLeave(device_t* device)
{
    device->users.fetch_sub(1);
}

void deviceWaitUnused(device_t* device)
{
    while (device->users.load() > 0)
        usleep(1000);
}

device_t* getDevice(unsigned index)
{
    return index < DEVICE_MAX_COUNT ? deviceByIndex[index] : nullptr;
}

status deviceIOAsync(deviceCommand command, uint32_t deviceIndex, uint32_t registerID, uint32_t accessPriority,
                     uint32_t count, void* data, uintptr_t context, deviceListener_t listener)
{
    // The cast keeps the low byte: 0x101 reaches device 1, while 11 finds nothing and gives
    // noEntity.
    device_t* device = getDevice(static_cast<uint8_t>(deviceIndex));
    if (device == nullptr || device->IOAsync == nullptr)
        return noEntity;
    return device->IOAsync(device, command, registerID, accessPriority, count, data, context, listener);
}

status deviceIOSync(deviceCommand command, uint32_t deviceIndex, uint32_t registerID, uint32_t accessPriority,
                    uint32_t count, void* data)
{
    device_t* device = getDevice(static_cast<uint8_t>(deviceIndex));
    if (device == nullptr || device->IOSync == nullptr)
        return noEntity;
    return device->IOSync(device, command, registerID, accessPriority, count, data);
}

status deviceManagerInit(service_t* service)
{
    (void)service;
    for (int i = 0; i < deviceCount; i++) {
        device_t* device = devices[i];
        if (device->assignedId < DEVICE_MAX_COUNT)
            deviceByIndex[device->assignedId] = device;
        // The status is dropped, so one device that fails to open does not keep the others from
        // opening.
        deviceOpen(device);
    }
    return OK;
}

status deviceManagerStop(service_t* service)
{
    (void)service;
    for (int i = 0; i < deviceCount; i++)
        if (devices[i]->close != nullptr)
            deviceClose(devices[i]);
    return OK;
}
