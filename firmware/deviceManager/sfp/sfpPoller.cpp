/*
 * Polls an optical module over I2C as a state machine and tells registered listeners what changed.
 * sfpPollerRun searches for a module, reads its identification and thresholds, then alternates
 * between reading diagnostics and checking that the same identifier still answers; a failed read
 * or another identifier leads through a reset back to the search. Findings go into sfp under
 * sfpLock, while change bits gather in sfpChangeFlags and are handed out by sfpNotify after the
 * lock is released. sfpPollerInit must run before listeners register, because it empties their
 * table.
 */
#include "sfpPoller.h"

#include "common/serviceSleep.h"
#include "deviceManager/i2c/i2cHandler.h"
#include "qrdTime.h"

#include <array>
#include <cstring>
#include <mutex>

#define SFP_ABSENT_PAUSE_MS 5000
#define SFP_RESET_PAUSE_MS 5000
#define SFP_IDENTIFY_PAUSE_MS 3000
#define SFP_BUSY_PAUSE_MS 3000
#define SFP_QUIET_PAUSE_MS 8000

#define SFP_ID_FIRST_SUPPORTED 0x80
#define SFP_ID_LAST_SUPPORTED 0x85

namespace {

enum sfpStep { sfpPresence, sfpIdentify, sfpDiagnosticsRead, sfpCheck, sfpReset };

// The poller's state: written on the service thread under sfpLock, copied
// by sfpPollerSnapshot on any thread.
std::mutex sfpLock;
sfpState_t sfp;
// Zero between steps: a step that sets bits also calls sfpNotify, which clears them.
uint32_t sfpChangeFlags = 0; // service thread only
std::array<sfpChangeCallback_t, SFP_MAX_LISTENERS> sfpListeners;
int sfpListenerCount = 0;
serviceSleeper_t sfpSleeper;

bool supported(uint8_t identifier)
{
    return identifier >= SFP_ID_FIRST_SUPPORTED && identifier <= SFP_ID_LAST_SUPPORTED;
}

bool hasReceiver(uint8_t identifier)
{
    return identifier == 0x80 || identifier == 0x82 || identifier == 0x84 || identifier == 0x85;
}

bool hasTransmitter(uint8_t identifier)
{
    return identifier == 0x80 || identifier == 0x81 || identifier == 0x83 || identifier == 0x85;
}

// Blocks the service thread until the I2C worker has finished the transfer. A device that is not
// open fails with noEntity, which the steps treat like a module that does not answer.
status sfpRead(uint32_t registerID, uint32_t count, uint8_t* out)
{
    return sfpI2cIOSync(getDevice(DEVICE_INDEX_SFP), deviceRead, registerID, SFP_ACCESS_PRIORITY, count, out);
}

// false when the service is stopping.
bool pause(uint64_t ms)
{
    return serviceSleep(&sfpSleeper, qrdScaledMs(ms));
}

bool changed16(const uint8_t* a, const uint8_t* b)
{
    return a[0] != b[0] || a[1] != b[1];
}

// Compares fresh diagnostics with what was reported and collects the
// change bits; copies into sfpReported what it reports. Under sfpLock.
void compareDiagnostics(uint8_t* d)
{
    uint8_t* r = sfp.sfpReported;
    // 1. Alarms.
    if (((d[SFP_DIAG_ALARMS] ^ r[SFP_DIAG_ALARMS]) & 0xF0) || ((d[SFP_DIAG_ALARMS + 1] ^ r[SFP_DIAG_ALARMS + 1]) & 0xC0))
        sfpChangeFlags |= SFP_CHANGE_RECEIVER;
    if ((d[SFP_DIAG_ALARMS] ^ r[SFP_DIAG_ALARMS]) & 0xF3)
        sfpChangeFlags |= SFP_CHANGE_TRANSMITTER;
    if (sfpChangeFlags & (SFP_CHANGE_RECEIVER | SFP_CHANGE_TRANSMITTER))
        memcpy(r + SFP_DIAG_ALARMS, d + SFP_DIAG_ALARMS, 2);
    // 2. Warnings: kept, not reported.
    if (((d[SFP_DIAG_WARNINGS] ^ r[SFP_DIAG_WARNINGS]) & 0xF3) ||
        ((d[SFP_DIAG_WARNINGS + 1] ^ r[SFP_DIAG_WARNINGS + 1]) & 0xC0))
        memcpy(r + SFP_DIAG_WARNINGS, d + SFP_DIAG_WARNINGS, 2);
    // 3. Values, in this order.
    static const struct {
        int offset;
        uint32_t bit;
    } values[] = {
        {SFP_DIAG_TEMPERATURE, SFP_CHANGE_ENVIRONMENT}, {SFP_DIAG_VCC, SFP_CHANGE_ENVIRONMENT},
        {SFP_DIAG_TX_POWER, SFP_CHANGE_TRANSMITTER},    {SFP_DIAG_RX_POWER, SFP_CHANGE_RECEIVER},
        {SFP_DIAG_TX_BIAS, SFP_CHANGE_TRANSMITTER},
    };
    // There is no tolerance: a difference in the lowest bit of a value already counts as a change.
    for (const auto& value : values) {
        if (changed16(d + value.offset, r + value.offset)) {
            memcpy(r + value.offset, d + value.offset, 2);
            sfpChangeFlags |= value.bit;
        }
    }
    // 4. Loss of signal and transmitter fault (meaningless without that side).
    if (!sfp.sfpHasReceiver)
        d[SFP_DIAG_STATUS] &= static_cast<uint8_t>(~SFP_STATUS_LOS);
    // Only the loss bit moves into the reported byte: with d at 0x06 and r at 0x00, r becomes
    // 0x02, and the fault bit is left for the comparison below.
    if ((d[SFP_DIAG_STATUS] ^ r[SFP_DIAG_STATUS]) & SFP_STATUS_LOS) {
        r[SFP_DIAG_STATUS] = static_cast<uint8_t>((r[SFP_DIAG_STATUS] & ~SFP_STATUS_LOS) |
                                                  (d[SFP_DIAG_STATUS] & SFP_STATUS_LOS));
        sfpChangeFlags |= SFP_CHANGE_LOSS_OF_SIGNAL;
    }
    if (!sfp.sfpHasTransmitter)
        d[SFP_DIAG_STATUS] &= static_cast<uint8_t>(~SFP_STATUS_TX_FAULT);
    if ((d[SFP_DIAG_STATUS] ^ r[SFP_DIAG_STATUS]) & SFP_STATUS_TX_FAULT) {
        r[SFP_DIAG_STATUS] = static_cast<uint8_t>((r[SFP_DIAG_STATUS] & ~SFP_STATUS_TX_FAULT) |
                                                  (d[SFP_DIAG_STATUS] & SFP_STATUS_TX_FAULT));
        sfpChangeFlags |= SFP_CHANGE_TX_FAULT;
    }
    // 5. A side without signal, in fault or absent reports no changes.
    if ((r[SFP_DIAG_STATUS] & SFP_STATUS_LOS) || !sfp.sfpHasReceiver)
        sfpChangeFlags &= ~SFP_CHANGE_RECEIVER;
    // Tests the status just updated, so a fault that starts with this read already hides its
    // transmitter change. The new values are in r by now, so the hidden change is not reported
    // later either.
    if ((r[SFP_DIAG_STATUS] & SFP_STATUS_TX_FAULT) || !sfp.sfpHasTransmitter)
        sfpChangeFlags &= ~SFP_CHANGE_TRANSMITTER;
    // Copies the status as masked above, so a snapshot shows no loss or fault for a side the
    // module lacks.
    memcpy(sfp.sfpDiagnostics, d, SFP_DIAGNOSTICS_SIZE);
}

// A module that is gone leaves no diagnostics behind for the frame
// parameters to report. Under sfpLock.
void clearModule()
{
    memset(sfp.sfpDiagnostics, 0, sizeof sfp.sfpDiagnostics);
    sfp.sfpHasReceiver = 0;
    sfp.sfpHasTransmitter = 0;
    sfp.sfpAnswering = 0;
    sfp.sfpSupported = 0;
}

} // namespace

