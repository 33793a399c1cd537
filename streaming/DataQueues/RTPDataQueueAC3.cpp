/*
 * Forwards received AC-3 frames one at a time: the constructor makes the buffers, and
 * deliverNextData passes each frame to the base class's deliverWithHeader, with AC3AudioHeader as
 * the header type. This class holds nothing back between two calls, so a skipped frame needs no
 * clean-up before the next delivery.
 */
#include "RTPDataQueueAC3.h"

#include "AC3AudioHeader.h"
#include "Logger4CXX.h"

namespace Veltora {

std::shared_ptr<Logger> RTPDataQueueAC3::logger = Logger4CXX::create("Veltora.RTPDataQueue.AC3");

RTPDataQueueAC3::RTPDataQueueAC3(std::shared_ptr<RTPNotification> notification,
                                 BasicUsageEnvironment* in_basicUsageEnv, std::shared_ptr<RTPSourceWrap> source,
                                 const std::string& session, uint32_t relayId, uint32_t sourceIndex)
    : RTPDataQueue(std::move(notification), in_basicUsageEnv, std::move(source), session, relayId, sourceIndex,
                   logger),
      m_frameCounter(0)
{
    makeBuffers(FRAME_BUFFER_SIZE, "-AC3", RING_SIZE, RING_MIN_ROOM);
}

RTPDataQueueAC3::~RTPDataQueueAC3() = default;

void RTPDataQueueAC3::deliverNextData(std::shared_ptr<MemoryContainer> frame, timeval& presentationTime,
                                      uint32_t durationInMicroseconds)
{
    // The counter goes along because no other code in this class changes it after the constructor.
    deliverWithHeader<AC3AudioHeader>(frame, presentationTime, durationInMicroseconds, "RTPDataQueueAC3", "AC3",
                                   m_frameCounter);
}

void RTPDataQueueAC3::skipNextData() {}

float RTPDataQueueAC3::getUsageRatio()
{
    return m_circularBuffer->getUsageRatio();
}

} // namespace Veltora
