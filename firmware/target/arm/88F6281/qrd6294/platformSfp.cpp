/*
 * Turns change masks from the SFP poller into published frame parameters and answers questions
 * about the module from the poller's state. platformSfpInit hooks the listener to the poller, and
 * from then on changes arrive through sfpChangeListener. The accessors do not depend on that hook:
 * each takes its own snapshot, so two calls in a row may describe different moments.
 */
#include "platformSfp.h"

#include "common/status.h"
#include "deviceManager/sfp/sfpPoller.h"
#include "frameLink/frameParameters.h"
#include "parameters/presets.h"
#include "platform.h"

#include <cstdio>

namespace {

void* sfpMemory = nullptr;
const char* sfpLog = nullptr;

sfpState_t snapshot()
{
    sfpState_t state;
    sfpPollerSnapshot(&state);
    return state;
}

// A reported 16-bit flag pair of A2 (low byte at `offset`, high byte next).
uint16_t reportedFlags(unsigned offset)
{
    sfpState_t state = snapshot();
    if (!state.sfpAnswering)
        return 0;
    // The second byte becomes bits 15-8: 0x40 at the offset and 0x80 after it give 0x8040.
    return static_cast<uint16_t>(state.sfpReported[offset] | state.sfpReported[offset + 1] << 8);
}

} // namespace

int platformSfpInit(void* mem, const char* log)
{
    FIRMWARE_ASSERT(mem, "target/arm/88F6281/qrd6294/platformSfp");
    FIRMWARE_ASSERT(log, "target/arm/88F6281/qrd6294/platformSfp");
    sfpMemory = mem;
    sfpLog = log;
    // A failed registration is only printed and the function still returns 0; the accessors go on
    // reading the poller.
    if (sfpRegisterChangeCallback(sfpChangeListener) != OK)
        printf("SFP: no room for the platform's change listener; SFP changes are not published\n");
    return 0;
}

int sfpChangeListener(uint32_t* changes)
{
    uint32_t mask = *changes;
    uint8_t selection = 0;
    parameterBlockGetByte(41, &selection);
    if (mask & 0x060Fu)
        platformPublish(FRAME_PARAMETER_SFP_STATUS);
    const struct {
        uint32_t bit;
        uint16_t parameter;
    } groups[] = {
        {0x010, FRAME_PARAMETER_SFP_IDENTITY}, {0x020, FRAME_PARAMETER_SFP_TEMPERATURE},
        {0x080, FRAME_PARAMETER_SFP_VOLTAGE},  {0x040, FRAME_PARAMETER_SFP_POWER},
        {0x100, FRAME_PARAMETER_SFP_BIAS},
    };
    for (const auto& group : groups)
        if (mask & group.bit)
            platformPublish(group.parameter);
    // Mask 0x200 with bit 0 of the selection set publishes the SFP status and then the input
    // states; with that bit clear, the status alone.
    if ((mask & SFP_CHANGE_MODULE) || ((mask & SFP_CHANGE_LOSS_OF_SIGNAL) && (selection & 1)))
        platformPublish(FRAME_PARAMETER_INPUT_STATES);
    return 0;
}

int sfpStateReported()
{
    return snapshot().sfpFirstReported;
}

int sfpModulePresent()
{
    return snapshot().sfpAnswering;
}

int sfpSupportedPresent()
{
    // One copy serves both tests; separate snapshots could pair one module's presence with
    // another's support flag.
    sfpState_t state = snapshot();
    return state.sfpAnswering && state.sfpSupported ? 1 : 0;
}

int sfpUnsupportedPresent()
{
    sfpState_t state = snapshot();
    return state.sfpAnswering && !state.sfpSupported ? 1 : 0;
}

int sfpDirections()
{
    sfpState_t state = snapshot();
    return (state.sfpHasReceiver ? 1 : 0) | (state.sfpHasTransmitter ? 2 : 0);
}

int sfpReceiverSignal()
{
    sfpState_t state = snapshot();
    if (!state.sfpAnswering || !state.sfpHasReceiver)
        return -1;
    return (state.sfpReported[SFP_DIAG_STATUS] & SFP_STATUS_LOS) ? 0 : 1;
}

uint16_t sfpWarningFlags()
{
    return reportedFlags(SFP_DIAG_WARNINGS);
}

uint16_t sfpAlarmFlags()
{
    return reportedFlags(SFP_DIAG_ALARMS);
}
