// The service framework over small tables of recording services.
#include "common/service.h"
#include "common/threadStart.h"
#include "configManager/configManager.h"
#include "firmwareTestRoot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Stages of 10 ms instead of 100 ms (read once, before the first stage).
const int timeScaleSet = setenv("QRD_TIME_SCALE", "10", 1);

// Hooks may record from several service threads at once, so each append takes this lock.
std::mutex eventsLock;
std::vector<std::string> events;
// Calls of runHook for each service, indexed by the number makeService stores in userData, so that
// number must stay within 0 to 3.
std::atomic<int> runCalls[4];

void record(const std::string& event)
{
    std::lock_guard<std::mutex> lock(eventsLock);
    events.push_back(event);
}

// Leaves a trace of the call, so that a test can compare the order of the starts and see that a
// service was skipped.
status startHook(service_t* service)
{
    record(std::string("start ") + service->name);
    return OK;
}

// A run hook that supports pausing: works while running, returns on stop.
status runHook(service_t* service)
{
    // Counted before the loop, so a test can wait for the count to reach 1 as the sign that the
    // hook was entered; a second entry would show as 2.
    runCalls[reinterpret_cast<intptr_t>(service->userData)]++;
    while (srvcKeepRunning(service))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    record(std::string("run returned ") + service->name);
    return OK;
}

// The index travels in the userData pointer as a plain integer; runHook casts it back and nothing
// dereferences it. There is no init hook, and the stop hook only returns OK.
service_t makeService(const char* name, intptr_t index, int priority = 10)
{
    return service_t{name, "ryn.firmware.test", nullptr, startHook, runHook, [](service_t*) { return OK; },
                     priority, reinterpret_cast<void*>(index)};
}

// configSetIntValue ignores keys outside the configuration table, so `name` has to be a service
// the table knows. That is why the tests give their services names such as "probing" and "halvex".
void setKeys(const char* name, int enable, int postpone)
{
    configSetIntValue((std::string("service.") + name + ".enable").c_str(), enable);
    configSetIntValue((std::string("service.") + name + ".postponeStartup").c_str(), postpone);
}

// Polls up to 500 times, 10 ms apart, so a condition that stays false costs about 5 seconds. The
// check after the loop catches one that came true during the last sleep.
bool waitFor(const std::function<bool()>& condition)
{
    for (int i = 0; i < 500; i++) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

class ServiceFramework : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(timeScaleSet, 0);
        // Its init hook creates the key table and puts every entry back to 0, so keys set by an
        // earlier test do not carry over.
        service_t configService{"configManager", "", configManagerInit, nullptr, nullptr, nullptr, 0, nullptr};
        srvcInit(&configService);  // no configuration file: every key 0
        // The events and counters are globals that outlive a single test, so each test starts by
        // emptying them.
        events.clear();
        for (auto& calls : runCalls)
            calls = 0;
    }
    FirmwareTestRoot root;
};

TEST_F(ServiceFramework, startsEachServiceAtItsStageAndNeverOneWithANegativeStage)
{
    service_t table[4] = {makeService("probing", 0), makeService("debuger", 1), makeService("halvex", 2),
                          makeService("platformLed", 3)};
    // A postponeStartup of 150 is expected to be cut to stage 99, while -1 is kept as it is and
    // means the service is not started at all.
    struct {
        int postpone;
        int expectedStage;
    } const cases[4] = {{0, 0}, {2, 2}, {150, 99}, {-1, -1}};
    for (int i = 0; i < 4; i++)
        setKeys(table[i].name, 1, cases[i].postpone);

    srvcInitAll(table, 4);
    EXPECT_TRUE(std::filesystem::exists(root.path() + "/var/run/rynfirmware"));
    srvcStartAll(table, 4);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(table[i].startStage, cases[i].expectedStage) << table[i].name;
    // The list holds no entry for platformLed, and the other three follow their stages 0, 2 and
    // 99.
    EXPECT_EQ(events, (std::vector<std::string>{"start probing", "start debuger", "start halvex"}));
    EXPECT_FALSE(table[3].threadStarted.load());

    srvcEnableAll(table, 4);
    ASSERT_TRUE(waitFor([] { return runCalls[0] == 1 && runCalls[1] == 1 && runCalls[2] == 1; }));
    // Enabled but never started: no thread to wake, the service stays stopped.
    EXPECT_EQ(table[3].state.load(), srvcStopped);

    srvcPauseAll(table, 4);
    srvcStopAll(table, 4);
    // The three services that ran must end as srvcStopped. The one that had no thread is expected
    // to stay at srvcStopping, since no thread is there to complete the change.
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(table[i].state.load(), i < 3 ? srvcStopped : srvcStopping) << table[i].name;
    EXPECT_EQ(runCalls[3].load(), 0);
}

