#pragma once
// A sleep of a service thread that the service's stop hook can cut short, so
// that a run hook sleeping seconds between polls returns within the
// framework's stop wait.
//
// Threads: serviceSleep on the service thread; serviceSleepWake from the
// stop hook (main thread); serviceSleepArm from the init hook.

#include <condition_variable>
#include <cstdint>
#include <mutex>

typedef struct serviceSleeper {
    std::mutex lock;
    std::condition_variable wake;
    bool woken = false;
} serviceSleeper_t;

// Clears a previous wake (init hook).
void serviceSleepArm(serviceSleeper_t* sleeper);
// Sleeps `ms` milliseconds (not scaled). true when the time passed, false
// when serviceSleepWake cut it short (and at once once it has been called).
bool serviceSleep(serviceSleeper_t* sleeper, uint64_t ms);
// Ends every present and later serviceSleep at once.
void serviceSleepWake(serviceSleeper_t* sleeper);
