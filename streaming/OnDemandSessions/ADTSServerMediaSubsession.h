#pragma once
// The on-demand subsession of AAC audio (received as MPEG4-GENERIC), served as RFC 3640 AAC-hbr.
// It makes the stream source over the relay's data queue for the first
// client of a stream and the RTP sink whose parameters become the stream's
// SDP description.
//
// Threads: the emission thread (live555 calls it from the RTSP server).
// Made by createNew (the emission thread's addSessionES); owned by the
// live555 ServerMediaSession it is added to.

#include "StreamServerMediaSubsession.h"

namespace Veltora {

class ADTSServerMediaSubsession : public StreamServerMediaSubsession {
public:
    static ADTSServerMediaSubsession* createNew(UsageEnvironment& env, std::shared_ptr<RTPDataQueue> queue,
        const std::string& sessionName, uint32_t streamId, uint32_t bitRateKbps, const std::string& cname, uint32_t timestampFrequency, const std::string& config);

    static std::shared_ptr<Logger> logger; // "Veltora.ADTSServerMediaSubsession"

protected:
    ADTSServerMediaSubsession(UsageEnvironment& env, std::shared_ptr<RTPDataQueue> queue, const std::string& sessionName,
        uint32_t streamId, uint32_t bitRateKbps, const std::string& cname, uint32_t timestampFrequency, const std::string& config);
    ~ADTSServerMediaSubsession() override;

    // A new ADTSAudioStreamSource over the data queue (null once the queue is gone);
    // estBitrate: the configured rate, at least 256 kbit/s.
    FramedSource* createNewStreamSource(unsigned clientSessionId, unsigned& estBitrate) override;
    RTPSink* createNewRTPSink(Groupsock* rtpGroupsock, unsigned char rtpPayloadTypeIfDynamic,
                              FramedSource* inputSource) override;

    uint32_t m_timestampFrequency; // Hz, the RTP clock of the received description
    std::string m_config; // the AudioSpecificConfig in hexadecimal, as received
};

} // namespace Veltora