TEST_F(ServiceFramework, onlyAnEnableValueOfOneRunsTheService)
{
    service_t table[3] = {makeService("probing", 0), makeService("debuger", 1), makeService("halvex", 2)};
    // The value 2 tells a test for exactly 1 apart from a test for non-zero: debuger must stay
    // stopped just like halvex, whose key is 0.
    const int enables[3] = {1, 2, 0};
    for (int i = 0; i < 3; i++)
        setKeys(table[i].name, enables[i], 0);

    srvcInitAll(table, 3);
    srvcStartAll(table, 3);
    srvcEnableAll(table, 3);
    // The run hook is entered on the service's own thread some time after srvcEnableAll, so the
    // states are compared only once the count shows it.
    ASSERT_TRUE(waitFor([] { return runCalls[0] == 1; }));
    EXPECT_EQ(table[0].state.load(), srvcRunning);
    EXPECT_EQ(table[1].state.load(), srvcStopped);
    EXPECT_EQ(table[2].state.load(), srvcStopped);

    // A service that was never enabled does not make stop wait: its thread
    // wakes and ends without running its hook.
    auto before = std::chrono::steady_clock::now();
    srvcStop(&table[1]);
    srvcStop(&table[2]);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(400));
    srvcStop(&table[0]);
    EXPECT_EQ(table[0].state.load(), srvcStopped);
    EXPECT_EQ(runCalls[1].load() + runCalls[2].load(), 0);
    // The hook records this as its last step, so finding it here shows that the hook had returned
    // when srvcStop came back.
    EXPECT_EQ(events.back(), "run returned probing");
    // The woken threads end on their own; the table must outlive them.
    EXPECT_TRUE(waitFor([&] { return table[1].state.load() == srvcStopped && table[2].state.load() == srvcStopped; }));
}

TEST_F(ServiceFramework, runsAtNormalPriorityWhenRealTimeIsRefused)
{
    // Priority 0 is not a SCHED_FIFO priority, so the thread cannot get it.
    service_t table[1] = {makeService("probing", 0, 0)};
    setKeys("probing", 1, 0);
    // The capture begins before the service starts and ends after it has stopped, so the message
    // is caught whichever of the steps prints it.
    testing::internal::CaptureStdout();
    srvcInitAll(table, 1);
    srvcStartAll(table, 1);
    srvcEnableAll(table, 1);
    // The result is kept and checked only after the capture has ended; a fatal assertion here
    // would leave the test with stdout still redirected.
    bool ran = waitFor([] { return runCalls[0] == 1; });
    srvcPauseAll(table, 1);
    srvcStopAll(table, 1);
    std::string output = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ran);
    EXPECT_EQ(table[0].state.load(), srvcStopped);
    EXPECT_NE(output.find("service probing: cannot run at SCHED_FIFO priority 0"), std::string::npos) << output;
}

TEST(ThreadNames, fitFifteenCharactersWordByWord)
{
    struct {
        const char* name;
        const char* shortName;
    } const cases[] = {
        {"debuger", "debuger"},
        {"platformCodecMon", "platforCodecMon"},
        {"MonitoringWatchDogMG1", "MoniWatchDogMG1"},
        {"MonitoringWatchDogSM", "MonitWatchDogSM"},
        {"platformCodecMonitor", "platfCodecMonit"},
        {"MODULE-SIMM72", "MODULE-SIMM72"},
        {"", ""},
    };
    for (const auto& c : cases) {
        // One byte more than the longest name, for the terminating zero.
        char out[THREAD_NAME_MAX + 1];
        threadShortName(c.name, out);
        EXPECT_STREQ(out, c.shortName) << c.name;
    }
}

}  // namespace
