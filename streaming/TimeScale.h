#pragma once
// How long the library's fixed waits last on this card.
//
// The rule, for every wait whose length the design fixes (a gate's enter
// and wait, a queue's pop, a command's waitDone, the workers' start, post
// and exit limits, sleepExecution and the workers' sleeps, the timer
// thread's period, the live555 task delays of the reception side: its read
// watchdog, its QoS checks, its wait for an RTSP answer): callers pass the
// card's own value, and the primitive that waits divides it by the time
// scale QRD_TIME_SCALE, once, through the helpers below. Unset (always so on
// the card) the scale is 1 and every wait is exact; time-scaled tests of the
// relays then see every period shortened by the same factor, so their
// sequences stay the same. WAIT_NO_LIMIT stays without limit, a zero wait
// stays zero, and any other wait lasts at least 1 ms (1 us for a task
// delay). Elapsed times (statistics, bit rates) are measured on the real
// clock and never scaled.
//
// Any thread; the scale is read once per process.

#include <chrono>
#include <cstdint>

namespace Veltora {

// `milliseconds` as this card waits them.
std::chrono::milliseconds scaledMilliseconds(uint64_t milliseconds);
// `seconds` as this card waits them.
std::chrono::milliseconds scaledSeconds(uint64_t seconds);
// A live555 task delay of `microseconds` as this card waits it.
int64_t scaledMicroseconds(int64_t microseconds);

} // namespace Veltora
