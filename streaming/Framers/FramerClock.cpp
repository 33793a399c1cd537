/*
 * Keeps one process-wide clock function behind an atomic pointer, and converts microseconds to 90
 * kHz ticks in integers, 9 per 100 us.
 */
#include "Framers/FramerClock.h"

#include <atomic>

namespace Veltora {

namespace {

void systemTimeOfDay(timeval* now) { gettimeofday(now, nullptr); }

std::atomic<TimeOfDayFunction> installedClock{&systemTimeOfDay};

} // namespace

timeval framerTimeOfDay()
{
    timeval now{0, 0};
    installedClock.load(std::memory_order_acquire)(&now);
    return now;
}

void setFramerClock(TimeOfDayFunction clock)
{
    // Null is never stored, so framerTimeOfDay() calls the pointer unchecked.
    installedClock.store(clock != nullptr ? clock : &systemTimeOfDay, std::memory_order_release);
}

int64_t ticksOf(const timeval& time)
{
    const long long micros = static_cast<long long>(time.tv_sec) * 1000000LL + time.tv_usec;
    const long long quotient = micros * 9 / 100;
    return micros * 9 % 100 < 0 ? quotient - 1 : quotient; // floor, also before the epoch
}

timeval timeOfTicks(int64_t ticks)
{
    long long micros = ticks * 100 / 9;
    // Tick 1 is 11.1 us: 11 would floor back to 0, 12 gives 1; negative quotients already truncate
    // upwards.
    if (ticks * 100 % 9 > 0)
        ++micros; // ceiling
    return addMicroseconds(timeval{0, 0}, micros);
}

int64_t ticksNearest(long long microseconds)
{
    const long long scaled = microseconds * 9;
    // Halves round away from zero: 50 us (4.5 ticks) gives 5, -50 us gives -5.
    return scaled >= 0 ? (scaled + 50) / 100 : -((-scaled + 50) / 100);
}

} // namespace Veltora
