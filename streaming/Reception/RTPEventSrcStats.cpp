/*
 * Builds the statistics event with its source's identity set.
 */
#include "RTPEventSrcStats.h"

namespace Veltora {

// The zeroes are only placeholders: QOSMeasurement::broadcastStats() overwrites each figure and
// both times before it broadcasts the event.
RTPEventSrcStats::RTPEventSrcStats(const std::string& sessionName, uint32_t relayId, uint32_t sourceIndex,
                                   const std::string& codecName)
    : m_sessionName(sessionName), m_relayId(relayId), m_sourceIndex(sourceIndex), m_codecName(codecName),
      m_startTime{0, 0}, m_lastTime{0, 0}, m_kbpsNow(0), m_kbpsMin(0), m_kbpsMax(0), m_kBytesTotal(0),
      m_lossFractionMin(0), m_lossFractionMax(0), m_packetsReceived(0), m_packetsExpected(0)
{
}

const char* RTPEventSrcStats::getDescription() const
{
    return "RTP source stats event";
}

} // namespace Veltora
