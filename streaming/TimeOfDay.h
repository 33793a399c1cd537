#pragma once
// Times of day as live555 and the relays carry them (timeval): spans between
// two of them, moves by a span, and the zero time that stands for "none".
// Plain arithmetic on values; any thread.

#include <sys/time.h>

namespace Veltora {

// Microseconds from `from` to `to`; negative when `to` is earlier.
inline long long microsecondsBetween(const timeval& from, const timeval& to)
{
    return (static_cast<long long>(to.tv_sec) - from.tv_sec) * 1000000LL + (to.tv_usec - from.tv_usec);
}

// `time` moved by `microseconds` (may be negative), normalised.
timeval addMicroseconds(const timeval& time, long long microseconds);

inline bool isZero(const timeval& time) { return time.tv_sec == 0 && time.tv_usec == 0; }

inline bool sameTime(const timeval& a, const timeval& b) { return a.tv_sec == b.tv_sec && a.tv_usec == b.tv_usec; }

} // namespace Veltora
