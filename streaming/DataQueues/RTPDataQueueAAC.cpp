/*
 * Delivers each AAC frame whole, with a record whose sampling rate and channel count are fixed
 * once, in the constructor, from the source's configuration or from fallbacks. deliverNextData
 * fills the record, passes it to the base class for storing and broadcasting, and asks for the
 * next read only on success.
 */
#include "RTPDataQueueAAC.h"

#include "AACAudioConfig.h"
#include "Logger4CXX.h"
#include "createObject.h"

namespace Veltora {

std::shared_ptr<Logger> RTPDataQueueAAC::logger = Logger4CXX::create("Veltora.RTPDataQueue.AAC");

namespace {

const uint32_t SAMPLES_PER_FRAME = 1024;
// Stands when the configuration is absent, does not parse or gives 0 channels.
const uint32_t DEFAULT_CHANNELS = 2;

} // namespace

RTPDataQueueAAC::RTPDataQueueAAC(std::shared_ptr<RTPNotification> notification,
                                 BasicUsageEnvironment* in_basicUsageEnv, std::shared_ptr<RTPSourceWrap> source,
                                 const std::string& session, uint32_t relayId, uint32_t sourceIndex)
    : RTPDataQueue(std::move(notification), in_basicUsageEnv, std::move(source), session, relayId, sourceIndex,
                   logger),
      m_frameCounter(0), m_samplingRate(0), m_channels(DEFAULT_CHANNELS)
{
    makeBuffers(FRAME_BUFFER_SIZE, "-AAC", RING_SIZE, RING_MIN_ROOM);
    auto adts = std::dynamic_pointer_cast<RTPSourceWrapADTS>(m_rtpSource);
    if (!adts) {
        VELTORA_LOG_ERROR(logger, sessionTag() << " RTPDataQueueAAC -> Invalid source wrap for AAC");
        // The buffers exist by now, so frames can still be delivered, with rate 0, duration 0 and
        // two channels.
        return;
    }
    m_samplingRate = adts->m_timestampFrequency;
    AACAudioConfig config;
    if (!adts->m_config.empty()) {
        if (AACAudioConfig::parse(adts->m_config, config)) {
            m_samplingRate = config.samplingRate;
            if (config.channels() != 0)
                m_channels = config.channels();
        } else {
            VELTORA_LOG_ERROR(logger, sessionTag() << " RTPDataQueueAAC -> config \"" << adts->m_config
                                                   << "\" is no AudioSpecificConfig; using the RTP clock rate "
                                                   << m_samplingRate << " Hz and " << m_channels << " channels");
        }
    }
}

RTPDataQueueAAC::~RTPDataQueueAAC() = default;

void RTPDataQueueAAC::deliverNextData(std::shared_ptr<MemoryContainer> frame, timeval& presentationTime,
                                      uint32_t durationInMicroseconds)
{
    logFrame("RTPDataQueueAAC", m_frameCounter, presentationTime, durationInMicroseconds, frame->getSize());
    auto record = createObject<InfoDataAudio>();
    record->m_presentationTime = presentationTime;
    record->m_frameNumber = m_frameCounter;
    record->m_samplingFrequency = m_samplingRate;
    record->m_channels = m_channels;
    // The product, 1024000000, fits 32 bits. At 48000 Hz a frame lasts 21333 us, at 44100 Hz
    // 23219, fractions cut off; the test avoids a division by zero.
    record->m_duration = m_samplingRate != 0 ? SAMPLES_PER_FRAME * 1000000u / m_samplingRate : 0;
    if (!deliverAudioFrame(frame->getData(), frame->getSize(), presentationTime, record, "AAC"))
        return;
    // Reached only for stored frames, so refused or skipped ones leave no gap in the numbering.
    ++m_frameCounter;
    scheduleRTP();
}

void RTPDataQueueAAC::skipNextData() {}

float RTPDataQueueAAC::getUsageRatio()
{
    return m_circularBuffer->getUsageRatio();
}

} // namespace Veltora
