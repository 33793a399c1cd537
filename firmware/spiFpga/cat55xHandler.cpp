/*
 * Repeats a fixed write sequence to one device until the service is stopped. Init arms the sleeper
 * that the run loop waits on, and the stop hook wakes that sleeper, so a stop need not wait out a
 * full period.
 */
#include "cat55xHandler.h"

#include "common/serviceSleep.h"
#include "deviceManager/deviceManager.h"
#include "qrdTime.h"

static serviceSleeper_t cat55xSleeper;
static const char* cat55xLogger = "";

static void cat55xWrite(const uint8_t* bytes, uint32_t count)
{
    // Gives the call a writable buffer. It holds two bytes, the length of the longest sequence
    // here, so count must not exceed 2.
    uint8_t copy[2];
    for (uint32_t i = 0; i < count; i++)
        copy[i] = bytes[i];
    deviceIOSync(deviceWrite, CAT55X_DEVICE, 0, CAT55X_PRIORITY, count, copy);
}

status cat55xInit(service_t* service)
{
    cat55xLogger = service->logger;
    serviceSleepArm(&cat55xSleeper);
    return OK;
}

status cat55xRun(service_t* service)
{
    static const uint8_t wake[1] = {0xFB};
    static const uint8_t select[2] = {0x82, 0x81};
    static const uint8_t release[1] = {0xFF};
    while (srvcKeepRunning(service)) {
        for (int i = 0; i < 3; i++)
            cat55xWrite(wake, sizeof wake);
        cat55xWrite(select, sizeof select);
        // This wait is not scaled, unlike the period below. When it returns false the loop ends
        // before the release byte is written.
        if (!serviceSleep(&cat55xSleeper, CAT55X_SETTLE_MS))
            break;
        cat55xWrite(release, sizeof release);
        if (!serviceSleep(&cat55xSleeper, qrdScaledMs(CAT55X_PERIOD_MS)))
            break;
    }
    return OK;
}

status cat55xStop(service_t* service)
{
    (void)service;
    serviceSleepWake(&cat55xSleeper);
    return OK;
}
