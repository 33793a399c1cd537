// The codec ping watchdog and the streaming service's CPU watchdog.
#include "codecControl/codecJobs.h"
#include "codecControl/codecWatchdogs.h"
#include "codecControlHarness.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>
#include <sched.h>

namespace {

std::string readAll(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A stand-in for ping: records its arguments, the time it ran (seconds of
// CLOCK_REALTIME) and its scheduling policy, exits with the code in
// <dir>/answer.
// The times written one a line to `path`.
std::vector<double> readTimes(const std::string& path)
{
    std::vector<double> times;
    std::istringstream lines(readAll(path));
    for (double t; lines >> t;)
        times.push_back(t);
    return times;
}

std::string writeFakePing(const std::string& dir)
{
    std::string path = dir + "/fake-ping";
    // ping-starts and ping-ends: when each run began and when it was about
    // to exit (seconds, wall clock).
    std::ofstream(path) << "#!/bin/sh\n"
                        << "date +%s.%N >> " << dir << "/ping-starts\n"
                        << "echo \"$@\" >> " << dir << "/pings\n"
                        << "sed 's/.*) //' /proc/$$/stat | cut -d' ' -f39 > " << dir << "/policy\n"
                        << "code=$(cat " << dir << "/answer)\n"
                        << "date +%s.%N >> " << dir << "/ping-ends\n"
                        << "exit $code\n";
    chmod(path.c_str(), 0755);
    return path;
}

class CodecPingWatchdog : public ::testing::Test {
protected:
    void SetUp() override
    {
        platformCodecInit(nullptr);
        codecPingState = {1, 0};
        codecPingWatchDog.period.store(WATCHDOG_PING_PERIOD_US);
        m_service.userData = &codecPingWatchDog;
    }
    void TearDown() override { codecPingSetProgram(nullptr); }
    void answer(int code) { std::ofstream(m_root.path() + "/answer") << code; }

    FirmwareTestRoot m_root;
    service_t m_service{"MonitoringWatchDogMG1", "ryn.firmware.watchDogMonitoring", nullptr, nullptr,
                        watchDogMonitoringRun, nullptr, 99, nullptr};
};

TEST_F(CodecPingWatchdog, failedPingResetsTheCodecAndWaitsLonger)
{
    std::string fake = writeFakePing(m_root.path());
    codecPingSetProgram(fake.c_str());
    // The ping runs at normal scheduling even from a real-time thread.
    struct sched_param fifo = {};
    fifo.sched_priority = 99;
    bool realTime = pthread_setschedparam(pthread_self(), SCHED_FIFO, &fifo) == 0;

    struct Step {
        int answer;         // exit code of the stand-in, -1: no program
        int bit;            // status bit 0 afterwards
        uint32_t period;    // microseconds
        unsigned resets;    // "Reset" jobs queued so far
    };
    const Step steps[] = {
        {0, 0, WATCHDOG_PING_FIRST_US, 0},    // first call: no ping
        {0, 0, WATCHDOG_PING_PERIOD_US, 0},
        {1, 1, WATCHDOG_PING_FAILED_US, 1},
        {2, 1, WATCHDOG_PING_FAILED_US, 2},   // still silent 35 s later: reset again
        {0, 0, WATCHDOG_PING_PERIOD_US, 2},
        {127, 0, WATCHDOG_PING_PERIOD_US, 2}, // cannot run: nothing changes
        {-1, 0, WATCHDOG_PING_PERIOD_US, 2},
    };
    int call = 0;
    for (const Step& step : steps) {
        if (step.answer < 0)
            codecPingSetProgram("/nonexistent/ping");
        else
            answer(step.answer);
        codecPingCheck(&m_service);
        EXPECT_EQ(getStatusBit(PLATFORM_STATUS_CODEC_SILENT), step.bit) << "call " << call;
        EXPECT_EQ(codecPingWatchDog.period.load(), step.period) << "call " << call;
        EXPECT_EQ(codecQueuedCount(), step.resets) << "call " << call;
        call++;
    }
    EXPECT_EQ(codecJobQueued("Reset"), 1);
    std::string pings = readAll(m_root.path() + "/pings");
    std::string expected;
    for (int i = 0; i < 5; i++)
        expected += "-c 1 -W 1 -w 2 codec\n";
    EXPECT_EQ(pings, expected);
    if (realTime) {
        EXPECT_EQ(readAll(m_root.path() + "/policy"), "0\n");  // SCHED_OTHER
    }
}

TEST_F(CodecPingWatchdog, realPingSeesTheCodecAndNoticesWhenItStopsAnswering)
{
    codecPingState.first = 0;
    codecPingCheck(&m_service);
    EXPECT_EQ(getStatusBit(PLATFORM_STATUS_CODEC_SILENT), 0);
    EXPECT_EQ(codecQueuedCount(), 0u);

    // This test's network namespace stops answering echo requests.
    const char* ignore = "/proc/sys/net/ipv4/icmp_echo_ignore_all";
    if (!(std::ofstream(ignore) << "1\n"))
        GTEST_SKIP() << "cannot make the loopback ignore pings";
    codecPingCheck(&m_service);
    std::ofstream(ignore) << "0\n";
    EXPECT_EQ(getStatusBit(PLATFORM_STATUS_CODEC_SILENT), 1);
    EXPECT_EQ(codecJobQueued("Reset"), 1);
    EXPECT_EQ(codecPingWatchDog.period.load(), WATCHDOG_PING_FAILED_US);
}

TEST_F(CodecPingWatchdog, serviceThreadPingsAfterItsStartDelayThenEveryPeriodAndEndsWhenPaused)
{
    setenv("QRD_TIME_SCALE", "20", 1);  // 15 s -> 750 ms, 3 s -> 150 ms
    std::string fake = writeFakePing(m_root.path());
    codecPingSetProgram(fake.c_str());
    answer(0);
    service_t configService{"configManager", "", configManagerInit, nullptr, nullptr, nullptr, 0, nullptr};
    srvcInit(&configService);
    configSetIntValue("service.MonitoringWatchDogMG1.enable", 1);
    m_service.userData = &codecPingWatchDog;
    srvcInit(&m_service);
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const double started = static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
    srvcStartAll(&m_service, 1);
    srvcEnable(&m_service);

    // Judged from when each ping ran, not from how many fit a window: a
    // loaded machine may run the thread late, never early. The wait is
    // measured from one ping's end to the next one's start, without the
    // time the ping program itself takes to start and run.
    std::vector<double> starts, ends;
    for (int i = 0; i < 2000 && ends.size() < 4; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        starts = readTimes(m_root.path() + "/ping-starts");
        ends = readTimes(m_root.path() + "/ping-ends");
    }
    ASSERT_GE(ends.size(), 4u);
    ASSERT_GE(starts.size(), ends.size());
    EXPECT_GE(starts[0] - started, 0.750 - 0.005);  // none before the start delay
    double shortest = 1e9;
    for (size_t i = 1; i < ends.size(); i++) {
        EXPECT_GE(starts[i] - ends[i - 1], 0.150 - 0.005) << i;  // never more often than the period
        shortest = std::min(shortest, starts[i] - ends[i - 1]);
    }
    // And every period, not a longer one (the 750 ms start delay, the 1.75 s
    // after a failed ping, an unscaled 3 s).
    EXPECT_LT(shortest, 0.150 + 0.450);

    srvcPause(&m_service);
    for (int i = 0; i < 500 && m_service.state.load() != srvcStopped; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(m_service.state.load(), srvcStopped);
}

// Both watchdog services of the firmware's table, stopped at shutdown: one
// never enabled ends its waiting thread at once; a running one is waited for.
TEST(WatchdogServices, stopEndsTheirThreadsEnabledOrNot)
{
    FirmwareTestRoot root;
    setenv("QRD_TIME_SCALE", "20", 1);
    service_t configService{"configManager", "", configManagerInit, nullptr, nullptr, nullptr, 0, nullptr};
    srvcInit(&configService);
    codecPingSetProgram("/nonexistent/ping");  // a check that changes nothing
    for (bool enabled : {false, true}) {
        for (int index : {SRVC_WATCHDOG_MG1, SRVC_WATCHDOG_SM}) {
            service_t* service = &firmwareServices[index];
            configSetIntValue((std::string("service.") + service->name + ".enable").c_str(), enabled ? 1 : 0);
            srvcInit(service);
            srvcStartAll(service, 1);
            srvcEnable(service);
            EXPECT_EQ(service->state.load(), enabled ? srvcRunning : srvcStopped) << service->name;
            srvcStop(service);
            for (int i = 0; i < 500 && service->state.load() != srvcStopped; i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_EQ(service->state.load(), srvcStopped) << service->name << (enabled ? " enabled" : " idle");
        }
    }
    codecPingSetProgram(nullptr);
}

// Where the stand-in /proc files of a test lie.
std::string fakeProcDirectory;

// Reads "<fakeProcDirectory>/proc/..." in place of the kernel's file.
bool readFakeProc(const char* path, char* line)
{
    std::ifstream in(fakeProcDirectory + path);
    return static_cast<bool>(in.getline(line, WATCHDOG_PROC_LINE));
}

// The CPU watch against /proc files written by the test, read through an
// injected reader, with the codec control and the fake streaming service
// running.
class StreamingCpuWatchdog : public CodecControlHarness {
protected:
    void SetUp() override
    {
        CodecControlHarness::SetUp();
        m_fake.script("{\"pid\": 4242}");
        fakeProcDirectory = m_root.path() + "/fake";
        std::filesystem::create_directories(fakeProcDirectory + "/proc/4242");
        streamingCpuSetReader(readFakeProc);
        m_service.userData = &streamingCpuWatchDog;
    }
    void TearDown() override
    {
        streamingCpuSetReader(nullptr);
        CodecControlHarness::TearDown();
    }
    // One check with the given totals (clock ticks).
    int sample(uint64_t system, uint64_t process)
    {
        std::ofstream(fakeProcDirectory + "/proc/stat")
            << "cpu  " << system / 2 << " 0 0 " << system - system / 2 << " 7 0 0 0 0 0\ncpu0 1 2 3 4\n";
        std::ofstream(fakeProcDirectory + "/proc/4242/stat")
            << "4242 (flow host) S 1 4242 4242 0 -1 4194560 2451 0 0 0 " << process / 3 << " "
            << process - process / 3 << " 0 0 20 0 12 0 5039 1052672 3180 18446744073709551615\n";
        return streamingManagerCpuCheck(&m_service);
    }

    service_t m_service{"MonitoringWatchDogSM", "ryn.firmware.watchDogMonitoring", nullptr, nullptr,
                        watchDogMonitoringRun, nullptr, 99, nullptr};
};

TEST_F(StreamingCpuWatchdog, tenHighChecksInARowFlagTheServiceAndHaveItSetUpAgain)
{
    EXPECT_EQ(sample(1000, 0), WATCHDOG_NOT_NOW);  // the service is not up yet
    startCard();
    ASSERT_TRUE(m_fake.waitForLine("PUT /server state=start"));
    ASSERT_TRUE(codecStreamingServiceUp());

    uint64_t system = 1000, process = 0;
    EXPECT_EQ(sample(system, process), WATCHDOG_DONE);  // first sample
    for (int i = 0; i < 9; i++)
        sample(system += 100, process += 95);
    EXPECT_EQ(sample(system += 100, process += 80), WATCHDOG_DONE);  // the tenth is not high
    EXPECT_EQ(getStatusBit(PLATFORM_STATUS_STREAMING_BUSY), 0);
    EXPECT_TRUE(codecStreamingServiceUp());

    for (int i = 0; i < 9; i++)
        sample(system += 100, process += 90);
    EXPECT_EQ(getStatusBit(PLATFORM_STATUS_STREAMING_BUSY), 0);
    size_t from = m_fake.requests().size();
    sample(system += 100, process += 90);
    EXPECT_EQ(getStatusBit(PLATFORM_STATUS_STREAMING_BUSY), 1);

    // The job thread's next check finds the service "again": the server is
    // made anew, and the watch starts over with a first sample.
    ASSERT_TRUE(m_fake.waitForLine("DELETE /server", from));
    EXPECT_TRUE(m_fake.waitForLine("PUT /server state=start", from));
    EXPECT_TRUE(codecStreamingServiceUp());
    EXPECT_EQ(sample(system += 100, process += 10), WATCHDOG_DONE);
    EXPECT_EQ(getStatusBit(PLATFORM_STATUS_STREAMING_BUSY), 1);  // no share from a first sample
    sample(system += 100, process += 10);
    EXPECT_EQ(getStatusBit(PLATFORM_STATUS_STREAMING_BUSY), 0);
}

TEST_F(StreamingCpuWatchdog, aProcessGoneHasTheServiceCheckedAtOnceAndTheWatchStartOver)
{
    startCard();
    ASSERT_TRUE(m_fake.waitForLine("PUT /server state=start"));
    EXPECT_EQ(sample(1000, 0), WATCHDOG_DONE);
    std::filesystem::remove_all(fakeProcDirectory + "/proc/4242");
    testing::internal::CaptureStdout();
    EXPECT_EQ(streamingManagerCpuCheck(&m_service), WATCHDOG_NO_RESULT);
    EXPECT_FALSE(streamingCpuWatch.valid);
    // Said, and the service checked, once for the process.
    EXPECT_EQ(streamingManagerCpuCheck(&m_service), WATCHDOG_NO_RESULT);
    std::string said = testing::internal::GetCapturedStdout();
    EXPECT_EQ(said.find("codec watchdog: streaming service process 4242 gone, checking the service now\n"),
              said.rfind("codec watchdog: streaming service process 4242 gone, checking the service now\n"))
        << said;
    EXPECT_NE(said.find("process 4242 gone"), std::string::npos) << said;
    std::filesystem::create_directories(fakeProcDirectory + "/proc/4242");
    EXPECT_EQ(sample(1100, 99), WATCHDOG_DONE);  // a first sample again: no decision
    EXPECT_EQ(getStatusBit(PLATFORM_STATUS_STREAMING_BUSY), 0);
}

// On the card the card root (QRD_ROOT) holds no /proc: the watch reads the
// kernel's files, takes samples of the real service process and decides.
using StreamingCpuWatchOnTheCard = CodecControlHarness;

TEST_F(StreamingCpuWatchOnTheCard, samplesTheKernelsProcWhateverTheCardRoot)
{
    ASSERT_NE(getenv("QRD_ROOT"), nullptr);
    ASSERT_FALSE(std::filesystem::exists(m_root.path() + "/proc"));
    // This test process stands for the streaming service: it is idle.
    m_fake.script("{\"pid\": " + std::to_string(getpid()) + "}");
    startCard();
    ASSERT_TRUE(m_fake.waitForLine("PUT /server state=start"));
    service_t service{"MonitoringWatchDogSM", "ryn.firmware.watchDogMonitoring", nullptr, nullptr,
                      watchDogMonitoringRun, nullptr, 99, &streamingCpuWatchDog};

    // The watch record is the codec mutex's (the job thread may reset it).
    auto highCount = [] {
        std::lock_guard<std::mutex> lock(codecMutex);
        return streamingCpuWatch.highCount;
    };
    ASSERT_EQ(streamingManagerCpuCheck(&service), WATCHDOG_DONE);
    {
        std::lock_guard<std::mutex> lock(codecMutex);
        ASSERT_TRUE(streamingCpuWatch.valid) << "no sample from /proc";
        // Five high checks and the bit already set: a low share must clear
        // both, once the kernel's clock has advanced between two samples.
        streamingCpuWatch.highCount = 5;
    }
    setStatusBit(PLATFORM_STATUS_STREAMING_BUSY, 1);
    for (int i = 0; i < 500 && highCount() != 0; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(streamingManagerCpuCheck(&service), WATCHDOG_DONE);
    }
    EXPECT_EQ(highCount(), 0);
    EXPECT_EQ(getStatusBit(PLATFORM_STATUS_STREAMING_BUSY), 0);
}

} // namespace
