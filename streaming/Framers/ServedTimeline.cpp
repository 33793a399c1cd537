#include "Framers/ServedTimeline.h"

#include <algorithm>

namespace Veltora {

int64_t ServedTimeline::add(int64_t a, int64_t b)
{
    int64_t sum;
    if (!__builtin_add_overflow(a, b, &sum))
        return sum;
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

int64_t ServedTimeline::sub(int64_t a, int64_t b)
{
    int64_t difference;
    if (!__builtin_sub_overflow(a, b, &difference))
        return difference;
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

int64_t ServedTimeline::clampTime(int64_t time)
{
    return std::max(-TIME_LIMIT, std::min(TIME_LIMIT, time));
}

bool ServedTimeline::inStep(int64_t time, int64_t wallStep, int64_t slack) const
{
    const int64_t step = sub(time, m_last);
    return step >= -slack && step <= add(wallStep, slack);
}

bool ServedTimeline::ahead(int64_t time, int64_t now, int64_t limit) const
{
    return sub(add(time, m_lateness), now) > limit;
}

int64_t ServedTimeline::place(int64_t natural, int64_t now, int64_t spacing, int64_t reorder, Placement& how,
                              int64_t floor, int64_t moved, int64_t arrived)
{
    // Within the clamp every sum of two times, offsets included, is exact.
    natural = clampTime(natural);
    now = clampTime(now);
    // Where the card's clock puts the stream is judged by the frames'
    // arrival: how soon its reader takes them says nothing of its source.
    const int64_t at = arrived == NOW ? now : clampTime(arrived);
    spacing = std::max<int64_t>(1, clampTime(spacing));
    moved = clampTime(moved);
    // A drift correction moved every natural time: the stream's lateness
    // moves with them, and a frame it made early is not the source's fault.
    m_lateness = sub(m_lateness, moved);
    m_servedLateness = sub(m_servedLateness, moved);
    m_lastNatural = add(m_lastNatural, moved);
    const int64_t slack = std::max(m_limit, clampTime(reorder));
    // How far ahead of where the card's clock puts it a frame in step may
    // lie: frames of a clock that runs fast are held there.
    const int64_t aheadLimit = std::max(m_limit / 4, clampTime(reorder));
    how = Placement::NATURAL;
    m_lastStep = 0;
    m_lastWallStep = 0;
    if (m_started) {
        const int64_t wallStep = std::max<int64_t>(0, sub(now, m_lastAt));
        m_lastStep = sub(natural, m_last);
        m_lastWallStep = wallStep;
        const int64_t fromClock = sub(add(natural, std::max<int64_t>(0, m_lateness)), at);
        const bool naturalInStep =
            (m_slewing && inStep(add(natural, m_offset), wallStep, slack)) || inStep(natural, wallStep, slack);
        const bool offsetInStep = m_offset != 0 && inStep(add(natural, m_offset), wallStep, slack);
        if (naturalInStep && !ahead(natural, at, aheadLimit)) {
            m_offset = backOnTimeBase(natural, spacing);
            m_heldAhead = false;
        } else if (fromClock >= -slack && fromClock <= slack) {
            // The source's time is right again (or was: it stood still or
            // crawled): the stream takes its place on the relay's time base.
            m_offset = backOnTimeBase(natural, spacing);
            m_heldAhead = false;
            how = Placement::REJOINED;
        } else if (offsetInStep && !ahead(add(natural, m_offset), at, aheadLimit)) {
            m_slewing = false;
            if (m_heldAhead) {
                // Held ahead of where the card's clock puts the stream (its
                // clock ran fast), the timeline comes back to that place at
                // half a frame per frame, so that the stream stands beside
                // the relay's others as it came. (With reordered pictures,
                // the latest served tells it for those shown before it.)
                const int64_t beyond =
                    sub(std::max(add(natural, m_offset), m_frontier), sub(at, m_lateness));
                if (beyond > 0)
                    m_offset = sub(m_offset, std::min(beyond, std::max<int64_t>(spacing / 2, 1)));
            }
        } else if (naturalInStep || offsetInStep) {
            // In step, but ahead of the card's clock by more than a quarter of
            // the limit: the source's clock runs faster than the card's. The
            // stream is held there, going on with the card's clock, not its
            // own (from further ahead, it comes back at half a frame per frame).
            m_offset = sub(std::max(add(m_frontier, std::max<int64_t>(spacing / 2, 1)),
                                    sub(add(at, aheadLimit), m_lateness)),
                           natural);
            m_slewing = false;
            m_heldAhead = true;
            how = Placement::RESTARTED;
        } else {
            // A stream that paused keeps the distance to the clock it had.
            int64_t placed = add(m_frontier, spacing);
            if (wallStep > slack)
                placed = std::max(placed, add(m_last, wallStep));
            m_offset = sub(placed, natural);
            m_slewing = false;
            m_heldAhead = false;
            how = Placement::RESTARTED;
        }
    }
    int64_t placed = add(natural, m_offset);
    if (m_started && placed < floor) {
        // Out of order (a step back, or a time that stood still or
        // crawled): one spacing after the latest served, as after a jump. It
        // is the source's fault when the frame's own time came less than half
        // a spacing after the one before (beyond what the relay's drift
        // correction moved it); not when the served times ran ahead of its
        // (the relay moved its time base back, or served a fault's frames
        // a frame apart).
        const int64_t due = add(m_frontier, spacing);
        if (sub(natural, m_lastNatural) < std::max<int64_t>(spacing / 2, 1))
            how = Placement::RESTARTED;
        placed = std::max(floor, due);
        m_offset = sub(placed, natural);
        m_slewing = false;
    }
    m_frontier = m_started ? std::max(m_frontier, placed) : placed;
    if (!m_started) {
        m_lateness = sub(at, natural);
        m_servedLateness = sub(at, placed);
        m_startedAt = m_latenessFellAt = m_servedLatenessFellAt = at;
        m_inLine = true;
    } else {
        // Served where its time puts it, about as late as the stream's
        // frames come (or later), not well ahead of them.
        const int64_t served = sub(at, placed);
        m_inLine = how == Placement::NATURAL &&
                   served >= sub(m_servedLateness, std::max(add(spacing, spacing), m_limit / 10));
        m_servedLateness = lessOrSlowly(m_servedLateness, served, at, m_servedLatenessFellAt);
        // Where the card's clock puts the stream is learnt from such
        // frames alone.
        if (m_offset == 0 && m_inLine)
            m_lateness = lessOrSlowly(m_lateness, sub(at, natural), at, m_latenessFellAt);
    }
    m_started = true;
    m_lastNatural = natural;
    m_last = placed;
    m_lastAt = now;
    return placed;
}

int64_t ServedTimeline::backOnTimeBase(int64_t natural, int64_t spacing)
{
    // A restarted timeline that ran ahead of the time base (it went on from
    // a pause, which the card's own stall makes too) is not stepped back
    // over: it comes back at half a frame per frame.
    const int64_t offset =
        m_offset <= 0 || natural > m_frontier
            ? 0
            : std::min(m_offset, sub(add(m_frontier, std::max<int64_t>(spacing / 2, 1)), natural));
    m_slewing = offset != 0;
    return offset;
}

int64_t ServedTimeline::lessOrSlowly(int64_t least, int64_t lateness, int64_t now, int64_t& fellAt) const
{
    if (lateness < least) {
        // Past the stream's first frames (which may come late, a backlog
        // read at once), no faster than a sender's clock 2 % fast moves it
        // (over the card time since it fell last: with reordered pictures
        // only the earliest shown in a run of them bring it down).
        const int64_t since = std::max<int64_t>(0, sub(now, fellAt));
        fellAt = now;
        if (sub(now, m_startedAt) <= m_limit)
            return lateness;
        return std::max(lateness, sub(least, std::max<int64_t>(1, since / 50)));
    }
    return add(least, std::min(sub(lateness, least), std::max<int64_t>(1, m_limit / 10000)));
}

} // namespace Veltora
