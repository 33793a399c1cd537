#pragma once
// One elementary stream of the codec stand-in's RTSP sessions: H.264 video or
// one of the audio kinds, served on demand from its fixture. Every client of
// a stream shares one live source (as the codec's encoder does), created at
// the first SETUP and ended when the last client leaves.
//
// Runs on the server's event-loop thread only.

#include "codecMedia.h"

#include <OnDemandServerMediaSubsession.hh>

#include <map>
#include <memory>

namespace codecsim {

enum class MediaKind { H264, AAC, MPA, AC3, L16 };

class CodecSubsession : public OnDemandServerMediaSubsession {
public:
    // `fixture` must outlive the subsession (the server owns both).
    static CodecSubsession* createNew(UsageEnvironment& env, MediaKind kind, const Fixture& fixture,
                                      std::shared_ptr<StreamControl> control);

    // Sends RTCP BYE to every client of the stream (the stream is going away).
    void sendByeToClients();

protected:
    CodecSubsession(UsageEnvironment& env, MediaKind kind, const Fixture& fixture,
                    std::shared_ptr<StreamControl> control);
    FramedSource* createNewStreamSource(unsigned clientSessionId, unsigned& estBitrate) override;
    RTPSink* createNewRTPSink(Groupsock* rtpGroupsock, unsigned char rtpPayloadTypeIfDynamic,
                              FramedSource* inputSource) override;
    // Kept to reach each client's stream for sendByeToClients.
    void getStreamParameters(unsigned clientSessionId, struct sockaddr_storage const& clientAddress,
                             Port const& clientRTPPort, Port const& clientRTCPPort, Boolean streamUsingTCP,
                             unsigned char rtpChannelId, unsigned char rtcpChannelId, TLSState* tlsState,
                             struct sockaddr_storage& destinationAddress, u_int8_t& destinationTTL,
                             Boolean& isMulticast, Port& serverRTPPort, Port& serverRTCPPort,
                             void*& streamToken) override;
    Boolean deleteStream(unsigned clientSessionId, void*& streamToken) override;

private:
    MediaKind m_kind;
    const Fixture& m_fixture;
    std::shared_ptr<StreamControl> m_control;
    std::map<unsigned, void*> m_clientStreams; // client session id -> stream token
};

} // namespace codecsim
