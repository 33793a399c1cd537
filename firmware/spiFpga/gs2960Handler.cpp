/*
 * Polls two registers of one device and reports a change in either of them to the registered
 * callbacks. The last reported pair is kept in file-level state, which init clears together with
 * the callback list. Callbacks must therefore be registered after init, and before the run loop
 * starts to walk the list.
 */
#include "gs2960Handler.h"

#include "deviceManager/deviceManager.h"

#include <array>

static std::array<gs2960Callback_t, GS2960_HANDLER_CALLBACKS> gs2960Callbacks;
static int gs2960CallbackCount = 0;
static uint16_t gs2960Register6 = 0;
static uint16_t gs2960Register22 = 0;

service_t gs2960HandlerService = {"gs2960Handler", "ryn.firmware.gs2960Srvc", gs2960HandlerInit, nullptr,
                                  gs2960HandlerRun, nullptr, 90, nullptr};

void gs2960RegisterCallback(gs2960Callback_t callback)
{
    if (callback == nullptr || gs2960CallbackCount >= GS2960_HANDLER_CALLBACKS)
        return;
    gs2960Callbacks[gs2960CallbackCount++] = callback;
}

status gs2960HandlerInit(service_t* service)
{
    (void)service;
    gs2960Callbacks.fill(nullptr);
    gs2960CallbackCount = 0;
    gs2960Register6 = 0;
    gs2960Register22 = 0;
    return OK;
}

status gs2960HandlerRun(service_t* service)
{
    while (srvcKeepRunning(service)) {
        uint16_t value6 = 0, value22 = 0;
        // If the first read fails the second is not attempted. Either failure leaves the stored
        // pair alone, so a half-read pair is never reported.
        if (deviceIOSync(deviceRead, DEVICE_INDEX_GS2960, GS2960_REGISTER_FORMAT, 0, 1, &value6) != OK ||
            deviceIOSync(deviceRead, DEVICE_INDEX_GS2960, GS2960_REGISTER_LOCK, 0, 1, &value22) != OK)
            continue;
        // The stored pair starts at 0 and 0, so a first reading of two zeros calls nobody.
        if (value6 == gs2960Register6 && value22 == gs2960Register22)
            continue;
        gs2960Register6 = value6;
        gs2960Register22 = value22;
        for (int i = 0; i < gs2960CallbackCount; i++)
            gs2960Callbacks[i](value6, value22);
    }
    return OK;
}
