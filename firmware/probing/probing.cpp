#include "probing.h"

#include "common/pvzInterface.h"
#include "common/startOptions.h"
#include "deviceManager/deviceManager.h"
#include "qrdTime.h"
#include "target/arm/88F6281/qrd6294/platformAlarms.h"

#include <array>
#include <ctime>

namespace {

// Read buffers of the probes (16-bit words).
uint16_t videoStatus[11];
uint16_t audioStatus[32];
uint16_t aspectRatio[3];
uint16_t timeCode[10];
uint16_t teletextStatus[1];
uint16_t captionCount[1];
uint16_t metadataStatus[1];
uint16_t dolbyMetadata[512];
uint16_t gs2960Status[132];

// Enable flags of the optional probes until their owners bind their own.
int unboundFlag[PROBE_COUNT];

struct tickCallback {
    probingCallback_t callback;
    uint32_t divisor;
    uint32_t phase;
};
std::array<tickCallback, PROBING_MAX_CALLBACKS> callbacks;
int callbackCount = 0;

uint64_t wallClockUs()
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
}

void sleepUs(uint64_t us)
{
    timespec duration = {static_cast<time_t>(us / 1000000), static_cast<long>((us % 1000000) * 1000)};
    nanosleep(&duration, nullptr);
}

const probingClock_t REAL_CLOCK = {wallClockUs, sleepUs};
const probingClock_t* probingClock = &REAL_CLOCK;

// A synchronous read reports its status; an asynchronous one (no listener)
// counts as done once queued.
bool readProbe(probe_t* probe)
{
    deviceCommand command = static_cast<deviceCommand>(probe->command);
    uint32_t count = static_cast<uint32_t>(probe->count);
    if (probe->sync == 1)
        return deviceIOSync(command, probe->device, probe->registerID, probe->priority, count, probe->buffer) == OK;
    deviceIOAsync(command, probe->device, probe->registerID, probe->priority, count, probe->buffer, 0, nullptr);
    return true;
}

// Reads the probe (each enabled entry of its list, when it has one) and
// hands each successful read to its decoder.
void runProbe(probe_t* probe)
{
    int entries = probe->listCount > 0 ? probe->listCount : 1;
    for (int entry = 0; entry < entries; entry++) {
        if (probe->listCount > 0 && (probe->list == nullptr || probe->list[entry] == 0))
            continue;
        probe->position = entry;
        if (readProbe(probe) && probe->decoder != nullptr)
            probe->decoder(probe);
    }
}

// A tick with nothing to do: no callback, no notification (an even tick, or
// any tick while the notification does nothing), no probe whose countdown
// ends (enabled or not). A late tick can leave the probes due on even ticks:
// the odd ticks between them then have only the notification.
bool idleTick(uint32_t n)
{
    if (callbackCount > 0 || ((n & 1u) != 0 && pvzNotifyWanted()))
        return false;
    for (const probe_t& probe : probeTable)
        if (probe.countdown == 0)
            return false;
    return true;
}

// Counts the idle ticks that follow without waking up for them: each runs
// its countdowns as if the loop had woken on time and found nothing due,
// and the sleep before the next tick grows by a tick. Only on time (`sleep`
// > 0), so that what a late loop skips stays as the schedule decides it.
// The sleep until the next tick with work.
uint64_t sleepThroughIdleTicks(probingSchedule_t* schedule, uint64_t sleep, service_t* service)
{
    uint64_t total = sleep;
    while (sleep > 0 && schedule->n > 0 && schedule->n < UINT32_MAX - 1 &&
           service->state.load() == srvcRunning && idleTick(schedule->n)) {
        srvcSetRunner(PROBING_RUNNER_ID);
        for (probe_t& probe : probeTable)
            probe.countdown--;
        schedule->last = schedule->t0 + static_cast<uint64_t>(schedule->n - 1) * PROBING_TICK_US;
        sleep = probingNextTick(schedule, schedule->last);
        total += sleep;
    }
    return total;
}

} // namespace

#define PROBE(name, enable, period, device, priority, registerID, buffer)                                         \
    {name, enable, 1, period, PROBE_PHASE_ANY, device, deviceRead, priority, registerID,                       \
     static_cast<int>(sizeof buffer / sizeof buffer[0]), buffer, nullptr, 0, 0, nullptr, 0}

