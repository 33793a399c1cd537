#include "RTPDataQueueAAC.h"

#include "Logger4CXX.h"
#include "createObject.h"

namespace Veltora {

std::shared_ptr<Logger> RTPDataQueueAAC::logger = Logger4CXX::create("Veltora.RTPDataQueue.AAC");

namespace {

const uint32_t SAMPLES_PER_FRAME = 1024;
const uint32_t DEFAULT_CHANNELS = 2;

const uint32_t SAMPLING_FREQUENCIES[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                           22050, 16000, 12000, 11025, 8000,  7350};

// Reads bits, most significant first, from a hexadecimal text.
class HexBits {
public:
    explicit HexBits(const std::string& text) : m_text(text) {}
    // False when the text ends first or holds a non-hexadecimal character.
    bool read(unsigned count, uint32_t& value)
    {
        value = 0;
        while (count-- > 0) {
            const size_t digit = m_position / 4;
            if (digit >= m_text.size())
                return false;
            const int nibble = hexValue(m_text[digit]);
            if (nibble < 0)
                return false;
            value = (value << 1) | ((static_cast<unsigned>(nibble) >> (3 - m_position % 4)) & 1u);
            ++m_position;
        }
        return true;
    }

private:
    static int hexValue(char c)
    {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }
    const std::string& m_text;
    size_t m_position = 0; // in bits
};

} // namespace

bool RTPDataQueueAAC::parseAudioSpecificConfig(const std::string& config, uint32_t& samplingRate, uint32_t& channels)
{
    HexBits bits(config);
    uint32_t objectType = 0, frequencyIndex = 0, channelConfiguration = 0;
    if (!bits.read(5, objectType))
        return false;
    if (objectType == 31) { // escape: 32 + 6 bits
        uint32_t extension = 0;
        if (!bits.read(6, extension))
            return false;
    }
    if (!bits.read(4, frequencyIndex))
        return false;
    uint32_t frequency = 0;
    if (frequencyIndex == 15) {
        if (!bits.read(24, frequency))
            return false;
    } else if (frequencyIndex < 13) {
        frequency = SAMPLING_FREQUENCIES[frequencyIndex];
    }
    if (frequency == 0 || !bits.read(4, channelConfiguration))
        return false;
    samplingRate = frequency;
    // 1-6 channels as numbered; 7 is 7.1 (8 channels); 0 and above: in the stream.
    channels = channelConfiguration >= 1 && channelConfiguration <= 6 ? channelConfiguration
               : channelConfiguration == 7                           ? 8
                                                                     : 0;
    return true;
}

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
        return;
    }
    m_samplingRate = adts->m_timestampFrequency;
    uint32_t rate = 0, channels = 0;
    if (!adts->m_config.empty()) {
        if (parseAudioSpecificConfig(adts->m_config, rate, channels)) {
            m_samplingRate = rate;
            if (channels != 0)
                m_channels = channels;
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
    record->m_duration = m_samplingRate != 0 ? SAMPLES_PER_FRAME * 1000000u / m_samplingRate : 0;
    if (!deliverAudioFrame(frame->getData(), frame->getSize(), presentationTime, record, "AAC"))
        return;
    ++m_frameCounter;
    scheduleRTP();
}

void RTPDataQueueAAC::skipNextData() {}

float RTPDataQueueAAC::getUsageRatio()
{
    return m_circularBuffer->getUsageRatio();
}

} // namespace Veltora
