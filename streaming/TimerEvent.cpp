/*
 * Fixes a timer's expiry once, at construction, from the monotonic clock, and leaves it to the
 * caller to poll hasExpired. The first poll that succeeds stamps the clearing time, from which
 * getClearingTimeInMs works out how long the timer really took.
 */
#include "TimerEvent.h"

#include "TimeScale.h"

#include <ctime>

namespace Veltora {

namespace {

constexpr int64_t NS_PER_SECOND = 1000000000;

TimerEvent::Time now()
{
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return {static_cast<int64_t>(ts.tv_sec), static_cast<int32_t>(ts.tv_nsec)};
}

int64_t toMs(const TimerEvent::Time& time)
{
    return time.seconds * 1000 + time.nanoseconds / 1000000;
}

} // namespace

TimerEvent::TimerEvent(uint32_t id, uint32_t timeoutMs) : m_id(id), m_creationTime(now()), m_clearingTime{0, 0}
{
    const uint64_t timeout = static_cast<uint64_t>(scaledMilliseconds(timeoutMs).count());
    int64_t seconds = m_creationTime.seconds + static_cast<int64_t>(timeout / 1000);
    int64_t nanoseconds = m_creationTime.nanoseconds + static_cast<int64_t>(timeout % 1000) * 1000000;
    // One carry is enough, as both parts are below a second: 5.8 s plus 1500 ms gives 6 s and
    // 1300000000 ns, then 7.3 s.
    if (nanoseconds >= NS_PER_SECOND) {
        ++seconds;
        nanoseconds -= NS_PER_SECOND;
    }
    m_expiryTime = {seconds, static_cast<int32_t>(nanoseconds)};
}

const char* TimerEvent::getDescription() const
{
    return "Timer event";
}

uint32_t TimerEvent::getId() const
{
    return m_id;
}

bool TimerEvent::hasExpired()
{
    const Time current = now();
    if (toMs(current) <= toMs(m_expiryTime))
        return false;
    if (m_clearingTime.seconds <= 0 && m_clearingTime.nanoseconds == 0)
        m_clearingTime = current;
    return true;
}

int64_t TimerEvent::getClearingTimeInMs() const
{
    // 0 is unambiguous: expiry is never before creation and clearing needs a later millisecond, so
    // an expired timer gives at least 1.
    if (m_clearingTime.seconds <= 0 && m_clearingTime.nanoseconds == 0)
        return 0;
    return toMs(m_clearingTime) - toMs(m_creationTime);
}

} // namespace Veltora
