#pragma once
// The time of day of the framing layer: the card's wall clock, read by the
// frame assemblers, the MP2T replay and the delay framer for the times they
// stamp and the periods they measure.
//
// On the card it is gettimeofday. A test that drives a chain on a simulated
// live555 scheduler puts its own clock in, so that periods of seconds to
// minutes (drift checks every 10 s, level windows of 30 s) run in no time.
// Installed and removed by the test's main thread while no chain runs; read
// from the thread of the chain's live555 loop.

#include "TimeOfDay.h"

#include <cstdint>
#include <sys/time.h>

namespace Veltora {

// A clock: fills the current time of day.
using TimeOfDayFunction = void (*)(timeval* now);

// The current time of day by the installed clock.
timeval framerTimeOfDay();

// Installs `clock`; nullptr goes back to gettimeofday.
void setFramerClock(TimeOfDayFunction clock);

// The 90 kHz clock of the transport stream. A time is turned into ticks by
// flooring, as the multiplexor's input does (seconds x 90000 + us x 9 / 100);
// ticks go back into the time that floors to exactly them (the microsecond
// rounded up), so a tick count survives the trip whole.
int64_t ticksOf(const timeval& time);
timeval timeOfTicks(int64_t ticks);
// A span in microseconds as the nearest whole number of ticks.
int64_t ticksNearest(long long microseconds);

} // namespace Veltora
