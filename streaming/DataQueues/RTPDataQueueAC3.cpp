#include "RTPDataQueueAC3.h"

#include "AC3AudioHeader.h"
#include "Logger4CXX.h"
#include "createObject.h"

namespace Veltora {

std::shared_ptr<Logger> RTPDataQueueAC3::logger = Logger4CXX::create("Veltora.RTPDataQueue.AC3");

RTPDataQueueAC3::RTPDataQueueAC3(std::shared_ptr<RTPNotification> notification,
                                 BasicUsageEnvironment* in_basicUsageEnv, std::shared_ptr<RTPSourceWrap> source,
                                 const std::string& session, uint32_t relayId, uint32_t sourceIndex)
    : RTPDataQueue(std::move(notification), in_basicUsageEnv, std::move(source), session, relayId, sourceIndex,
                   logger),
      m_frameCounter(0)
{
    m_frameBuffer = createObject<MemoryContainer>(FRAME_BUFFER_SIZE, false);
    m_circularBuffer = createObject<CircularBuffer>(logger, (session + "-AC3").c_str(), RING_SIZE, RING_MIN_ROOM);
}

RTPDataQueueAC3::~RTPDataQueueAC3() = default;

void RTPDataQueueAC3::deliverNextData(std::shared_ptr<MemoryContainer> frame, timeval& presentationTime,
                                      uint32_t durationInMicroseconds)
{
    logFrame("RTPDataQueueAC3", m_frameCounter, presentationTime, durationInMicroseconds, frame->getSize());
    // Never read past the frame: a short one is a frame without a valid header.
    const AC3AudioHeader header(frame->getData(), frame->getSize());
    if (!deliverHeaderedAudioFrame(frame, presentationTime, m_frameCounter, header.m_valid, header.m_sampleRate,
                                   header.m_samplesPerFrame, header.m_channels, "AC3"))
        return;
    ++m_frameCounter;
    scheduleRTP();
}

void RTPDataQueueAC3::skipNextData() {}

float RTPDataQueueAC3::getUsageRatio()
{
    return m_circularBuffer->getUsageRatio();
}

} // namespace Veltora
