/*
 * Turns L16 payloads into AC-3 frames and forwards those. Each payload goes through m_converter,
 * which builds a frame in m_ac3Buffer across calls; once one is complete, its bytes and a record
 * filled from the converter's fields go to deliverAudioFrame. Payloads have to arrive in order,
 * since the converter carries its state from call to call.
 */
#include "RTPDataQueueL16.h"

#include "Logger4CXX.h"
#include "createObject.h"

namespace Veltora {

std::shared_ptr<Logger> RTPDataQueueL16::logger = Logger4CXX::create("Veltora.RTPDataQueue.L16");

// convert gets just a pointer to m_ac3Buffer, not its capacity, so the bound is checked at compile
// time.
static_assert(L16ToAC3Converter::MAX_FRAME_SIZE <= 4096, "the largest AC-3 frame fits the assembly buffer");

RTPDataQueueL16::RTPDataQueueL16(std::shared_ptr<RTPNotification> notification,
                                 BasicUsageEnvironment* in_basicUsageEnv, std::shared_ptr<RTPSourceWrap> source,
                                 const std::string& session, uint32_t relayId, uint32_t sourceIndex)
    : RTPDataQueue(std::move(notification), in_basicUsageEnv, std::move(source), session, relayId, sourceIndex,
                   logger),
      m_frameCounter(0), m_ac3Buffer{}
{
    makeBuffers(FRAME_BUFFER_SIZE, "-L16", RING_SIZE, RING_MIN_ROOM);
}

RTPDataQueueL16::~RTPDataQueueL16() = default;

void RTPDataQueueL16::deliverNextData(std::shared_ptr<MemoryContainer> frame, timeval& presentationTime,
                                      uint32_t durationInMicroseconds)
{
    logFrame("RTPDataQueueL16", m_frameCounter, presentationTime, durationInMicroseconds, frame->getSize());
    // The frame buffer holds at most 4096 bytes: the length fits 16 bits.
    if (!m_converter.convert(m_ac3Buffer.data(), frame->getData(), static_cast<uint16_t>(frame->getSize()),
                             presentationTime) ||
        m_converter.m_frameLength == 0) {
        // Nothing to store yet: a frame spread over three payloads takes this exit twice, with the
        // counter unchanged, and scheduling here keeps the reading going.
        scheduleRTP();
        return;
    }
    auto record = createObject<InfoDataAudio>();
    record->m_samplingFrequency = m_converter.m_sampleRate;
    record->m_channels = m_converter.m_channels;
    record->m_presentationTime = m_converter.m_timestamp;
    record->m_frameNumber = m_frameCounter;
    if (!deliverAudioFrame(m_ac3Buffer.data(), m_converter.m_frameLength, presentationTime, record, "L16"))
        return;
    // Counted after a successful delivery; a failed one returns above with its number unused.
    ++m_frameCounter;
    scheduleRTP();
}

void RTPDataQueueL16::skipNextData() {}

float RTPDataQueueL16::getUsageRatio()
{
    return m_circularBuffer->getUsageRatio();
}

} // namespace Veltora
