/*
 * Serves relayed AAC by pairing a source over the data queue with a live555 MPEG-4 generic RTP
 * sink. The source is switched to frames without ADTS headers, so a receiver depends on the
 * configuration string that the sink publishes. That same string also supplies the channel count.
 */
#include "ADTSServerMediaSubsession.h"

#include "AACAudioConfig.h"
#include "Framers/ADTSAudioStreamSource.h"
#include "Logger4CXX.h"

#include <MPEG4GenericRTPSink.hh>

namespace Veltora {

std::shared_ptr<Logger> ADTSServerMediaSubsession::logger = Logger4CXX::create("Veltora.ADTSServerMediaSubsession");

namespace {

const unsigned MIN_BIT_RATE_KBPS = 256;

} // namespace

ADTSServerMediaSubsession* ADTSServerMediaSubsession::createNew(UsageEnvironment& env, std::shared_ptr<RTPDataQueue> queue,
    const std::string& sessionName, uint32_t streamId, uint32_t bitRateKbps, const std::string& cname, uint32_t timestampFrequency, const std::string& config)
{
    return new ADTSServerMediaSubsession(env, std::move(queue), sessionName, streamId, bitRateKbps, cname, timestampFrequency, config);
}

ADTSServerMediaSubsession::ADTSServerMediaSubsession(UsageEnvironment& env, std::shared_ptr<RTPDataQueue> queue, const std::string& sessionName,
    uint32_t streamId, uint32_t bitRateKbps, const std::string& cname, uint32_t timestampFrequency, const std::string& config)
    : StreamServerMediaSubsession(env, std::move(queue), sessionName, streamId, bitRateKbps, cname, "ADTS"), m_timestampFrequency(timestampFrequency), m_config(config)
{
}

ADTSServerMediaSubsession::~ADTSServerMediaSubsession() = default;

FramedSource* ADTSServerMediaSubsession::createNewStreamSource(unsigned clientSessionId, unsigned& estBitrate)
{
    ADTSAudioStreamSource* source = nullptr;
    // Locking turns the weak reference into an owning one for the length of the setup; with the
    // queue gone, no source is made and null is returned.
    if (std::shared_ptr<RTPDataQueue> queue = m_dataQueue.lock()) {
        source = new ADTSAudioStreamSource(envir());
        source->init(queue, m_sessionName, clientSessionId, m_streamId, m_timestampFrequency, m_config, this);
        // RFC 3640 carries bare AAC access units; the stream's configuration
        // travels in the description.
        source->deliverRawFrames(true);
    }
    estBitrate = estimatedBitRate(MIN_BIT_RATE_KBPS, logger, "ADTSServerMediaSubsession");
    return source;
}

RTPSink* ADTSServerMediaSubsession::createNewRTPSink(Groupsock* rtpGroupsock, unsigned char rtpPayloadTypeIfDynamic,
                                          FramedSource* inputSource)
{
    // The channel count of the description is the configuration's (mono,
    // stereo, 5.1 as the source has them); 2 when it gives none.
    AACAudioConfig config;
    // parse fills config before channels() reads it, and && skips that read when parsing fails. A
    // configuration reporting 6 channels gives 6; one that parses but reports 0 gives 2, as does
    // an unreadable one.
    const unsigned channels = AACAudioConfig::parse(m_config, config) && config.channels() != 0 ? config.channels() : 2;
    // The mode and the hexadecimal configuration end up in the SDP's fmtp line, the clock and the
    // channel count in its rtpmap line.
    return adoptSink(MPEG4GenericRTPSink::createNew(envir(), rtpGroupsock, rtpPayloadTypeIfDynamic, m_timestampFrequency,
                                                                "audio", "AAC-hbr", m_config.c_str(), channels), inputSource);
}

} // namespace Veltora
