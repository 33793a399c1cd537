#pragma once
// The on-demand subsession that serves one ES relay as a single MPEG-2
// transport stream over RTP (static payload type 33 at 90 kHz): the
// emission thread's TS mode (addSessionTS) gives each relay's RTSP session
// one such subsession instead of one per codec.
//
// For each new stream it builds a small TS chain of its own over the relay's
// data queues: a simple multiplexor whose inputs are the frame assemblers of
// the video (H.264) and audio (AAC, AC-3, MPEG audio, or L16 as AC-3) stream
// sources. live555 owns the chain: it closes the multiplexor when the
// stream's last client has left, which closes its inputs, the assemblers
// and the stream sources down the chain. Later clients share a running
// chain.
//
// Its clients are recorded like those of the per-codec subsessions (the base
// records every client from its SETUP), so that the relay's client count and
// statistics cover TS sessions too; its stream has no StreamSource of its
// own, so no clock figures.
//
// Threads: the emission thread (live555 calls it from the RTSP server); the
// chain runs there too. Made by createNew; owned by the live555
// ServerMediaSession it is added to.

#include "EventListener.h"
#include "StreamServerMediaSubsession.h"

namespace Veltora {

class M2TServerMediaSubsession : public StreamServerMediaSubsession {
public:
    // Either queue may be empty; `streamId` is the relay id, `bitRateKbps`
    // the sum of the chosen streams' estimates, `errorListener` the receiver
    // of each multiplexor's errors (kept weakly).
    static M2TServerMediaSubsession* createNew(UsageEnvironment& env, std::shared_ptr<RTPDataQueue> videoQueue,
                                               std::shared_ptr<RTPDataQueue> audioQueue,
                                               const std::string& sessionName, uint32_t streamId,
                                               uint32_t bitRateKbps, const std::string& cname,
                                               std::weak_ptr<EventListener> errorListener);

    static std::shared_ptr<Logger> logger; // "Veltora.M2TServerMediaSubsession"

protected:
    M2TServerMediaSubsession(UsageEnvironment& env, std::shared_ptr<RTPDataQueue> videoQueue,
                             std::shared_ptr<RTPDataQueue> audioQueue, const std::string& sessionName,
                             uint32_t streamId, uint32_t bitRateKbps, const std::string& cname,
                             std::weak_ptr<EventListener> errorListener);
    ~M2TServerMediaSubsession() override;

    // A new chain; its multiplexor is the stream's source. estBitrate: the
    // configured rate, at least 1000 kbit/s.
    FramedSource* createNewStreamSource(unsigned clientSessionId, unsigned& estBitrate) override;
    // A SimpleRTPSink of payload type 33 ("video", "mp2t", 90000 Hz), several
    // TS packets per RTP packet, sized to the host's largest UDP payload.
    RTPSink* createNewRTPSink(Groupsock* rtpGroupsock, unsigned char rtpPayloadTypeIfDynamic,
                              FramedSource* inputSource) override;

    std::weak_ptr<RTPDataQueue> m_videoQueue;
    std::weak_ptr<RTPDataQueue> m_audioQueue;
    std::weak_ptr<EventListener> m_errorListener;
};

} // namespace Veltora