probe_t probeTable[PROBE_COUNT] = {
    PROBE("FPGA_in_vid_status", nullptr, 2, DEVICE_INDEX_FPGA, 2, 0x3010, videoStatus),
    PROBE("FPGA_in_aud_status", &unboundFlag[1], 6, DEVICE_INDEX_FPGA, 2, 0x2C00, audioStatus),
    PROBE("FPGA_ar_status", &unboundFlag[2], 2, DEVICE_INDEX_FPGA, 2, 0x0004, aspectRatio),
    PROBE("FPGA_tc_status", &unboundFlag[3], 2, DEVICE_INDEX_FPGA, 2, 0x0010, timeCode),
    PROBE("FPGA_cc_status", &unboundFlag[4], 2, DEVICE_INDEX_FPGA, 2, 0x0025, teletextStatus),
    PROBE("FPGA_cc_data_cnt", &unboundFlag[5], 2, DEVICE_INDEX_FPGA, 2, 0x40000026, captionCount),
    PROBE("FPGA_md_status", nullptr, 2, DEVICE_INDEX_FPGA, 2, 0x0600, metadataStatus),
    PROBE("FPGA_dolby_md", &unboundFlag[7], 2, DEVICE_INDEX_FPGA, 2, 0x0400, dolbyMetadata),
    PROBE("GS2960_status", &unboundFlag[8], 4, DEVICE_INDEX_GS2960, 0, 0x0000, gs2960Status),
};

void probingRegisterCallback(probingCallback_t callback, uint32_t divisor, uint32_t phase)
{
    if (callback == nullptr || divisor == 0 || callbackCount >= PROBING_MAX_CALLBACKS)
        return;
    callbacks[callbackCount++] = {callback, divisor, phase};
}

void probingSetClock(const probingClock_t* clock)
{
    probingClock = clock != nullptr ? clock : &REAL_CLOCK;
}

uint64_t probingNextTick(probingSchedule_t* schedule, uint64_t nowUs)
{
    int64_t d = static_cast<int64_t>(schedule->t0 + static_cast<uint64_t>(schedule->n) * PROBING_TICK_US) -
                static_cast<int64_t>(schedule->last);
    uint64_t sleep = 0;
    uint64_t next;
    if (d > PROBING_RESYNC_US || d < -PROBING_RESYNC_US) {
        schedule->t0 = nowUs;
        schedule->n = 1;
        return 0;
    }
    if (d >= 0) {
        sleep = static_cast<uint64_t>(d);
        next = static_cast<uint64_t>(schedule->n) + 1;
    } else {
        uint64_t late = static_cast<uint64_t>(-d) / PROBING_TICK_US; // whole ticks late: skipped
        next = static_cast<uint64_t>(schedule->n) + late + 1;
        if (late > 0 && next > UINT32_MAX) {
            schedule->t0 = nowUs;
            schedule->n = 1;
            return 0;
        }
    }
    schedule->n = static_cast<uint32_t>(next);
    if (schedule->n == 0)
        schedule->t0 = nowUs + sleep;
    return sleep;
}

status probingInit(service_t* service)
{
    alarmsSetContext(getSharedMemory(), service != nullptr ? service->logger : nullptr);
    callbacks.fill({nullptr, 0, 0});
    callbackCount = 0;
    for (probe_t& probe : probeTable) {
        probe.position = 0;
        probe.countdown = 0;
    }
    return OK;
}

status probingStart(service_t* service)
{
    (void)service;
    return OK;
}

status probingRun(service_t* service)
{
    const probingClock_t* clock = probingClock;
    if (probingStartDelay > 0)
        clock->sleepUs(qrdScaledMs(static_cast<uint64_t>(probingStartDelay) * 1000) * 1000);
    probingSchedule_t schedule;
    schedule.t0 = clock->nowUs();
    schedule.last = schedule.t0;
    schedule.n = 0;
    while (srvcKeepRunning(service)) {
        uint64_t sleep = sleepThroughIdleTicks(&schedule, probingNextTick(&schedule, clock->nowUs()), service);
        if (sleep > 0)
            clock->sleepUs(sleep);
        srvcSetRunner(PROBING_RUNNER_ID);
        if (service->state.load() != srvcRunning)
            continue;
        uint32_t n = schedule.n;
        for (int i = 0; i < callbackCount; i++) {
            const tickCallback& entry = callbacks[i];
            if (entry.divisor == 1)
                entry.callback(n, 1);
            else if (n % entry.divisor == entry.phase)
                entry.callback(entry.phase, entry.phase);
        }
        if (n & 1u)
            notifyPvz();
        for (probe_t& probe : probeTable) {
            bool enabled = probe.enable == nullptr || *probe.enable != 0;
            bool due = probe.countdown == 0;
            if (due)
                probe.countdown = probe.period - 1;
            else
                probe.countdown--;
            bool phase = probe.phase == PROBE_PHASE_ANY || probe.phase == (n & 1u);
            if (enabled && due && phase && probe.buffer != nullptr)
                runProbe(&probe);
        }
        schedule.last = clock->nowUs();
    }
    return OK;
}

status probingStop(service_t* service)
{
    (void)service;
    return OK;
}
