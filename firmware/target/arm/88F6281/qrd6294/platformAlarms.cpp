/*
 * Turns the state of the rear, the SFP, the FPGA and the Ethernet link into a 32-bit alarm mask,
 * and that mask into an LED colour and a report flag. Each turn of alarmsRun calls alarmsEvaluate,
 * which takes one snapshot with gather, computes the mask with alarmsActive and condenses it with
 * alarmsJudge. The mask is kept under statusLock for getAlarmStatus, while the card state and the
 * last value sent are atomics. alarmsInit has to arm the sleeper before alarmsRun uses it, and
 * alarmsStop wakes that sleeper to end the loop.
 */
#include "platformAlarms.h"

#include "common/serviceSleep.h"
#include "frameLink/frameLink.h"
#include "frameLink/frameParameters.h"
#include "parameters/presets.h"
#include "platform.h"
#include "platformEth.h"
#include "platformFpga.h"
#include "platformLed.h"
#include "platformSfp.h"
#include "qrdTime.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

// How long the video status may go unread before the input counts as lost
// (the probe reads it every 33 ms).
#define ALARM_VIDEO_STALE_MS 2000u

namespace {

// Kind 3: the alarm counts for the LED and the report; kind 0: status only.
#define ALARM_KIND_STATUS 0u
#define ALARM_KIND_FULL 3u
// Indexed by alarm number, so the position of an entry matters. Alarm 12 is status only: it shows
// in the status word but leaves the LED and the report alone, whereas 13 counts for both.
const uint8_t ALARM_KIND[ALARM_COUNT] = {
    0, 3, 3, 3, 3, 3, 3, 3, 3, 3, // 0-9
    0, 0, 0, 3, 0, 0,             // 10-15
    0, 0, 0, 0, 0, 0, 0, 0,       // 16-23
    0, 0, 0, 0, 0,                // 24-28
};

// Alarms 16-22 and 24-27: the latch bit of each (all also active while the
// selected input is lost).
const struct {
    unsigned alarm;
    uint32_t cause;
} LATCHED[] = {
    {16, FPGA_LATCH_NO_AFD},           {17, FPGA_LATCH_NO_VLI},           {18, FPGA_LATCH_NO_WSS},
    {19, FPGA_LATCH_NO_METADATA},      {20, FPGA_LATCH_TELETEXT_A},       {21, FPGA_LATCH_TELETEXT_B},
    {22, FPGA_LATCH_NO_TIME_CODE},     {24, FPGA_LATCH_NO_GROUP_1},       {25, FPGA_LATCH_NO_GROUP_1 << 1},
    {26, FPGA_LATCH_NO_GROUP_1 << 2},  {27, FPGA_LATCH_NO_GROUP_1 << 3},
};

const char* alarmsLog = nullptr;
void* alarmsMemory = nullptr;

std::mutex statusLock; // guards alarmStatus
uint32_t alarmStatus = 0;
std::atomic<uint8_t> cardAlarmState{0}; // as last evaluated
// Differs from cardAlarmState as long as the frame link has not taken the latest value; that
// difference is what triggers another send.
std::atomic<uint8_t> cardAlarmSent{0};  // as last sent to the frame controller
serviceSleeper_t alarmsSleeper;
bool videoStale = false; // alarms thread only

uint32_t bit(unsigned alarm)
{
    return 1u << alarm;
}

// The inputs of one pass, from the services that own them.
alarmInputs_t gather()
{
    alarmInputs_t in;
    memset(&in, 0, sizeof in);
    in.rearId = getRearId();
    in.rearUnsupported = rearUnsupported();
    in.rearHasFiber = rearHasFiber();
    in.sfpReported = sfpStateReported();
    in.sfpModulePresent = sfpModulePresent();
    in.sfpSupportedPresent = sfpSupportedPresent();
    in.sfpUnsupportedPresent = sfpUnsupportedPresent();
    in.sfpDirections = sfpDirections();
    in.sfpReceiverSignal = sfpReceiverSignal();
    in.sfpWarnings = sfpWarningFlags();
    in.sfpAlarms = sfpAlarmFlags();
    // Preset to 0, so the electrical input is assumed if the read stores nothing.
    uint8_t selection = 0;
    parameterBlockGetByte(41, &selection);
    in.optical = selection & 1;
    // Called once per pass, because taking the causes removes them from the latch: a second call
    // in the same pass would split them between two results.
    in.latch = alarmLatchTake();
    // A video status that has stopped coming (FPGA or bus gone) is a lost input.
    uint64_t age = fpgaVideoStatusAgeMs();
    // Exactly 2000 ms still counts as fresh; 2001 ms is stale.
    bool stale = age > ALARM_VIDEO_STALE_MS;
    // Only a change of the stale state is logged, otherwise an outage would print a line on every
    // pass.
    if (stale != videoStale) {
        videoStale = stale;
        if (stale)
            printf("alarms: the FPGA's video status has not been read for %llu ms; the input counts as lost\n",
                   static_cast<unsigned long long>(age));
        else
            printf("alarms: the FPGA's video status is read again\n");
    }
    // Setting the cause here raises alarm 6 or 7, depending on the selected input, and through the
    // lost input also the alarms of LATCHED.
    if (stale)
        in.latch |= FPGA_LATCH_NOT_LOCKED;
    in.testPattern = fpgaTestPatternMode();
    ethLinkStatus_t eth;
    // eth is filled only when the call returns 0, so the link is read from it only then. ethKnown
    // keeps an unreadable status from looking like a link that is down.
    in.ethKnown = ethGetStatus(PLATFORM_ETH_INTERFACE, &eth) == 0;
    in.ethLink = in.ethKnown ? eth.link : 0;
    return in;
}

} // namespace

