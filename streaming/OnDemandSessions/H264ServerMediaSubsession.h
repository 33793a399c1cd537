#pragma once
// The on-demand subsession of an H.264 relay stream. Its stream source
// hands out NAL units without start code; its sink (H264Sink) carries the
// SPS and PPS that the relay's data queue has kept into the SDP
// description and sets the RTP marker bit at the end of each picture.
//
// Threads: the emission thread (live555 calls it from the RTSP server); the
// wait for the parameter sets sleeps that thread at most 10 ms. Made by
// createNew (the emission thread's addSessionES); owned by the live555
// ServerMediaSession it is added to.

#include "StreamServerMediaSubsession.h"

namespace Veltora {

class H264ServerMediaSubsession : public StreamServerMediaSubsession {
public:
    static H264ServerMediaSubsession* createNew(UsageEnvironment& env, std::shared_ptr<RTPDataQueue> queue,
                                                const std::string& sessionName, uint32_t streamId,
                                                uint32_t bitRateKbps, const std::string& cname,
                                                uint32_t profileLevelId, const std::string& spropParameterSets);

    // live555 builds the description once and keeps it; one built before the
    // relay's first parameter sets (a client that came early) is built again
    // once the data queue has them, so that later clients get them.
    char const* sdpLines(int addressFamily) override;

    static std::shared_ptr<Logger> logger; // "Veltora.H264ServerMediaSubsession"

protected:
    H264ServerMediaSubsession(UsageEnvironment& env, std::shared_ptr<RTPDataQueue> queue,
                              const std::string& sessionName, uint32_t streamId, uint32_t bitRateKbps,
                              const std::string& cname, uint32_t profileLevelId,
                              const std::string& spropParameterSets);
    ~H264ServerMediaSubsession() override;

    // A new H264VideoStreamSource over the data queue (null once the queue
    // is gone); estBitrate: the configured rate, at least 1000 kbit/s.
    FramedSource* createNewStreamSource(unsigned clientSessionId, unsigned& estBitrate) override;
    // An H264Sink with the queue's SPS and PPS, after at most two 5 ms waits
    // for them; without them when they are still missing, or when the queue
    // is gone or is no H.264 queue.
    RTPSink* createNewRTPSink(Groupsock* rtpGroupsock, unsigned char rtpPayloadTypeIfDynamic,
                              FramedSource* inputSource) override;

    uint32_t m_profileLevelId;        // of the received description; handed to the source
    std::string m_spropParameterSets; // of the received description; handed to the source
    bool m_sinkHasParameterSets = false; // the last sink made carried the queue's SPS and PPS
};

} // namespace Veltora
