/*
 * Times one idle check: arm() sets the due time, lookAgainIn() puts judging off while input waits,
 * and muchLate() weighs the lateness reported.
 */
#include "IdleCheckTiming.h"

#include "TimeScale.h"
#include "WakeableScheduler.h"

namespace Veltora {

int64_t IdleCheckTiming::arm()
{
    const int64_t delay = scaledMicroseconds(m_periodUs);
    m_due = std::chrono::steady_clock::now() + std::chrono::microseconds(delay);
    m_looks = 0;
    return delay;
}

int64_t IdleCheckTiming::lookAgainIn(TaskScheduler& scheduler, int64_t& lateMs)
{
    lateMs = -1;
    WakeableScheduler* wakeable = WakeableScheduler::of(scheduler);
    // The division truncates: a 25000 µs period allows two more looks, one under 10000 µs none.
    if (m_looks >= m_periodUs / LOOK_AGAIN_US || wakeable == nullptr || !wakeable->inputWaiting()) {
        m_looks = 0;
        return 0;
    }
    if (m_looks++ == 0)
        lateMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_due).count();
    return scaledMicroseconds(LOOK_AGAIN_US);
}

bool IdleCheckTiming::muchLate(int64_t lateMs) const
{
    // Lateness becomes microseconds to compare with the scaled period, as m_due was set from it.
    return lateMs * 1000 > scaledMicroseconds(m_periodUs) / 2;
}

} // namespace Veltora
