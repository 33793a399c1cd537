/*
 * Reads the time-update settings from the environment and runs a detached thread that sleeps one
 * period, calls back, and repeats without end. The start function stores the callback in an atomic
 * that the thread loads after each sleep; a replacement sleep function travels through a second
 * atomic. The period is read once, as the thread begins, so a later change of the variable does
 * not reach a running thread.
 */
#include "timeRefresh.h"
#include "common/threadStart.h"

#include "qrdTime.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <strings.h>

namespace {

#define TIME_REFRESH_THREAD_STACK (1024u * 1024u)

std::atomic<timeRefreshCallback> timeRefreshNotify{nullptr};
std::atomic<void (*)(uint64_t)> timeRefreshSleepHook{nullptr};

// Sleeps the whole scaled period; a signal does not cut it short.
void timeRefreshSleep(uint64_t ms)
{
    uint64_t scaled = qrdScaledMs(ms);
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(scaled / 1000);
    deadline.tv_nsec += static_cast<long>((scaled % 1000) * 1000000);
    // The added remainder can pass one second: 700000000 ns plus 500 ms gives 1200000000, which
    // becomes one more second and 200000000 ns.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    // The deadline is absolute, so a retry after a signal waits just for the time still left.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

void* timeRefreshThread(void*)
{
    // Widened before multiplying, since the largest period, 4294967295 s, times 1000 does not fit
    // in 32 bits.
    uint64_t periodMs = static_cast<uint64_t>(timeRefreshPeriodSeconds()) * 1000u;
    for (;;) {
        if (auto sleepHook = timeRefreshSleepHook.load())
            sleepHook(periodMs);
        else
            timeRefreshSleep(periodMs);
        if (auto callback = timeRefreshNotify.load())
            callback(0);
    }
    return nullptr;
}

} // namespace

uint32_t timeRefreshPeriodSeconds()
{
    const char* text = getenv("TIME_REFRESH_IN_SECONDS");
    if (text == nullptr)
        return TIME_REFRESH_DEFAULT_SECONDS;
    // Read as a decimal number: leading digits count, anything else is 0.
    char* end = nullptr;
    errno = 0;
    long long seconds = strtoll(text, &end, 10);
    // The floor is tested before ERANGE, so a hugely negative number ends at the minimum, not the
    // maximum.
    if (end == text || seconds < static_cast<long long>(TIME_REFRESH_MINIMUM_SECONDS))
        return TIME_REFRESH_MINIMUM_SECONDS;
    if (errno == ERANGE || seconds > 0xFFFFFFFFLL)
        return 0xFFFFFFFFu;
    return static_cast<uint32_t>(seconds);
}

bool timeUpdatesDisabled()
{
    const char* text = getenv("DISABLE_TIME_UPDATE");
    return text != nullptr && strcasecmp(text, "true") == 0;
}

int timeRefreshStart(timeRefreshCallback callback, const char* log)
{
    (void)log; // the log handle is only carried
    if (callback == nullptr)
        return -1;
    timeRefreshNotify = callback;
    pthread_t thread;
    int rc = threadStart(&thread, TIME_REFRESH_THREAD_STACK, threadDetached, timeRefreshThread, nullptr,
                         "timeRefresh");
    if (rc != 0) {
        printf("timeRefresh: cannot start the refresh thread: %s\n", strerror(rc));
        return -1;
    }
    return 0;
}

void timeRefreshSetSleep(void (*sleepMs)(uint64_t ms))
{
    timeRefreshSleepHook = sleepMs;
}
