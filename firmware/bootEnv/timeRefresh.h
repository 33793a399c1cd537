#pragma once
// Time refresh: asks the frame controller for the time of day at a long
// period, so that the card's clock follows the frame's.
//
// The period is TIME_REFRESH_IN_SECONDS (decimal, at least 3600 s; 100000 s
// when unset), run on the card's scaled clock. DISABLE_TIME_UPDATE equal to
// "true" (any case) turns time updates off; the frame link reads it.

#include <cstdint>

#define TIME_REFRESH_DEFAULT_SECONDS 100000u
#define TIME_REFRESH_MINIMUM_SECONDS 3600u

// Called on the refresh thread with 0 after every period.
typedef void (*timeRefreshCallback)(int);

// The period in seconds from TIME_REFRESH_IN_SECONDS. Any thread.
uint32_t timeRefreshPeriodSeconds();

// True when DISABLE_TIME_UPDATE is "true" in any case. Any thread.
bool timeUpdatesDisabled();

// Keeps the callback and starts the refresh thread, detached, with a 1 MB
// stack: forever, sleep one period, then call the callback with 0. 0, or -1
// when there is no callback or the thread cannot be created (the frame link
// then closes). Called once, by the frame link's start.
int timeRefreshStart(timeRefreshCallback callback, const char* log);

// Test seam: the thread sleeps through this function (default: the card's
// scaled clock, whole periods even across signals). Set before starting.
void timeRefreshSetSleep(void (*sleepMs)(uint64_t ms));
