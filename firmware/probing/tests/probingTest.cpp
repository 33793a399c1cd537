// The probing service's schedule on an injected clock, with its reads served
// by the hardware model: the first tick, periods and countdowns, skipped late
// ticks, re-synchronisation, tick callbacks.
#include "modelCard.h"
#include "probing/probing.h"

#include <climits>
#include <map>

namespace {

// ---- The schedule's step ----

TEST(ProbingSchedule, decidesTheNextTickFromTheTimeNow)
{
    const uint64_t T = 1000000000; // an arbitrary base time, us
    const uint64_t LAST_TICKS = (static_cast<uint64_t>(UINT32_MAX) - 1) * PROBING_TICK_US;
    struct {
        const char* name;
        probingSchedule_t before;
        uint64_t now;
        uint64_t sleep;
        probingSchedule_t after;
    } cases[] = {
        {"first tick at once", {T, T, 0}, T, 0, {T, T, 1}},
        {"on time: sleep to tick 1's time", {T, T + 5000, 1}, T + 5000, 11683, {T, T + 5000, 2}},
        {"exactly due", {T, T + 2 * 16683, 2}, T + 2 * 16683, 0, {T, T + 2 * 16683, 3}},
        {"100 ms late: 4 ticks skipped", {T, T + 100000, 1}, T + 100000, 0, {T, T + 100000, 6}},
        {"one tick late: 1 skipped", {T, T + 2 * 16683, 1}, T + 2 * 16683, 0, {T, T + 2 * 16683, 3}},
        {"5 s late: still skipping", {T, T + 5016683, 1}, T + 5016683, 0, {T, T + 5016683, 1 + 299 + 1}},
        {"more than 5 s late: re-synchronised", {T, T + 5016684, 1}, T + 5016684, 0, {T + 5016684, T + 5016684, 1}},
        {"clock set back 10 s: re-synchronised", {T, T - 10000000, 3}, T - 10000000, 0,
         {T - 10000000, T - 10000000, 1}},
        {"tick number overflowing on a skip: re-synchronised", {0, LAST_TICKS + 3 * 16683, UINT32_MAX - 1}, 7, 0,
         {7, LAST_TICKS + 3 * 16683, 1}},
    };
    for (const auto& c : cases) {
        probingSchedule_t schedule = c.before;
        EXPECT_EQ(probingNextTick(&schedule, c.now), c.sleep) << c.name;
        EXPECT_EQ(schedule.n, c.after.n) << c.name;
        EXPECT_EQ(schedule.t0, c.after.t0) << c.name;
    }
    // The tick number wrapping to 0 moves the base to that tick.
    probingSchedule_t wrap = {0, static_cast<uint64_t>(UINT32_MAX) * PROBING_TICK_US, UINT32_MAX};
    EXPECT_EQ(probingNextTick(&wrap, 77), 0u);
    EXPECT_EQ(wrap.n, 0u);
    EXPECT_EQ(wrap.t0, 77u);
}

// ---- The service loop ----

uint64_t fakeNow = 5000000000;
std::vector<uint64_t> sleeps;
void fakeSleep(uint64_t us)
{
    sleeps.push_back(us);
    fakeNow += us;
}
uint64_t fakeClock()
{
    return fakeNow;
}
const probingClock_t FAKE_CLOCK = {fakeClock, fakeSleep};

service_t probingService{"probing", "ryn.firmware.probingSrvc", probingInit, probingStart, probingRun, probingStop,
                         99, nullptr};
std::vector<uint32_t> ticks;
std::vector<uint64_t> tickTimes;
std::map<std::string, std::vector<uint32_t>> decoded; // probe name -> ticks
std::vector<std::pair<uint32_t, uint32_t>> everyThird;
int flags[PROBE_COUNT];
uint16_t versionSeen[11];

void onEveryTick(uint32_t n, uint32_t one)
{
    EXPECT_EQ(one, 1u);
    ticks.push_back(n);
    tickTimes.push_back(fakeNow);
    if (ticks.size() == 4)
        flags[PROBE_FPGA_AR_STATUS] = 1; // enabled from the 4th tick on
    if (ticks.size() == 16)
        fakeNow += 10000000; // a clock step of 10 s
    if (ticks.size() == 26)
        probingService.state.store(srvcStopping);
}

void onEveryThird(uint32_t first, uint32_t second)
{
    everyThird.emplace_back(first, second);
}

void recordDecode(probe_t* probe)
{
    decoded[probe->name].push_back(ticks.back());
    if (probe == &probeTable[PROBE_FPGA_IN_VID_STATUS]) {
        memcpy(versionSeen, probe->buffer, sizeof versionSeen);
        if (ticks.size() == 7)
            fakeNow += 100000; // a decoder that takes 100 ms
    }
}

class Probing : public ModelCard {};

TEST_F(Probing, runsDueProbesOnEachTickAndSkipsLateTicks)
{
    control("video lock 9");
    probingSetClock(&FAKE_CLOCK);
    srvcInit(&probingService);
    for (int i = 0; i < PROBE_COUNT; i++) {
        probeTable[i].decoder = recordDecode;
        flags[i] = i == PROBE_FPGA_AR_STATUS ? 0 : 1;
        if (probeTable[i].enable != nullptr)
            probeTable[i].enable = &flags[i];
    }
    probingRegisterCallback(onEveryTick, 1, 0);
    probingRegisterCallback(onEveryThird, 3, 1);
    probingRegisterCallback(nullptr, 1, 0); // ignored
    probingRegisterCallback(onEveryThird, 0, 0); // ignored
    uint64_t start = fakeNow;
    probingService.state.store(srvcRunning);
    probingRun(&probingService);
    probingSetClock(nullptr);

    EXPECT_EQ(ticks, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 12, 13, 14, 15, 16, 17, 18, 19, 20, 1, 2, 3, 4, 5,
                                            6, 7, 8, 9, 10}));
    EXPECT_EQ(tickTimes[0], start); // the first tick at once
    EXPECT_EQ(tickTimes[1], start + PROBING_TICK_US);
    EXPECT_EQ(tickTimes[7], tickTimes[6] + 100000); // tick 12 at once after the late tick 7
    EXPECT_EQ(tickTimes[8], start + 12 * PROBING_TICK_US);
    // Periods count the ticks run, from each probe's first one.
    EXPECT_EQ(decoded["FPGA_in_vid_status"], (std::vector<uint32_t>{1, 3, 5, 7, 13, 15, 17, 19, 1, 3, 5, 7, 9}));
    EXPECT_EQ(decoded["FPGA_md_status"], decoded["FPGA_in_vid_status"]);
    EXPECT_EQ(decoded["FPGA_in_aud_status"], (std::vector<uint32_t>{1, 7, 17, 3, 9}));
    EXPECT_EQ(decoded["GS2960_status"], (std::vector<uint32_t>{1, 5, 13, 17, 1, 5, 9}));
    // Disabled until the 4th tick, its countdown ran on: first read on the 5th.
    EXPECT_EQ(decoded["FPGA_ar_status"], (std::vector<uint32_t>{5, 7, 13, 15, 17, 19, 1, 3, 5, 7, 9}));
    EXPECT_EQ(everyThird.size(), 10u); // ticks 1, 4, 7, 13, 16, 19, 1, 4, 7, 10
    for (const auto& call : everyThird)
        EXPECT_EQ(call, std::make_pair(1u, 1u));
    // The decoder saw what the FPGA holds: the video status of a locked input.
    EXPECT_EQ(versionSeen[0], 9 | 0x0200 | 0x3C00);
}

