#pragma once
// The figures of one received source over the last QoS interval, as its
// QOSMeasurement broadcasts them every 5 s: bit rates (kbit/s, 1000 bits),
// the window's extremes, packet totals. Nobody waits on it; the relays turn
// it into their input statistics. Made on the measuring thread, read on the
// manager's; not changed after the broadcast.

#include "RTPCommand.h"

#include <cstdint>
#include <string>
#include <sys/time.h>

namespace Veltora {

class RTPEventSrcStats : public RTPCommand {
public:
    // Every other field 0.
    RTPEventSrcStats(const std::string& sessionName, uint32_t relayId, uint32_t sourceIndex,
                     const std::string& codecName);
    // "RTP source stats event"
    const char* getDescription() const override;

    std::string m_sessionName;
    uint32_t m_relayId;
    uint32_t m_sourceIndex; // the relay picks its video or audio statistics by it
    std::string m_codecName;
    timeval m_startTime;    // measurement start
    timeval m_lastTime;     // this check
    double m_kbpsNow;       // last interval
    double m_kbpsMin;       // window minimum; 1e20 while no interval was measured
    double m_kbpsMax;       // window maximum
    double m_kBytesTotal;   // received in total, kilobytes (1000 bytes)
    double m_lossFractionMin; // 1.0 while no interval was measured
    double m_lossFractionMax;
    uint32_t m_packetsReceived; // totals; lost = expected - received
    uint32_t m_packetsExpected;
};

} // namespace Veltora
