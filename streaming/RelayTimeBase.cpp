/*
 * Maps source presentation times onto the card's clock, times audio against video, and measures
 * the sender's drift. toLocal opens a domain at its first frame and keeps the latest mapped time,
 * from which a later opening may continue; moveOrigins shifts both together. Each picture reported
 * to noteVideoServed updates the video state and then releases the waiting audio, while
 * holdsAheadOfVideo and audioWaitUs read that state. Lateness gathers between drift checks, and
 * driftSinceReference uses it up.
 */
#include "RelayTimeBase.h"

#include "TimeOfDay.h"

#include <algorithm>
#include <cmath>

namespace Veltora {

namespace {
constexpr long long NEW_DOMAIN_STEP_US = 1000; // after the latest frame: a distinct 90 kHz time
} // namespace

RelayTimeBase::RelayTimeBase()
    : m_origins{{{0, 0}, {0, 0}, false}, {{0, 0}, {0, 0}, false}}, m_latest{0, 0}, m_lastDriftCheck{0, 0}
{
}

timeval RelayTimeBase::toLocal(const timeval& source, bool senderClock, const timeval& now)
{
    Origin& origin = m_origins[senderClock ? 1 : 0];
    if (!origin.set) {
        const timeval afterLatest = addMicroseconds(m_latest, NEW_DOMAIN_STEP_US);
        // With the latest frame at 10.0 s and now at 9.5 s the domain starts at 10.001 s; with now
        // at 12.0 s it starts at 12.0 s.
        origin.local = !isZero(m_latest) && microsecondsBetween(now, afterLatest) > 0 ? afterLatest : now;
        origin.source = source;
        origin.set = true;
        // Lateness on the new mapping is not that of the old one.
        m_referenceSet = false;
        m_latenessNoted = false;
        for (KindLateness& kind : m_kinds)
            kind = KindLateness();
    }
    const timeval mapped = addMicroseconds(origin.local, microsecondsBetween(origin.source, source));
    // Frames mapped out of time order do not pull this mark back.
    if (isZero(m_latest) || microsecondsBetween(m_latest, mapped) > 0)
        m_latest = mapped;
    return mapped;
}

void RelayTimeBase::moveOrigins(long long microseconds)
{
    m_originMovesUs += microseconds;
    for (Origin& origin : m_origins)
        if (origin.set)
            origin.local = addMicroseconds(origin.local, microseconds);
    // The mark moves with the frames it came from, so a domain opened after a correction continues
    // from corrected times. Zero must stay zero: it means no frame yet.
    if (!isZero(m_latest))
        m_latest = addMicroseconds(m_latest, microseconds);
}

bool RelayTimeBase::holdsArrivalTime(const timeval& now)
{
    if (isZero(m_arrivalWaitStart))
        m_arrivalWaitStart = now;
    // The start is never reset, so once the 5 s are over no later stream is held either.
    return microsecondsBetween(m_arrivalWaitStart, now) < SENDER_CLOCK_WAIT_US;
}

void RelayTimeBase::removeVideoStream()
{
    if (m_videoStreams > 0)
        --m_videoStreams;
}

void RelayTimeBase::noteVideoServed(const timeval& local, const timeval& now)
{
    if (isZero(m_videoLatest) || microsecondsBetween(m_videoLatest, local) > 0) {
        if (!isZero(m_videoLatest))
            m_videoSpacingUs = microsecondsBetween(m_videoLatest, local);
        m_videoLatest = local;
    }
    // Set for a picture out of time order too: it shows that video still flows, though the latest
    // time and the spacing stay.
    m_videoServedAt = now;
    noteVideoLag(microsecondsBetween(m_videoLatest, now), now);
    if (m_videoWaiters.empty())
        return;
    // A release may wait again (or cancel): it joins the next picture's list.
    std::vector<std::pair<const void*, std::function<void()>>> waiting;
    waiting.swap(m_videoWaiters);
    for (auto& waiter : waiting)
        waiter.second();
}

void RelayTimeBase::awaitVideo(const void* key, std::function<void()> release)
{
    cancelAwait(key);
    m_videoWaiters.emplace_back(key, std::move(release));
}

void RelayTimeBase::cancelAwait(const void* key)
{
    for (auto it = m_videoWaiters.begin(); it != m_videoWaiters.end(); ++it)
        if (it->first == key) {
            m_videoWaiters.erase(it);
            return;
        }
}

void RelayTimeBase::noteVideoLag(long long lagUs, const timeval& now)
{
    const long long since = microsecondsBetween(m_lagWindowStart, now);
    if (!m_lagWindows[1].seen || since >= VIDEO_LAG_WINDOW_US || since < 0) {
        // A window that ended longer ago (a pause, the card's clock set) is
        // no longer the last one.
        const bool recent = since >= 0 && since < 2 * VIDEO_LAG_WINDOW_US;
        // Video whose times stood still or crawled and then went on from
        // where they were is late by as much from then on: such a window
        // does not replace the one before, else the audio would wait that
        // long for it once the windows have passed.
        const bool fellBehind = m_lagWindows[0].seen && recent &&
                                m_lagWindows[1].least - m_lagWindows[0].least >= VIDEO_WAIT_US;
        // With leasts of 100 ms in [0] and 700 ms in [1], the growth of 600 ms reaches the 500 ms
        // limit, so [0] keeps 100 ms and the video still counts as behind. At 300 ms in [1] the
        // window would move down as usual.
        if (!fellBehind) {
            m_lagWindows[0] = m_lagWindows[1];
            m_lagWindows[0].seen = m_lagWindows[0].seen && recent;
        }
        m_lagWindows[1] = LagWindow{lagUs, true};
        m_lagWindowStart = now;
        return;
    }
    m_lagWindows[1].least = std::min(m_lagWindows[1].least, lagUs);
}

long long RelayTimeBase::videoBehindUs(const timeval& now) const
{
    long long least = m_lagWindows[1].least;
    if (m_lagWindows[0].seen)
        least = std::min(least, m_lagWindows[0].least);
    // Steady lateness cancels out: with a least lag of 300 ms and a lag of 340 ms now, only 40 ms
    // count as growth.
    const long long lagGrown = m_lagWindows[1].seen ? microsecondsBetween(m_videoLatest, now) - least : 0;
    return std::max(microsecondsBetween(m_videoServedAt, now), lagGrown);
}

long long RelayTimeBase::holdLimitUs(const timeval& now) const
{
    const long long behind = isZero(m_videoLatest) ? microsecondsBetween(m_audioWaitStart, now) : videoBehindUs(now);
    return std::max(1LL, VIDEO_WAIT_US - behind);
}

bool RelayTimeBase::holdsAheadOfVideo(const timeval& local, const timeval& now)
{
    if (m_videoStreams == 0)
        return false;
    if (isZero(m_videoLatest)) {
        if (isZero(m_audioWaitStart))
            m_audioWaitStart = now;
        return microsecondsBetween(m_audioWaitStart, now) < VIDEO_WAIT_US;
    }
    return videoBehindUs(now) < VIDEO_WAIT_US && microsecondsBetween(m_videoLatest, local) > 0;
}

long long RelayTimeBase::audioWaitUs(const timeval& local, const timeval& now)
{
    // A look again sooner than this buys nothing (live555 task delay, us).
    constexpr long long SHORTEST_US = 2000;
    // While no picture was served yet: how often to look.
    constexpr long long NO_VIDEO_CHECK_US = 10000;
    if (!holdsAheadOfVideo(local, now))
        return 0;
    if (isZero(m_videoLatest))
        return std::max(1LL, std::min(NO_VIDEO_CHECK_US,
                                      VIDEO_WAIT_US - microsecondsBetween(m_audioWaitStart, now)));
    const long long sinceServed = microsecondsBetween(m_videoServedAt, now);
    long long wait = microsecondsBetween(m_videoLatest, local) - sinceServed;
    // Audio 60 ms ahead of a picture served 15 ms ago waits 45 ms. If it is 30 ms ahead and the
    // picture went 50 ms ago, the wait comes to -20 ms, so with pictures 40 ms apart it looks
    // again after 10 ms.
    if (wait < SHORTEST_US) // the next picture is late: look a few times a picture
        wait = std::max(SHORTEST_US, m_videoSpacingUs / 4);
    return std::max(1LL, std::min(wait, VIDEO_WAIT_US - videoBehindUs(now)));
}

bool RelayTimeBase::isTimeToCheckDrift(const timeval& now, long periodSeconds)
{
    if (m_lastDriftCheck.tv_sec == 0) {
        m_lastDriftCheck = now;
        return false;
    }
    // Only whole seconds are compared: armed at 100.9 s with a period of 9, this is true from
    // 110.0 s, after 9.1 s.
    if (now.tv_sec - m_lastDriftCheck.tv_sec > periodSeconds) {
        m_lastDriftCheck = now;
        return true;
    }
    return false;
}

void RelayTimeBase::noteLateness(double seconds)
{
    if (!m_latenessNoted || seconds < m_leastLateness)
        m_leastLateness = seconds;
    m_latenessNoted = true;
}

void RelayTimeBase::noteLateness(double seconds, unsigned kind)
{
    // Never cleared: from the first such call on, driftSinceReference ignores lateness noted
    // without a kind.
    m_byKind = true;
    KindLateness& noted = m_kinds[std::min(kind, STREAM_KINDS - 1)];
    if (!noted.noted || seconds < noted.least)
        noted.least = seconds;
    noted.noted = true;
}

double RelayTimeBase::driftSinceReference()
{
    // What the spoiled period gathered is dropped, but references already taken stay valid for the
    // next check.
    if (m_periodSpoiled) {
        m_periodSpoiled = false;
        m_latenessNoted = false;
        for (KindLateness& kind : m_kinds)
            kind.noted = false;
        return 0.0;
    }
    if (m_byKind) {
        bool any = false, parted = false;
        double drift = 0.0;
        for (KindLateness& kind : m_kinds) {
            if (!kind.noted)
                continue;
            kind.noted = false;
            if (!kind.referenceSet) {
                kind.reference = kind.least;
                kind.referenceSet = true;
                continue;
            }
            const double moved = kind.least - kind.reference;
            // Moves of +30 ms and +20 ms give +20 ms; +30 ms and -10 ms part and give 0. A kind
            // with no frame in this period has no say, so the other's move then counts alone.
            if (!any)
                drift = moved;
            else if ((moved < 0.0) != (drift < 0.0))
                parted = true;
            else if (std::abs(moved) < std::abs(drift))
                drift = moved;
            any = true;
        }
        return any && !parted ? drift : 0.0;
    }
    if (!m_latenessNoted)
        return 0.0;
    const double least = m_leastLateness;
    m_latenessNoted = false;
    if (!m_referenceSet) {
        m_referenceLateness = least;
        m_referenceSet = true;
        return 0.0;
    }
    // Measured against the first period, not the one before, so slow drift adds up over the checks
    // instead of vanishing in small differences.
    return least - m_referenceLateness;
}

} // namespace Veltora