// Works on the snapshot alone, without locks or hardware access, so the same inputs give the same
// mask. Receiver and transmitter alarms need a supported module that reports that direction.
uint32_t alarmsActive(const alarmInputs_t* in)
{
    uint32_t active = 0;
    bool electrical = !in->optical;
    bool supported = in->sfpSupportedPresent != 0;
    bool receiver = supported && (in->sfpDirections & 1);
    bool transmitter = supported && (in->sfpDirections & 2);
    // Only the selected input can be lost. The optical signal is compared with 0, so -1 (unknown)
    // raises no alarm 5.
    bool lost[4] = {
        electrical && (in->latch & FPGA_LATCH_NO_CARRIER),   // 4
        in->optical && in->sfpReceiverSignal == 0,           // 5
        electrical && (in->latch & FPGA_LATCH_NOT_LOCKED),   // 6
        in->optical && (in->latch & FPGA_LATCH_NOT_LOCKED),  // 7
    };
    // Alarm 3 waits for the SFP poller's first look: before it, no module
    // answers only because none was asked yet.
    const bool conditions[16] = {
        false,                                                          // 0
        in->rearId == PLATFORM_REAR_NONE,                               // 1
        in->rearUnsupported || in->sfpUnsupportedPresent,               // 2
        in->rearHasFiber && in->sfpReported && !in->sfpModulePresent,   // 3
        lost[0], lost[1], lost[2], lost[3],                             // 4-7
        in->optical && receiver && (in->sfpWarnings & 0xC000),          // 8 receiver power
        in->optical && receiver && (in->sfpAlarms & 0xC000),            // 9
        transmitter && (in->sfpWarnings & 0x0003),                      // 10 transmitter power
        transmitter && (in->sfpAlarms & 0x0003),                        // 11
        supported && (in->sfpWarnings & 0x00C0),                        // 12 temperature
        supported && (in->sfpAlarms & 0x00C0),                          // 13
        supported && (in->sfpWarnings & 0x0300),                        // 14
        supported && (in->sfpAlarms & 0x0300),                          // 15
    };
    // The position in conditions is the alarm number, so entries cannot be moved or left out.
    for (unsigned i = 0; i < 16; i++)
        if (conditions[i])
            active |= bit(i);
    // A lost input raises all alarms of the table, whatever their own latch bits say. With the
    // electrical input selected and only FPGA_LATCH_NO_CARRIER set, the table adds 16-22 and 24-27
    // to alarm 4, and the mask is 0x0F7F0010.
    bool inputLost = lost[0] || lost[1] || lost[2] || lost[3];
    for (const auto& latched : LATCHED)
        if (inputLost || (in->latch & latched.cause))
            active |= bit(latched.alarm);
    if (in->testPattern != 0)
        active |= bit(23);
    if (in->ethKnown && in->ethLink == 0)
        active |= bit(28);
    return active;
}

