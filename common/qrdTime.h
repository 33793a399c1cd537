#pragma once
// Time scale of the simulated card.
//
// The card's periods run from seconds to minutes (flush after 10 s, pings
// every 3 s, resets 35 s apart ...). Black-box tests shorten them with the
// environment variable QRD_TIME_SCALE: a scale of 10 makes every period that
// goes through these helpers ten times shorter. Unset, empty or invalid: 1
// (real time; always so on the card). Thread-safe.

#include <cstdint>

// The scale factor (>= 1).
double qrdTimeScale();

// A period of `ms` milliseconds as it runs on this card (at least 1 ms for a
// non-zero period).
uint64_t qrdScaledMs(uint64_t ms);

// Sleeps for the scaled period; returns early only if a signal interrupts it.
void qrdSleepMs(uint64_t ms);

// Milliseconds of the monotonic clock, not scaled: for deadlines and elapsed
// times.
uint64_t qrdMonotonicMs();
