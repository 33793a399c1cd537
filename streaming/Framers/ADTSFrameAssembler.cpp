/*
 * Turns each AAC unit from the input into an ADTS frame for the reader. A read fills an internal
 * buffer, and the callback either copies a unit that already has a header or builds one in front
 * of it, then passes the result on through deliverOnTimeBase. The constant header bytes are
 * prepared once by setProperties or setConfiguration, one of which has to run before headerless
 * units arrive, since m_header starts as zeros.
 */
#include "Framers/ADTSFrameAssembler.h"

#include "Logger4CXX.h"
#include "createObject.h"

#include <algorithm>
#include <cstring>

namespace Veltora {

std::shared_ptr<Logger> ADTSFrameAssembler::logger = Logger4CXX::create("Veltora.Framers.ADTSFrameAssembler");

ADTSFrameAssembler* ADTSFrameAssembler::createNew(const std::string& sessionName, uint32_t relayId,
                                                  UsageEnvironment& env, FramedSource* input)
{
    return new ADTSFrameAssembler(sessionName, relayId, env, input);
}

ADTSFrameAssembler::ADTSFrameAssembler(const std::string& sessionName, uint32_t relayId, UsageEnvironment& env,
                                       FramedSource* input)
    : BaseFrameAssembler(sessionName, relayId, env, input), m_inputBuffer(nullptr), m_inputBufferSize(0),
      m_header{0, 0, 0, 0, 0, 0, 0}, m_channelBits(0), m_sampleRate(48000), m_channels(2), m_configured(false), m_conflictLogged(false)
{
    // Units are read here and not straight into fTo, because whether a header must go in front is
    // known only once the bytes have been seen.
    m_inputContainer = createObject<MemoryContainer>(INPUT_BUFFER_SIZE, false);
    m_inputBuffer = m_inputContainer->getData();
    m_inputBufferSize = m_inputContainer->getAllocSize();
}

ADTSFrameAssembler::~ADTSFrameAssembler() = default;

void ADTSFrameAssembler::setProperties(uint32_t sampleRate, uint32_t channels)
{
    m_sampleRate = sampleRate;
    m_channels = channels;
    const uint8_t frequencyIndex = sampleRate == 32000 ? 5 : sampleRate == 44100 ? 4 : 3;
    m_header[0] = 0xFF;
    m_header[1] = 0xF1; // MPEG-4, layer 0, no CRC
    // For 48000 Hz stereo the index is 3, so this byte is 0x40 | 0x0C | 0 = 0x4C, and
    // m_channelBits becomes 0x80. The channel count is split: its high bit goes here, its low two
    // bits into byte 3.
    m_header[2] = static_cast<uint8_t>((1 << 6) | (frequencyIndex << 2) | ((channels >> 2) & 1)); // AAC LC
    m_header[6] = 0xFC; // fullness 0x7FF (variable rate), one raw data block
    m_channelBits = static_cast<uint8_t>((channels & 3) << 6);
    m_configuration = AACAudioConfig::fromRateAndChannels(sampleRate, channels);
    // Keeps the stored configuration on the same index as the header bytes written above.
    m_configuration.frequencyIndex = frequencyIndex;
    m_configured = true;
}

void ADTSFrameAssembler::setConfiguration(const AACAudioConfig& config)
{
    m_sampleRate = config.samplingRate;
    m_channels = config.channels();
    config.writeADTSHeader(m_header, 0);
    // Only the two channel bits of byte 3 are kept, because its lowest bits are filled with each
    // frame's length later.
    m_channelBits = static_cast<uint8_t>(m_header[3] & 0xC0);
    m_configuration = config;
    m_configured = true;
}

void ADTSFrameAssembler::senderReport()
{
    VELTORA_LOG_DEBUG(logger, "SESSION[" << m_sessionName << "] ADTSFrameAssembler -> senderReport NEW REPORT");
    BaseFrameAssembler::senderReport();
}

void ADTSFrameAssembler::doGetNextFrame()
{
    readInput(m_inputBuffer, m_inputBufferSize, afterGettingFrame);
}

void ADTSFrameAssembler::afterGettingFrame(void* clientData, unsigned frameSize, unsigned numTruncatedBytes,
                                           timeval presentationTime, unsigned)
{
    static_cast<ADTSFrameAssembler*>(clientData)->afterGettingFrame1(frameSize, numTruncatedBytes, presentationTime);
}

void ADTSFrameAssembler::afterGettingFrame1(unsigned frameSize, unsigned numTruncatedBytes, timeval presentationTime)
{
    markRelay();
    logUnit(logger, "AUDIO", frameSize, presentationTime);
    notifyRead();
    // Bounds the header parse and both copies below to the bytes the buffer can hold.
    frameSize = std::min(frameSize, m_inputBufferSize);

    AACAudioConfig inBand;
    // Departs from the usual rule (only a frame starting FF F1 passes as it
    // is) because every ADTS frame, FF F9 (MPEG-2) and FF F0 (with CRC)
    // included, carries its own header already: a second one in front of it
    // would make the frame undecodable.
    if (AACAudioConfig::fromADTS(m_inputBuffer, frameSize, inBand)) {
        // Compared only once a configuration was given, and logged once per assembler, so a
        // lasting mismatch does not repeat with each frame.
        if (m_configured && inBand != m_configuration && !m_conflictLogged) {
            VELTORA_LOG_WARN(logger, "SESSION[" << m_sessionName << "] AUDIO, the stream's ADTS header ("
                                                << inBand.describe() << ") contradicts its configuration ("
                                                << m_configuration.describe() << "); the header is kept");
            m_conflictLogged = true;
        }
        fFrameSize = std::min(frameSize, fMaxSize);
        fNumTruncatedBytes = frameSize - fFrameSize;
        std::memcpy(fTo, m_inputBuffer, fFrameSize);
    } else {
        const uint32_t length = frameSize + HEADER_SIZE; // 13-bit field: at most 4103 here
        // The length counts the header too and is spread over three bytes. A 300-byte unit gives
        // 307: nothing is added to byte 3, byte 4 is 38 (0x26), and byte 5 is (3 << 5) | 0x1F =
        // 0x7F.
        m_header[3] = static_cast<uint8_t>(m_channelBits | ((length >> 11) & 3));
        m_header[4] = static_cast<uint8_t>((length >> 3) & 0xFF);
        m_header[5] = static_cast<uint8_t>(((length & 7) << 5) | 0x1F);
        // Without this check the header copy would overrun the reader's buffer and the unsigned
        // subtraction for the second copy would wrap around.
        if (fMaxSize < HEADER_SIZE) {
            fFrameSize = 0;
            fNumTruncatedBytes = length + numTruncatedBytes;
        } else {
            fFrameSize = std::min(length, fMaxSize);
            // Adds what the reader's buffer cuts off to what the input had already lost: length
            // 307 into 300 bytes with none lost before gives 7.
            fNumTruncatedBytes = length - fFrameSize + numTruncatedBytes;
            std::memcpy(fTo, m_header, HEADER_SIZE);
            std::memcpy(fTo + HEADER_SIZE, m_inputBuffer, fFrameSize - HEADER_SIZE);
        }
    }
    deliverOnTimeBase(logger, "AUDIO", presentationTime, true, true);
}

} // namespace Veltora
