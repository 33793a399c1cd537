// The streaming watchdog against a manager whose liveness answers are
// scripted: one check per period while it answers, the count back to 0
// after a success, the end of the watch when the manager or the watchdog
// goes, and four failures in a row ending the process with the FATAL lines
// and a fresh, empty crash flag (never through a planted link). Time scale
// 50: the 60 s grace in 1.2 s, a 100 ms pass in 2 ms, isAlive's 10 s in 0.2 s.
#include "Management/StreamingManagerForES.h"
#include "Management/WatchDogThread.h"

#include "CapturingLogger.h"
#include "CardTestRoot.h"
#include "Eventually.h"
#include "StreamingGlobals.h"
#include "createObject.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace Veltora;

namespace {

// A root of this process's own, which a death test's child (run again from
// the start, with this process's environment) shares.
const std::string ROOT = [] {
    if (const char* inherited = getenv("WATCHDOG_TEST_ROOT"))
        return std::string(inherited);
    const std::string root = ::testing::TempDir() + "watchdog-root-" + std::to_string(getpid());
    setenv("WATCHDOG_TEST_ROOT", root.c_str(), 1);
    return root;
}();
const bool environmentSet = cardTestEnvironment(ROOT, "50");


// An ES manager whose isAlive answers from a script (true once it is used up).
class ScriptedManager : public StreamingManagerForES {
public:
    ScriptedManager() : StreamingManagerForES("scripted") {}
    bool isAlive(uint32_t seconds) override
    {
        asked = seconds;
        std::lock_guard<std::mutex> lock(scriptMutex);
        ++calls;
        if (script.empty())
            return true;
        const bool answer = script.front();
        script.pop_front();
        return answer;
    }
    std::mutex scriptMutex;
    std::deque<bool> script;
    std::atomic<int> calls{0};
    std::atomic<uint32_t> asked{0};
};

// What the dying process writes: its lines on standard error.
class StderrLogger : public Logger {
public:
    StderrLogger() : Logger("stderr") {}
    void log(LogLevel, const std::string& message, const char*, const char*, int) override
    {
        std::cerr << message << std::endl;
    }
    bool isDebugEnabled() override { return false; }
    bool isWarnEnabled() override { return true; }
    bool isInfoEnabled() override { return false; }
    bool isErrorEnabled() override { return true; }
    bool isFatalEnabled() override { return false; } // FATAL lines are written all the same
};

// A watch over a manager that never answers; does not return.
void watchAFrozenManager()
{
    umask(0077);
    auto manager = createObject<ScriptedManager>();
    manager->script = {false, false, false, false};
    auto dog = createObject<WatchDogThread>(std::make_shared<StderrLogger>(), "Streaming Manager Watchdog", 1);
    dog->setControl(manager);
    std::this_thread::sleep_for(std::chrono::seconds(10));
}

class WatchDog : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(environmentSet); }
    std::shared_ptr<CapturingLogger> log = std::make_shared<CapturingLogger>();
};

TEST_F(WatchDog, checksOncePerPeriodAndForgivesFewerThanFourFailures)
{
    auto manager = createObject<ScriptedManager>();
    manager->script = {false, false, false, true, false, false, false};
    auto dog = createObject<WatchDogThread>(log, "Streaming Manager Watchdog", 1);
    dog->setControl(manager);
    dog->setControl(manager);
    EXPECT_TRUE(log->has(Logger::ERROR, "WatchDogThread::setControl -> Control already set"));
    ASSERT_TRUE(eventually([&] { return manager->calls >= 12; }));
    EXPECT_EQ(manager->asked.load(), 10u);
    const std::string warn = "WatchDogThread -> Streaming manager does not answer requests, check count = ";
    std::vector<std::string> expected;
    for (int round = 0; round < 2; ++round)
        for (int count = 1; count <= 3; ++count)
            expected.push_back(warn + std::to_string(count));
    EXPECT_EQ(log->messages(Logger::WARN), expected);
    EXPECT_TRUE(log->has(Logger::INFO, "WatchDogThread -> STARTING WATCH..."));
    // While it answers: checks go on, one per 1 s period (20 ms here) at
    // most, however late a loaded machine runs them.
    const auto start = std::chrono::steady_clock::now();
    const int before = manager->calls;
    ASSERT_TRUE(eventually([&] { return manager->calls - before >= 4; }));
    const int checks = manager->calls - before;
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_LE(checks, elapsed / std::chrono::milliseconds(20) + 2);
}

TEST_F(WatchDog, endsItsWatchWhenTheManagerGoesOrItIsDestroyed)
{
    {
        auto dog = createObject<WatchDogThread>(log, "Streaming Manager Watchdog", 10);
        dog->setControl(createObject<ScriptedManager>()); // gone at once
        ASSERT_TRUE(eventually([&] { return log->has(Logger::INFO, "WatchDogThread -> ENDING WATCH"); }));
        EXPECT_TRUE(log->has(Logger::DEBUG, "WatchDogThread -> Leaving no more access to streaming control"));
        EXPECT_TRUE(log->has(Logger::DEBUG, "WatchDogThread -> Done! End of work"));
    }
    auto other = std::make_shared<CapturingLogger>();
    auto manager = createObject<ScriptedManager>();
    auto dog = createObject<WatchDogThread>(other, "Streaming Manager Watchdog", 10);
    dog->setControl(manager);
    const auto start = std::chrono::steady_clock::now();
    dog.reset(); // inside the grace
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_TRUE(other->has(Logger::DEBUG, "WatchDogThread -> Leaving for new thread message"));
    EXPECT_TRUE(other->has(Logger::INFO, "WatchDogThread -> ENDING WATCH"));
    EXPECT_EQ(manager->calls, 0);
}

TEST_F(WatchDog, fourFailuresInARowEndTheProcessAndLeaveAFreshCrashFlag)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string flag = crashFlagPath();
    const std::string victim = ROOT + "/victim";
    { std::ofstream(victim) << "keep me"; }
    std::remove(flag.c_str());
    ASSERT_EQ(symlink(victim.c_str(), flag.c_str()), 0); // planted in the shared /tmp
    EXPECT_DEATH(watchAFrozenManager(),
        "check count = 1\n.*check count = 2\n.*check count = 3\n.*check count = 4\n>{67}\nWatchDogThread -> "
        "Streaming manager is frozen, we need to quit now!\n>{67}");
    struct stat st {};
    ASSERT_EQ(lstat(flag.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    std::ifstream kept(victim);
    std::string text;
    std::getline(kept, text);
    EXPECT_EQ(text, "keep me");
    std::remove(flag.c_str());
}

} // namespace