// A full table is tested first, so with three listeners registered even a null callback gets
// noResources.
status sfpRegisterChangeCallback(sfpChangeCallback_t callback)
{
    if (sfpListenerCount >= SFP_MAX_LISTENERS)
        return noResources;
    if (callback != nullptr)
        sfpListeners[sfpListenerCount++] = callback;
    return OK;
}

// Call it without holding sfpLock: a listener may take a snapshot, which locks that non-recursive
// mutex. Listeners share the live mask, so a write through the pointer would reach those called
// after.
void sfpNotify()
{
    if (sfpChangeFlags == 0)
        return;
    for (int i = 0; i < sfpListenerCount; i++)
        sfpListeners[i](&sfpChangeFlags);
    sfpChangeFlags = 0;
}

void sfpPollerSnapshot(sfpState_t* out)
{
    std::lock_guard<std::mutex> guard(sfpLock);
    *out = sfp;
}

status sfpI2cIOAsync(device_t* device, deviceCommand command, uint32_t registerID, uint32_t accessPriority,
                     uint32_t count, void* data, uintptr_t context, deviceListener_t listener)
{
    if (device == nullptr)
        return invalidParam;
    return i2cIOAsync(device, command, registerID, accessPriority, count, data, context, listener);
}

status sfpI2cIOSync(device_t* device, deviceCommand command, uint32_t registerID, uint32_t accessPriority,
                    uint32_t count, void* data)
{
    if (device == nullptr)
        return invalidParam;
    return i2cIOSync(device, command, registerID, accessPriority, count, data);
}

