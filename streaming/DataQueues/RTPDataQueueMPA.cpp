#include "RTPDataQueueMPA.h"

#include "MPEGAudioHeader.h"
#include "Logger4CXX.h"
#include "createObject.h"

namespace Veltora {

std::shared_ptr<Logger> RTPDataQueueMPA::logger = Logger4CXX::create("Veltora.RTPDataQueue.MPA");

RTPDataQueueMPA::RTPDataQueueMPA(std::shared_ptr<RTPNotification> notification,
                                 BasicUsageEnvironment* in_basicUsageEnv, std::shared_ptr<RTPSourceWrap> source,
                                 const std::string& session, uint32_t relayId, uint32_t sourceIndex)
    : RTPDataQueue(std::move(notification), in_basicUsageEnv, std::move(source), session, relayId, sourceIndex,
                   logger),
      m_frameCounter(0)
{
    m_frameBuffer = createObject<MemoryContainer>(FRAME_BUFFER_SIZE, false);
    m_circularBuffer = createObject<CircularBuffer>(logger, (session + "-MPA").c_str(), RING_SIZE, RING_MIN_ROOM);
}

RTPDataQueueMPA::~RTPDataQueueMPA() = default;

void RTPDataQueueMPA::deliverNextData(std::shared_ptr<MemoryContainer> frame, timeval& presentationTime,
                                      uint32_t durationInMicroseconds)
{
    logFrame("RTPDataQueueMPA", m_frameCounter, presentationTime, durationInMicroseconds, frame->getSize());
    // Never read past the frame: a short one is a frame without a valid header.
    const MPEGAudioHeader header(frame->getData(), frame->getSize());
    if (!deliverHeaderedAudioFrame(frame, presentationTime, m_frameCounter, header.m_valid, header.m_sampleRate,
                                   header.m_samplesPerFrame, header.m_channels, "MPA"))
        return;
    ++m_frameCounter;
    scheduleRTP();
}

void RTPDataQueueMPA::skipNextData() {}

float RTPDataQueueMPA::getUsageRatio()
{
    return m_circularBuffer->getUsageRatio();
}

} // namespace Veltora