TEST_F(Probing, aFailedReadIsNotHandedToTheDecoder)
{
    probingSetClock(&FAKE_CLOCK);
    srvcInit(&probingService);
    for (int i = 0; i < PROBE_COUNT; i++) {
        probeTable[i].decoder = recordDecode;
        if (probeTable[i].enable != nullptr)
            probeTable[i].enable = &flags[i];
    }
    probingRegisterCallback(onEveryTick, 1, 0);
    deviceClose(getDevice(DEVICE_INDEX_GS2960)); // its reads fail at once from now on
    probingService.state.store(srvcRunning);
    probingRun(&probingService);
    probingSetClock(nullptr);
    EXPECT_EQ(ticks.size(), 26u);
    EXPECT_TRUE(decoded["GS2960_status"].empty());
    EXPECT_FALSE(decoded["FPGA_in_vid_status"].empty());
}

std::map<std::string, std::vector<uint64_t>> decodedAt; // probe name -> times, us

void recordTime(probe_t* probe)
{
    decodedAt[probe->name].push_back(fakeNow);
    if (probe == &probeTable[PROBE_FPGA_IN_VID_STATUS] && decodedAt[probe->name].size() == 10)
        probingService.state.store(srvcStopping);
}

// Without tick callbacks the even ticks have nothing due: the loop wakes
// only for the ticks with work, each probe still at its own period.
TEST_F(Probing, wakesOnlyForTicksWithWork)
{
    control("video lock 9");
    probingSetClock(&FAKE_CLOCK);
    srvcInit(&probingService);
    for (int i = 0; i < PROBE_COUNT; i++) {
        probeTable[i].decoder = recordTime;
        flags[i] = 1;
        if (probeTable[i].enable != nullptr)
            probeTable[i].enable = &flags[i];
    }
    sleeps.clear();
    uint64_t start = fakeNow;
    probingService.state.store(srvcRunning);
    probingRun(&probingService);
    probingSetClock(nullptr);

    auto every = [start](uint64_t ticks, size_t count) {
        std::vector<uint64_t> times;
        for (size_t k = 0; k < count; k++)
            times.push_back(start + k * ticks * PROBING_TICK_US);
        return times;
    };
    EXPECT_EQ(decodedAt["FPGA_in_vid_status"], every(2, 10)); // ticks 1, 3, ... 19
    EXPECT_EQ(decodedAt["FPGA_dolby_md"], every(2, 10));
    EXPECT_EQ(decodedAt["FPGA_in_aud_status"], every(6, 4)); // ticks 1, 7, 13, 19
    EXPECT_EQ(decodedAt["GS2960_status"], every(4, 5));      // ticks 1, 5, 9, 13, 17
    EXPECT_EQ(sleeps, std::vector<uint64_t>(9, 2 * PROBING_TICK_US));
}

} // namespace