status sfpPollerInit(service_t* service)
{
    (void)service;
    {
        std::lock_guard<std::mutex> guard(sfpLock);
        memset(&sfp, 0, sizeof sfp);
    }
    sfpChangeFlags = 0;
    sfpListeners.fill(nullptr);
    sfpListenerCount = 0;
    serviceSleepArm(&sfpSleeper);
    return OK;
}

status sfpPollerRun(service_t* service)
{
    sfpStep step = sfpPresence;
    // The identifier found by the latest search, 0 when nothing answered; later steps compare with
    // it to notice a swapped module.
    uint8_t last = 0;
    bool running = true;
    while (running && srvcKeepRunning(service)) {
        switch (step) {
        case sfpPresence: {
            uint8_t identifier = 0;
            if (sfpRead(SFP_REGISTER_A0, 1, &identifier) != OK) {
                {
                    std::lock_guard<std::mutex> guard(sfpLock);
                    sfp.sfpA0[0] = 0;
                    clearModule();
                }
                last = 0;
                running = pause(SFP_ABSENT_PAUSE_MS);
                // The first absence is announced only after a complete pause, not when a stop cut
                // it short. The flag is read without the lock because only this thread writes it
                // during the run.
                if (running && !sfp.sfpFirstReported) {
                    {
                        std::lock_guard<std::mutex> guard(sfpLock);
                        sfp.sfpFirstReported = 1;
                    }
                    sfpChangeFlags |= SFP_CHANGE_MODULE;
                    sfpNotify();
                }
                break;
            }
            bool known = supported(identifier);
            {
                std::lock_guard<std::mutex> guard(sfpLock);
                sfp.sfpA0[0] = identifier;
                sfp.sfpAnswering = 1;
                sfp.sfpSupported = known;
                sfp.sfpHasReceiver = known && hasReceiver(identifier);
                sfp.sfpHasTransmitter = known && hasTransmitter(identifier);
            }
            // A supported module is reported on each search that finds it, even if its identifier
            // was seen before a reset. An unsupported one is found again after every pause but
            // reported once: 0x10 after 0 sets the bits, 0x10 after 0x10 does not.
            if (known || identifier != last)
                sfpChangeFlags |= SFP_CHANGE_MODULE | SFP_CHANGE_LOSS_OF_SIGNAL;
            sfpNotify();
            {
                std::lock_guard<std::mutex> guard(sfpLock);
                sfp.sfpFirstReported = 1;
            }
            last = identifier;
            if (known) {
                running = pause(SFP_IDENTIFY_PAUSE_MS);
                step = sfpIdentify;
            } else {
                running = pause(SFP_ABSENT_PAUSE_MS);
            }
            break;
        }
        case sfpIdentify: {
            uint8_t page[SFP_A0_READ];
            uint8_t thresholds[SFP_THRESHOLDS_SIZE];
            // Both reads fill local buffers, so the lock is not held during transfers and a failed
            // second read leaves sfp untouched. Comparing page[0] catches a module exchanged for
            // one with another identifier during the pause.
            if (sfpRead(SFP_REGISTER_A0, SFP_A0_READ, page) != OK || page[0] != last ||
                sfpRead(SFP_REGISTER_A2, SFP_THRESHOLDS_SIZE, thresholds) != OK) {
                step = sfpReset;
                break;
            }
            {
                std::lock_guard<std::mutex> guard(sfpLock);
                memcpy(sfp.sfpA0, page, SFP_A0_READ);
                memcpy(sfp.sfpThresholds, thresholds, SFP_THRESHOLDS_SIZE);
            }
            sfpChangeFlags |= SFP_CHANGE_IDENTIFICATION;
            sfpNotify();
            running = pause(SFP_IDENTIFY_PAUSE_MS);
            step = sfpDiagnosticsRead;
            break;
        }
        case sfpDiagnosticsRead: {
            uint8_t diagnostics[SFP_DIAGNOSTICS_SIZE];
            // The address is 0x5100 + 96 = 0x5160, register 0x60 of slave 0x51.
            if (sfpRead(SFP_REGISTER_A2 + SFP_DIAGNOSTICS_OFFSET, SFP_DIAGNOSTICS_SIZE, diagnostics) != OK) {
                step = sfpReset;
                break;
            }
            {
                std::lock_guard<std::mutex> guard(sfpLock);
                compareDiagnostics(diagnostics);
            }
            // Taken before sfpNotify, which clears the mask.
            bool busy = sfpChangeFlags & (SFP_CHANGE_RECEIVER | SFP_CHANGE_TRANSMITTER);
            sfpNotify();
            running = pause(busy ? SFP_BUSY_PAUSE_MS : SFP_QUIET_PAUSE_MS);
            step = sfpCheck;
            break;
        }
        case sfpCheck: {
            uint8_t identifier = 0;
            // No pause here, because the diagnostics step has already waited. A different
            // identifier is thus caught before its diagnostics are compared with the previous
            // module's values.
            step = (sfpRead(SFP_REGISTER_A0, 1, &identifier) != OK || identifier != last) ? sfpReset
                                                                                          : sfpDiagnosticsRead;
            break;
        }
        case sfpReset:
            {
                std::lock_guard<std::mutex> guard(sfpLock);
                memset(sfp.sfpA0, 0, sizeof sfp.sfpA0);
                // The next module's first diagnostics are compared with these zeros, so its
                // non-zero values count as changes.
                memset(sfp.sfpReported, 0, sizeof sfp.sfpReported);
                memset(sfp.sfpThresholds, 0, sizeof sfp.sfpThresholds);
                // sfpFirstReported stays set, so an absence that follows a reset is not announced
                // again.
                clearModule();
            }
            sfpChangeFlags = SFP_CHANGE_RESET;
            sfpNotify();
            running = pause(SFP_RESET_PAUSE_MS);
            step = sfpPresence;
            break;
        }
    }
    return OK;
}

status sfpPollerStop(service_t* service)
{
    (void)service;
    // Wakes the run loop out of its current pause, which then returns false and ends the loop.
    serviceSleepWake(&sfpSleeper);
    return OK;
}
