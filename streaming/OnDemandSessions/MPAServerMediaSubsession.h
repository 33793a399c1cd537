#pragma once
// The on-demand subsession of MPEG-1/2 audio, served with the static payload type 14 at 90 kHz.
// It makes the stream source over the relay's data queue for the first
// client of a stream and the RTP sink whose parameters become the stream's
// SDP description.
//
// Threads: the emission thread (live555 calls it from the RTSP server).
// Made by createNew (the emission thread's addSessionES); owned by the
// live555 ServerMediaSession it is added to.

#include "StreamServerMediaSubsession.h"

namespace Veltora {

class MPAServerMediaSubsession : public StreamServerMediaSubsession {
public:
    static MPAServerMediaSubsession* createNew(UsageEnvironment& env, std::shared_ptr<RTPDataQueue> queue,
        const std::string& sessionName, uint32_t streamId, uint32_t bitRateKbps, const std::string& cname);

    static std::shared_ptr<Logger> logger; // "Veltora.MPAServerMediaSubsession"

protected:
    MPAServerMediaSubsession(UsageEnvironment& env, std::shared_ptr<RTPDataQueue> queue, const std::string& sessionName,
        uint32_t streamId, uint32_t bitRateKbps, const std::string& cname);
    ~MPAServerMediaSubsession() override;

    // A new MPEGAudioStreamSource over the data queue (null once the queue is gone);
    // estBitrate: the configured rate, at least 256 kbit/s.
    FramedSource* createNewStreamSource(unsigned clientSessionId, unsigned& estBitrate) override;
    RTPSink* createNewRTPSink(Groupsock* rtpGroupsock, unsigned char rtpPayloadTypeIfDynamic,
                              FramedSource* inputSource) override;
};

} // namespace Veltora
