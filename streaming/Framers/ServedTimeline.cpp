#include "Framers/ServedTimeline.h"

#include <algorithm>
#include <cstdlib>

namespace Veltora {

bool ServedTimeline::inStep(int64_t time, int64_t wallStep, int64_t slack) const
{
    const int64_t step = time - m_last;
    return step >= -slack && step <= wallStep + slack;
}

int64_t ServedTimeline::place(int64_t natural, int64_t now, int64_t spacing, int64_t reorder, Placement& how)
{
    const int64_t slack = std::max(m_limit, reorder);
    how = Placement::NATURAL;
    m_lastStep = 0;
    m_lastWallStep = 0;
    if (m_started) {
        const int64_t wallStep = std::max<int64_t>(0, now - m_lastAt);
        m_lastStep = natural - m_last;
        m_lastWallStep = wallStep;
        if ((m_slewing && inStep(natural + m_offset, wallStep, slack)) || inStep(natural, wallStep, slack)) {
            m_offset = backOnTimeBase(natural, spacing);
        } else if (std::llabs(natural + std::max<int64_t>(0, m_lateness) - now) <= slack) {
            // The source's time is right again (or was: it stood still or
            // crawled): the stream takes its place on the relay's time base.
            m_offset = backOnTimeBase(natural, spacing);
            how = Placement::REJOINED;
        } else if (m_offset != 0 && inStep(natural + m_offset, wallStep, slack)) {
            m_slewing = false;
        } else {
            // A stream that paused keeps the distance to the clock it had.
            int64_t placed = m_frontier + std::max<int64_t>(spacing, 1);
            if (wallStep > slack)
                placed = std::max(placed, m_last + wallStep);
            m_offset = placed - natural;
            m_slewing = false;
            how = Placement::RESTARTED;
        }
    }
    const int64_t placed = natural + m_offset;
    m_frontier = m_started ? std::max(m_frontier, placed) : placed;
    if (!m_started)
        m_lateness = now - natural;
    else if (m_offset == 0)
        noteLateness(now - natural);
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
    const int64_t offset = m_offset <= 0 || natural > m_frontier
                               ? 0
                               : std::min(m_offset, m_frontier + std::max<int64_t>(spacing / 2, 1) - natural);
    m_slewing = offset != 0;
    return offset;
}

void ServedTimeline::noteLateness(int64_t lateness)
{
    if (lateness < m_lateness)
        m_lateness = lateness;
    else
        m_lateness += std::min(lateness - m_lateness, std::max<int64_t>(1, m_limit / 10000));
}

} // namespace Veltora
