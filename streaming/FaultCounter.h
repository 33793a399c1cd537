#pragma once
// Counts the data faults that one stage of a relay meets in its input
// (payloads dropped, sync lost, a time base restarted ...) and reports them
// together, at WARN, as one line with a count per kind, at most once per
// period: a source that keeps sending bad data is seen in the log without
// flooding it.
//
// A report is due when a fault was counted since the last one and the last
// one is at least a period old (or there was none, or the clock went back);
// the stage asks with reportIfDue wherever its input moves on (each frame or
// payload), so that faults counted inside a period are reported with the
// next input after it. A report zeroes the counts.
//
// Threads: not locked; a counter is used by one thread at a time (its
// stage's, or under its owner's lock).

#include "Logger.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <sys/time.h>
#include <vector>

namespace Veltora {

class FaultCounter {
public:
    using Clock = std::function<timeval()>;
    static constexpr long long DEFAULT_PERIOD_US = 5000000;

    // `prefix` begins every report ("SESSION[relay] MP2T, INPUT FAULTS: "),
    // `kinds` name the counts in the order the report gives them
    // ("CONTINUITY ERRORS"); the clock defaults to gettimeofday.
    FaultCounter(std::string prefix, std::vector<std::string> kinds, Clock clock = Clock(),
                 long long periodUs = DEFAULT_PERIOD_US);

    // For an owner that learns its names after it was made.
    void setPrefix(std::string prefix) { m_prefix = std::move(prefix); }

    // Adds `n` faults of the kind at index `kind`.
    void count(size_t kind, uint64_t n = 1);

    // When a report is due, logs on `logger` at WARN the prefix followed by
    // "<count> <kind>" for every kind, comma-separated, and zeroes the
    // counts; true when it logged. Cheap when nothing is pending.
    bool reportIfDue(const std::shared_ptr<Logger>& logger);

    // Faults of a kind counted since the last report.
    uint64_t pending(size_t kind) const;

private:
    std::string m_prefix;
    std::vector<std::string> m_kinds;
    std::vector<uint64_t> m_counts;
    Clock m_clock;
    long long m_periodUs;
    bool m_anyPending = false;
    bool m_reported = false;
    timeval m_lastReport{0, 0};
};

} // namespace Veltora
