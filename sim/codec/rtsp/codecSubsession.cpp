/*
 * Turns one fixture into one RTP track of a session: for its media kind it supplies the timed
 * source, the matching RTP sink and a bitrate estimate, which live555 asks for when it describes
 * or sets up the track. It also records which stream each client session was given, from setup
 * until that stream is deleted. The server uses that record to send RTCP BYE when a stream is
 * turned off, which has to happen on the event loop while the session still exists.
 */
#include "codecSubsession.h"

#include <AC3AudioRTPSink.hh>
#include <H264VideoRTPSink.hh>
#include <H264VideoStreamDiscreteFramer.hh>
#include <MPEG1or2AudioRTPSink.hh>
#include <MPEG4GenericRTPSink.hh>
#include <RTCP.hh>
#include <SimpleRTPSink.hh>

#include <set>

namespace codecsim {

CodecSubsession* CodecSubsession::createNew(UsageEnvironment& env, MediaKind kind, const Fixture& fixture,
                                            std::shared_ptr<StreamControl> control)
{
    return new CodecSubsession(env, kind, fixture, std::move(control));
}

CodecSubsession::CodecSubsession(UsageEnvironment& env, MediaKind kind, const Fixture& fixture,
                                 std::shared_ptr<StreamControl> control)
    : OnDemandServerMediaSubsession(env, True /* one live source for every client */), m_kind(kind),
      m_fixture(fixture), m_control(std::move(control))
{
}

// live555 also calls this to build the description, not just for playback, so a source made here
// may never be played.
FramedSource* CodecSubsession::createNewStreamSource(unsigned, unsigned& estBitrate)
{
    // kbit/s, for the description's b= line and the sockets' buffers.
    switch (m_kind) {
    case MediaKind::H264: estBitrate = 1000; break;
    case MediaKind::AAC: estBitrate = 128; break;
    // Uncompressed, so the figure is exact for 48 kHz stereo: 48000 x 2 x 16 bits = 1536 kbit/s.
    case MediaKind::L16: estBitrate = 1536; break;
    default: estBitrate = 192; break;
    }
    // The source keeps a reference to the fixture, which must outlive it, and shares the control
    // record, through which pausing and ending reach it.
    FramedSource* source = TimedFrameSource::createNew(envir(), m_fixture, m_control);
    // The H.264 sink accepts only a framer as its input. The framer owns the source and closes it
    // with itself.
    if (m_kind == MediaKind::H264)
        return H264VideoStreamDiscreteFramer::createNew(envir(), source); // NAL units without start codes
    return source;
}

RTPSink* CodecSubsession::createNewRTPSink(Groupsock* rtpGroupsock, unsigned char payloadType,
                                           FramedSource*)
{
    UsageEnvironment& env = envir();
    MultiFramedRTPSink* sink = nullptr;
    switch (m_kind) {
    case MediaKind::H264:
        // The parameter sets come from the fixture, so the description
        // carries them without playing the source first.
        sink = H264VideoRTPSink::createNew(env, rtpGroupsock, payloadType, m_fixture.sps.data(),
                                           static_cast<unsigned>(m_fixture.sps.size()), m_fixture.pps.data(),
                                           static_cast<unsigned>(m_fixture.pps.size()));
        break;
    case MediaKind::MPA:
        // Takes no payload type: MPEG audio has the static RTP type 14 with a 90 kHz clock.
        sink = MPEG1or2AudioRTPSink::createNew(env, rtpGroupsock);
        break;
    case MediaKind::AC3:
        sink = AC3AudioRTPSink::createNew(env, rtpGroupsock, payloadType, m_fixture.samplingFrequency);
        break;
    case MediaKind::AAC:
        sink = MPEG4GenericRTPSink::createNew(env, rtpGroupsock, payloadType, m_fixture.samplingFrequency, "audio",
                                              "AAC-hbr", m_fixture.aacConfig.c_str(), m_fixture.channels);
        break;
    case MediaKind::L16:
        sink = SimpleRTPSink::createNew(env, rtpGroupsock, payloadType, m_fixture.samplingFrequency, "audio", "L16",
                                        m_fixture.channels, False /* one chunk per packet */);
        break;
    }
    // An L16 chunk of 1152 bytes plus the 12-byte RTP header makes 1164, below the 1456 limit, so
    // it leaves in one packet.
    if (sink != nullptr)
        sink->setPacketSizes(1000, 1456);
    return sink;
}

void CodecSubsession::getStreamParameters(unsigned clientSessionId, struct sockaddr_storage const& clientAddress,
                                          Port const& clientRTPPort, Port const& clientRTCPPort,
                                          Boolean streamUsingTCP, unsigned char rtpChannelId,
                                          unsigned char rtcpChannelId, TLSState* tlsState,
                                          struct sockaddr_storage& destinationAddress, u_int8_t& destinationTTL,
                                          Boolean& isMulticast, Port& serverRTPPort, Port& serverRTCPPort,
                                          void*& streamToken)
{
    OnDemandServerMediaSubsession::getStreamParameters(
        clientSessionId, clientAddress, clientRTPPort, clientRTCPPort, streamUsingTCP, rtpChannelId, rtcpChannelId,
        tlsState, destinationAddress, destinationTTL, isMulticast, serverRTPPort, serverRTCPPort, streamToken);
    // Recorded after the base call, which fills in the token. A repeated setup by the same client
    // session overwrites its entry.
    if (streamToken != nullptr)
        m_clientStreams[clientSessionId] = streamToken;
}

Boolean CodecSubsession::deleteStream(unsigned clientSessionId, void*& streamToken)
{
    // Forgotten before the base class may free the stream, so that no stale token is left for
    // sendByeToClients.
    m_clientStreams.erase(clientSessionId);
    return OnDemandServerMediaSubsession::deleteStream(clientSessionId, streamToken);
}

void CodecSubsession::sendByeToClients()
{
    // Two clients on the same stream hold equal tokens; the set reduces them to one, so a single
    // BYE goes out to both.
    std::set<void*> streams; // every client shares the one live stream
    for (const auto& entry : m_clientStreams)
        streams.insert(entry.second);
    for (void* stream : streams) {
        RTPSink* sink = nullptr;
        RTCPInstance* rtcp = nullptr;
        getRTPSinkandRTCP(stream, sink, rtcp);
        if (rtcp != nullptr)
            rtcp->sendBYE();
    }
}

} // namespace codecsim
