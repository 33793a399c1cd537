#pragma once
// How long the library's fixed waits last on this card.
//
// The rule: every period that the design fixes (the workers' sleeps and
// sleepExecution, a gate's wait, a queue's pop, the timer thread's period,
// the live555 task delays of both sides: retries, pauses, idle and read
// watches, QoS checks, announcements, wake-ups) is passed at the card's own
// value, and the primitive that waits divides it by the time scale
// QRD_TIME_SCALE, once, through the helpers below. Answer limits -- how long
// a caller waits for another's answer (a gate's enter: a command's waitDone,
// the workers' start, post and exit handshakes, isAlive; a relay client's
// wait for an RTSP answer) -- are never scaled: a loaded machine needs all
// of them. Unset (always so on the
// card) the scale is 1 and every wait is exact; time-scaled tests of the
// relays then see every period shortened by the same factor, so their
// sequences stay the same. WAIT_NO_LIMIT stays without limit, a zero wait
// stays zero, and any other scaled wait lasts at least 1 ms (1 us for a
// task delay). Elapsed times (statistics, bit rates) are measured on the
// real clock and never scaled.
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
