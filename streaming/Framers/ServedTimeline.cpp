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

int64_t ServedTimeline::place(int64_t natural, int64_t now, int64_t spacing, int64_t reorder, Placement& how,
                              int64_t floor)
{
    // Within the clamp every sum of two times, offsets included, is exact.
    natural = clampTime(natural);
    now = clampTime(now);
    spacing = std::max<int64_t>(1, clampTime(spacing));
    const int64_t slack = std::max(m_limit, clampTime(reorder));
    how = Placement::NATURAL;
    m_lastStep = 0;
    m_lastWallStep = 0;
    if (m_started) {
        const int64_t wallStep = std::max<int64_t>(0, sub(now, m_lastAt));
        m_lastStep = sub(natural, m_last);
        m_lastWallStep = wallStep;
        const int64_t fromClock = sub(add(natural, std::max<int64_t>(0, m_lateness)), now);
        if ((m_slewing && inStep(add(natural, m_offset), wallStep, slack)) || inStep(natural, wallStep, slack)) {
            m_offset = backOnTimeBase(natural, spacing);
        } else if (fromClock >= -slack && fromClock <= slack) {
            // The source's time is right again (or was: it stood still or
            // crawled): the stream takes its place on the relay's time base.
            m_offset = backOnTimeBase(natural, spacing);
            how = Placement::REJOINED;
        } else if (m_offset != 0 && inStep(add(natural, m_offset), wallStep, slack)) {
            m_slewing = false;
        } else {
            // A stream that paused keeps the distance to the clock it had.
            int64_t placed = add(m_frontier, spacing);
            if (wallStep > slack)
                placed = std::max(placed, add(m_last, wallStep));
            m_offset = sub(placed, natural);
            m_slewing = false;
            how = Placement::RESTARTED;
        }
    }
    int64_t placed = add(natural, m_offset);
    if (m_started && placed < floor) {
        // Out of order (a step back, or a time that stood still): one
        // spacing after the latest served, as after a jump. A frame that came
        // less than a spacing early (a drift correction of the relay's time
        // base) is not the source's fault.
        const int64_t due = add(m_frontier, spacing);
        if (sub(due, placed) >= spacing)
            how = Placement::RESTARTED;
        placed = std::max(floor, due);
        m_offset = sub(placed, natural);
        m_slewing = false;
    }
    m_frontier = m_started ? std::max(m_frontier, placed) : placed;
    if (!m_started)
        m_lateness = sub(now, natural);
    else if (m_offset == 0)
        noteLateness(sub(now, natural));
    m_started = true;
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

void ServedTimeline::noteLateness(int64_t lateness)
{
    if (lateness < m_lateness)
        m_lateness = lateness;
    else
        m_lateness = add(m_lateness, std::min(sub(lateness, m_lateness), std::max<int64_t>(1, m_limit / 10000)));
}

} // namespace Veltora