// Four severities are packed in a byte and eight report flags in a byte, lowest alarm first. For
// alarm 13 the severity is in severities[3] (13 >> 2) at bits 2-3, and the report flag is bit 5 of
// reports[1]. The colour is the maximum over the counting alarms, and one flagged alarm is enough
// for the report. An alarm of severity 0 can still be reported.
void alarmsJudge(uint32_t active, const uint8_t severities[8], const uint8_t reports[4], uint8_t* colour,
                 int* report)
{
    *colour = 0;
    *report = 0;
    for (unsigned i = 0; i < ALARM_COUNT; i++) {
        if (!(active & bit(i)) || ALARM_KIND[i] != ALARM_KIND_FULL)
            continue;
        uint8_t severity = static_cast<uint8_t>((severities[i >> 2] >> (2 * (i & 3))) & 3);
        if (severity > *colour)
            *colour = severity;
        if ((reports[i >> 3] >> (i & 7)) & 1)
            *report = 1;
    }
}

void alarmsEvaluate()
{
    uint8_t severities[8], reports[4];
    if (parameterBlockGetRange(7, severities, sizeof severities) != 0 ||
        parameterBlockGetRange(23, reports, sizeof reports) != 0) {
        // If either read fails, both arrays are cleared, so no half-read settings are used: the
        // LED gets 0 and nothing is reported, while the status word is still evaluated and
        // published.
        memset(severities, 0, sizeof severities);
        memset(reports, 0, sizeof reports);
    }
    alarmInputs_t in = gather();
    uint32_t active = alarmsActive(&in);
    bool changed;
    {
        std::lock_guard<std::mutex> guard(statusLock);
        // The comparison and the store share one lock, but publishing comes after it is released:
        // statusLock is not recursive, and getAlarmStatus takes it too.
        changed = active != alarmStatus;
        alarmStatus = active;
    }
    if (changed)
        platformPublish(FRAME_PARAMETER_ALARM_STATES);
    uint8_t colour;
    int report;
    alarmsJudge(active, severities, reports, &colour, &report);
    setLedColour(colour);
    // Called on every pass, even with an unchanged report, because this call is also what repeats
    // a notification the link refused.
    setCardAlarmState(report);
}

status alarmsInit(service_t* service)
{
    alarmsLog = service != nullptr ? service->logger : nullptr;
    {
        std::lock_guard<std::mutex> guard(statusLock);
        alarmStatus = 0;
    }
    cardAlarmState = 0;
    // Matches the cleared card state, so a first evaluation without a report sends nothing.
    cardAlarmSent = 0;
    videoStale = false;
    serviceSleepArm(&alarmsSleeper);
    return OK;
}

status alarmsRun(service_t* service)
{
    while (srvcKeepRunning(service)) {
        // The first pass runs at once, before any sleep, and a stop during a pass lets that pass
        // finish.
        alarmsEvaluate();
        if (!serviceSleep(&alarmsSleeper, qrdScaledMs(ALARM_PERIOD_MS)))
            break;
    }
    return OK;
}

status alarmsStop(service_t* service)
{
    (void)service;
    // Cuts the pause in alarmsRun short, so the loop does not wait out the rest of its period.
    serviceSleepWake(&alarmsSleeper);
    return OK;
}

status alarmsSetContext(void* sharedMemory, const char* log)
{
    alarmsLog = log;
    if (sharedMemory == nullptr)
        return invalidParam;
    alarmsMemory = sharedMemory;
    return OK;
}

void setCardAlarmState(int on)
{
    uint8_t value = on ? 1 : 0;
    // Stored before the send, so getCardAlarmState shows the evaluation even while the link is
    // closed. If the value goes to 1 and back to 0 before the link takes it, it equals
    // cardAlarmSent again and nothing is sent.
    cardAlarmState = value;
    // A notification the link could not take (closed, or not in state 3
    // yet) is sent again on the next pass.
    if (value != cardAlarmSent.load() &&
        frameLinkSend(FRAME_KIND_NOTIFICATION, FRAME_LINK_NOTIFY_ADDRESS, ALARM_NOTIFY_COMMAND, &value, 1) == 0)
        cardAlarmSent = value;
}

// The lock makes the four bytes come from one pass. Byte 0 holds alarms 0-7, so alarm 13 is bit 5
// of out[1].
void getAlarmStatus(uint8_t out[4])
{
    std::lock_guard<std::mutex> guard(statusLock);
    for (unsigned i = 0; i < 4; i++)
        out[i] = static_cast<uint8_t>(alarmStatus >> (8 * i));
}

uint8_t getCardAlarmState()
{
    return cardAlarmState.load();
}
