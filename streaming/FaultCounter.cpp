/*
 * Collects fault counts per kind and turns them into one rate-limited warning. Counting only adds
 * to a slot and marks something as pending; reportIfDue then consults the clock, writes the line
 * and starts a new period.
 */
#include "FaultCounter.h"

#include <algorithm>
#include <sstream>

namespace Veltora {

namespace {

timeval timeOfDay()
{
    timeval now{};
    gettimeofday(&now, nullptr);
    return now;
}

} // namespace

// m_counts takes its size from m_kinds, which therefore has to stay declared before it.
FaultCounter::FaultCounter(std::string prefix, std::vector<std::string> kinds, Clock clock, long long periodUs)
    : m_prefix(std::move(prefix)), m_kinds(std::move(kinds)), m_counts(m_kinds.size(), 0), m_clock(clock ? std::move(clock) : Clock(timeOfDay)),
      m_periodUs(periodUs)
{
}

void FaultCounter::count(size_t kind, uint64_t n)
{
    if (kind >= m_counts.size() || n == 0)
        return;
    m_counts[kind] += n;
    m_anyPending = true;
}

uint64_t FaultCounter::pending(size_t kind) const
{
    return kind < m_counts.size() ? m_counts[kind] : 0;
}

bool FaultCounter::reportIfDue(const std::shared_ptr<Logger>& logger)
{
    if (!m_anyPending)
        return false;
    const timeval now = m_clock();
    const long long since = (static_cast<long long>(now.tv_sec) - m_lastReport.tv_sec) * 1000000LL +
                            (now.tv_usec - m_lastReport.tv_usec);
    // With the default period, 10.9 s to 15.1 s gives 4200000 us, so the counts wait. A negative
    // difference reports at once instead of staying silent until the clock catches up.
    if (m_reported && since >= 0 && since < m_periodUs)
        return false;
    std::ostringstream text;
    text << m_prefix;
    for (size_t k = 0; k < m_kinds.size(); ++k)
        text << (k == 0 ? "" : ", ") << m_counts[k] << " " << m_kinds[k];
    VELTORA_LOG_WARN(logger, text.str());
    std::fill(m_counts.begin(), m_counts.end(), 0);
    m_anyPending = false;
    m_reported = true;
    m_lastReport = now;
    return true;
}

} // namespace Veltora
