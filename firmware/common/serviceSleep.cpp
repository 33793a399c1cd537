/*
 * Lets one thread cut short another's timed sleep through a mutex-guarded flag, which stays set
 * until serviceSleepArm clears it, so a wake that comes before the sleep still counts.
 */
#include "serviceSleep.h"

#include <chrono>

void serviceSleepArm(serviceSleeper_t* sleeper)
{
    std::lock_guard<std::mutex> guard(sleeper->lock);
    sleeper->woken = false;
}

bool serviceSleep(serviceSleeper_t* sleeper, uint64_t ms)
{
    std::unique_lock<std::mutex> guard(sleeper->lock);
    return !sleeper->wake.wait_for(guard, std::chrono::milliseconds(ms), [sleeper] { return sleeper->woken; });
}

void serviceSleepWake(serviceSleeper_t* sleeper)
{
    std::lock_guard<std::mutex> guard(sleeper->lock);
    sleeper->woken = true;
    sleeper->wake.notify_all();
}
