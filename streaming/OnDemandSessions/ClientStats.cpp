/*
 * Starts a client's statistics at zero and filters which bit-rate readings reach the tracker
 * behind the minimum, average and maximum.
 */
#include "ClientStats.h"

#include "createObject.h"

namespace Veltora {

ClientStats::ClientStats(uint32_t clientId)
    : m_lastOctetCount(0), m_packetsLost(0), m_clockDrift(0.0), m_clockCorrection(0.0), m_clientId(clientId),
      m_bitRates(createObject<SamplesTracker>(BIT_RATE_READINGS)), m_sampleCount(0), m_reportRead(false),
      m_reportSSRC(0), m_rtcpAddress(0), m_rtcpPort(0)
{
    gettimeofday(&m_lastSampleTime, nullptr);
}

ClientStats::~ClientStats() = default;

void ClientStats::addBitRateSample(double kbps)
{
    // m_sampleCount still excludes this reading: zeros offered as readings 1 to 6 are dropped, and
    // a zero offered as the 7th (count 6) is recorded.
    if (kbps > 0.0 || m_sampleCount >= UNRECORDED_ZERO_READINGS)
        m_bitRates->addSample(kbps);
    ++m_sampleCount;
}

double ClientStats::getBitRateMin()
{
    return m_bitRates->getMin();
}

double ClientStats::getBitRateAvg()
{
    return m_bitRates->getAverage();
}

double ClientStats::getBitRateMax()
{
    return m_bitRates->getMax();
}

} // namespace Veltora
