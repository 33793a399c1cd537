/*
 * Maps source times to card time through one origin per clock domain, set by the domain's first
 * frame and shifted by drift corrections.
 */
#include "Framers/RelayTimeBase.h"

#include "Framers/FramerClock.h"

namespace Veltora {

RelayTimeBase::RelayTimeBase() : m_origins{{{0, 0}, {0, 0}, false}, {{0, 0}, {0, 0}, false}}, m_lastDriftCheck{0, 0}
{
}

timeval RelayTimeBase::toLocal(const timeval& source, bool senderClock, const timeval& now)
{
    Origin& origin = m_origins[senderClock ? 1 : 0];
    if (!origin.set) {
        origin.local = now;
        origin.source = source;
        origin.set = true;
    }
    // With origin.local 1000 s and origin.source 50 s, a source time of 50.024 s becomes 1000.024
    // s.
    return addMicroseconds(origin.local, microsecondsBetween(origin.source, source));
}

void RelayTimeBase::moveOrigins(long long microseconds)
{
    for (Origin& origin : m_origins)
        if (origin.set)
            origin.local = addMicroseconds(origin.local, microseconds);
}

bool RelayTimeBase::isTimeToCheckDrift(const timeval& now)
{
    if (m_lastDriftCheck.tv_sec == 0) {
        m_lastDriftCheck = now;
        return false;
    }
    // Compares whole seconds only: armed at 100.9 s, it fires at 110.0 s, after 9.1 s.
    if (now.tv_sec - m_lastDriftCheck.tv_sec > 9) {
        m_lastDriftCheck = now;
        return true;
    }
    return false;
}

} // namespace Veltora
