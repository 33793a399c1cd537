/*
 * Moves a timeval through one 64-bit microsecond total.
 */
#include "TimeOfDay.h"

namespace Veltora {

timeval addMicroseconds(const timeval& time, long long microseconds)
{
    long long total = static_cast<long long>(time.tv_sec) * 1000000LL + time.tv_usec + microseconds;
    long long seconds = total / 1000000LL;
    long long rest = total % 1000000LL;
    // Division truncates toward zero: a total of -1 gives 0 and -1, made -1 s and 999999 us here.
    if (rest < 0) {
        rest += 1000000LL;
        --seconds;
    }
    timeval result;
    result.tv_sec = static_cast<time_t>(seconds);
    result.tv_usec = static_cast<suseconds_t>(rest);
    return result;
}

} // namespace Veltora
