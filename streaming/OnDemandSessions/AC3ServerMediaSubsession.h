#pragma once
// The on-demand subsession of AC-3 audio; also L16 audio, whose data queue assembles the AC-3
// frames its samples carry.
// It makes the stream source over the relay's data queue for the first
// client of a stream and the RTP sink whose parameters become the stream's
// SDP description.
//
// Threads: the emission thread (live555 calls it from the RTSP server).
// Made by createNew (the emission thread's addSessionES); owned by the
// live555 ServerMediaSession it is added to.

#include "StreamServerMediaSubsession.h"

namespace Veltora {

class AC3ServerMediaSubsession : public StreamServerMediaSubsession {
public:
    static AC3ServerMediaSubsession* createNew(UsageEnvironment& env, std::shared_ptr<RTPDataQueue> queue,
        const std::string& sessionName, uint32_t streamId, uint32_t bitRateKbps, const std::string& cname, uint32_t frequency);

    static std::shared_ptr<Logger> logger; // "Veltora.AC3ServerMediaSubsession"

protected:
    AC3ServerMediaSubsession(UsageEnvironment& env, std::shared_ptr<RTPDataQueue> queue, const std::string& sessionName,
        uint32_t streamId, uint32_t bitRateKbps, const std::string& cname, uint32_t frequency);
    ~AC3ServerMediaSubsession() override;

    // A new AC3AudioStreamSource over the data queue (null once the queue is gone);
    // estBitrate: the configured rate, at least 256 kbit/s.
    FramedSource* createNewStreamSource(unsigned clientSessionId, unsigned& estBitrate) override;
    RTPSink* createNewRTPSink(Groupsock* rtpGroupsock, unsigned char rtpPayloadTypeIfDynamic,
                              FramedSource* inputSource) override;

    uint32_t m_frequency; // Hz, the RTP clock of the received description
};

} // namespace Veltora
