/*
 * Checks how the two environment variables are read and what the refresh thread's loop does. The
 * environment tests walk tables of inputs, setting or unsetting the variable before each check.
 * The thread test swaps in a sleep that returns at once, so hour-long periods pass without
 * waiting; that sleep and the callback append to shared vectors under one mutex, and a condition
 * variable wakes the test.
 */
#include "bootEnv/timeRefresh.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <unistd.h>
#include <vector>

namespace {

TEST(TimeRefresh, periodComesFromTheEnvironmentWithAFloorOfOneHour)
{
    // Text without leading digits and numbers below 3600 both end at the floor. The twenty-digit
    // value overflows 64 bits and ends at the 32-bit ceiling.
    const struct {
        const char* text; // null: unset
        uint32_t seconds;
    } cases[] = {
        {nullptr, 100000}, {"60", 3600}, {"3600", 3600}, {"7200", 7200},
        {"abc", 3600},     {"", 3600},   {"-5", 3600},   {"99999999999999999999", 0xFFFFFFFFu},
    };
    for (const auto& c : cases) {
        if (c.text == nullptr)
            unsetenv("TIME_REFRESH_IN_SECONDS");
        else
            setenv("TIME_REFRESH_IN_SECONDS", c.text, 1);
        EXPECT_EQ(timeRefreshPeriodSeconds(), c.seconds) << (c.text ? c.text : "(unset)");
    }
    unsetenv("TIME_REFRESH_IN_SECONDS");
}

TEST(TimeRefresh, disabledOnlyByTrueInAnyCase)
{
    const struct {
        const char* text;
        bool disabled;
    } cases[] = {{nullptr, false}, {"true", true}, {"TRUE", true}, {"True", true},
                 {"false", false}, {"1", false},   {"", false},    {"true ", false}};
    for (const auto& c : cases) {
        if (c.text == nullptr)
            unsetenv("DISABLE_TIME_UPDATE");
        else
            setenv("DISABLE_TIME_UPDATE", c.text, 1);
        EXPECT_EQ(timeUpdatesDisabled(), c.disabled) << (c.text ? c.text : "(unset)");
    }
    unsetenv("DISABLE_TIME_UPDATE");
}

// The thread's clock: records each requested sleep and lets only the first
// two pass; the third blocks for the rest of the process.
std::mutex mutex;
std::condition_variable changed;
std::vector<uint64_t> sleeps;
std::vector<int> calls; // callback arguments, in order, interleaved with sleeps as -1

void recordingSleep(uint64_t ms)
{
    std::unique_lock<std::mutex> lock(mutex);
    sleeps.push_back(ms);
    calls.push_back(-1);
    changed.notify_all();
    if (sleeps.size() < 3)
        return;
    // Parking with the mutex held would keep the test's wait from ever taking it back.
    lock.unlock();
    for (;;) // parked until the process ends, holding nothing
        pause();
}

void callback(int argument)
{
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(argument);
    changed.notify_all();
}

TEST(TimeRefresh, threadCallsBackWithZeroAfterEachPeriod)
{
    EXPECT_EQ(timeRefreshStart(nullptr, ""), -1);
    setenv("TIME_REFRESH_IN_SECONDS", "60", 1);
    timeRefreshSetSleep(recordingSleep);
    ASSERT_EQ(timeRefreshStart(callback, ""), 0);
    std::unique_lock<std::mutex> lock(mutex);
    // With the third sleep recorded the thread is parked, so both vectors have stopped growing
    // when they are compared.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [] { return sleeps.size() >= 3; }));
    EXPECT_EQ(sleeps, (std::vector<uint64_t>{3600000, 3600000, 3600000}));
    EXPECT_EQ(calls, (std::vector<int>{-1, 0, -1, 0, -1})) << "sleep first, then the callback";
    unsetenv("TIME_REFRESH_IN_SECONDS");
}

} // namespace
