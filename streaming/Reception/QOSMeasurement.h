#pragma once
// Watches the reception of one received RTP stream: every interval it reads
// the live555 reception statistics of the stream's RTP source (the first
// record of its database, inactive sources included), computes the bit rate
// and the packet-loss fraction of the interval, keeps their extremes and
// broadcasts the figures as an RTPEventSrcStats to its listeners. The bit
// rate window (minimum, maximum) restarts every 60 checks; the loss
// extremes never do.
//
// Threads: everything runs on the thread that drives its environment's
// scheduler (the ES reception thread, the TS streaming thread), as a
// delayed task that re-arms itself; listeners receive the event on that
// thread and only queue it. The owner destroys it while the environment
// still exists (the destructor unschedules the pending check).
//
// The interval follows the card's time scale (a check every interval on the
// scaled clock); the rates are computed over the real time elapsed.

#include "EventNotifier.h"
#include "Logger.h"
#include "RTPSourceWrap.h"

#include <cstdint>
#include <memory>
#include <string>
#include <sys/time.h>

class BasicUsageEnvironment;

namespace Veltora {

class QOSMeasurement : public EventNotifier {
public:
    static constexpr unsigned WINDOW_CHECKS = 60;

    // Copies relay id, index and codec name of `wrap` (never empty) and
    // keeps it weakly; schedules nothing.
    QOSMeasurement(BasicUsageEnvironment* env, std::shared_ptr<RTPSourceWrap> wrap, const std::string& session,
                   unsigned intervalUs);
    ~QOSMeasurement() override;

    // Starts the measurement: the statistics now are the first interval's
    // start. Once per measurement.
    void scheduleCheck();
    // One check; re-arms itself. A wrap that is gone is logged ("Monitored
    // source is dead!") and ends the measurement.
    void checkStats();
    static void clientCheckStatsTask(void* data);
    void broadcastStats();
    // A report on standard output (for a person). Not used by the library.
    void printStats(std::shared_ptr<RTPSourceWrap> wrap);

    static std::shared_ptr<Logger> logger; // "Veltora.QOSMeasurement"

protected:
    // Reads the first reception record: false when there is none.
    bool readTotals(double& kBytes, uint32_t& received, uint32_t& expected);
    void schedule();

    BasicUsageEnvironment* m_env;
    std::weak_ptr<RTPSourceWrap> m_sourceWrap;
    std::string m_session;
    uint32_t m_relayId;
    uint32_t m_sourceIndex;
    std::string m_codecName;
    uint32_t m_intervalUs;
    void* m_checkTask;
    uint32_t m_checkCount; // checks since the bit-rate window restarted
    timeval m_startTime;
    timeval m_lastTime;
    double m_kbpsNow;
    double m_kbpsMin;
    double m_kbpsMax;
    double m_kBytesTotal;
    double m_lossFractionMin;
    double m_lossFractionMax;
    uint32_t m_packetsReceived;
    uint32_t m_packetsExpected; // highest extended sequence number + 1 - base
};

} // namespace Veltora
