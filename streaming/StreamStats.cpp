/*
 * Passes a stream's bit-rate samples to a SamplesTracker and reads minimum, average and maximum
 * back from it; the lost-packet count is only set to zero here.
 */
#include "StreamStats.h"

#include "createObject.h"

namespace Veltora {

StreamStats::StreamStats(const std::string& name)
    : m_name(name), m_tracker(createObject<SamplesTracker>(BIT_RATE_SAMPLES)), m_packetLost(0)
{
}

bool StreamStats::addBitRateSample(double kbps)
{
    return m_tracker->addSample(kbps);
}

double StreamStats::getBitRateMin() const
{
    return m_tracker->getMin();
}

double StreamStats::getBitRateAvg() const
{
    return m_tracker->getAverage();
}

double StreamStats::getBitRateMax() const
{
    return m_tracker->getMax();
}

} // namespace Veltora
