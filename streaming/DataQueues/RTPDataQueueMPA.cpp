/*
 * Forwards MPEG audio frames through the base class's deliverWithHeader, with MPEGAudioHeader as
 * the header type. The constructor sets up the buffers first, because delivery and getUsageRatio
 * both depend on them.
 */
#include "RTPDataQueueMPA.h"

#include "MPEGAudioHeader.h"
#include "Logger4CXX.h"

namespace Veltora {

std::shared_ptr<Logger> RTPDataQueueMPA::logger = Logger4CXX::create("Veltora.RTPDataQueue.MPA");

RTPDataQueueMPA::RTPDataQueueMPA(std::shared_ptr<RTPNotification> notification,
                                 BasicUsageEnvironment* in_basicUsageEnv, std::shared_ptr<RTPSourceWrap> source,
                                 const std::string& session, uint32_t relayId, uint32_t sourceIndex)
    : RTPDataQueue(std::move(notification), in_basicUsageEnv, std::move(source), session, relayId, sourceIndex,
                   logger),
      m_frameCounter(0)
{
    makeBuffers(FRAME_BUFFER_SIZE, "-MPA", RING_SIZE, RING_MIN_ROOM);
}

RTPDataQueueMPA::~RTPDataQueueMPA() = default;

void RTPDataQueueMPA::deliverNextData(std::shared_ptr<MemoryContainer> frame, timeval& presentationTime,
                                      uint32_t durationInMicroseconds)
{
    deliverWithHeader<MPEGAudioHeader>(frame, presentationTime, durationInMicroseconds, "RTPDataQueueMPA", "MPA",
                                   m_frameCounter);
}

// Empty because no frame waits here for its successor: if frames 0 to 4 went out and three more
// are skipped, the next one delivered is still number 5.
void RTPDataQueueMPA::skipNextData() {}

float RTPDataQueueMPA::getUsageRatio()
{
    return m_circularBuffer->getUsageRatio();
}

} // namespace Veltora
