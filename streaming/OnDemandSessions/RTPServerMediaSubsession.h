#pragma once
// Re-serves the RTP/TS output of a TS relay to RTSP clients.
//
// The subsession makes no source and no sink: every client is attached to
// the relay's one running RTP sink and RTCP instance (reached through the
// relay's RTPTarget). A UDP client becomes one more destination of the
// output's RTP and RTCP groupsocks; a client that asks for RTP inside its
// RTSP connection becomes one more stream socket of the sink and of the RTCP
// instance. So the relay's packets leave once per destination, from one
// sender, and PLAY starts nothing: the output already runs.
//
// Thread: the TS streaming thread, which runs the RTSP server and the relay
// output on one live555 loop; no locks. live555 calls the virtuals below from
// its RTSP server; the subsession is created by StreamingEnv and closed by
// live555 with its session.

#include "OnDemandSessions/RTPTarget.h"
#include "Logger.h"

#include <ServerMediaSession.hh>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace Veltora {

// One client of the subsession, from SETUP to TEARDOWN. Its address is the
// stream token live555 hands back to the subsession.
class RTPClient {
public:
    virtual ~RTPClient();

    bool m_isTCP = false;
    uint32_t m_address = 0;      // IPv4, network byte order
    Port m_rtpPort{0};           // UDP: the client's RTP port; TCP: 0
    Port m_rtcpPort{0};          // UDP: the client's RTCP port; TCP: 0
    int m_tcpSocketNum = -1;     // TCP: the RTSP connection's socket, known from PLAY on
    uint8_t m_rtpChannelId = 0;  // TCP: interleaved channel of RTP
    uint8_t m_rtcpChannelId = 0; // TCP: interleaved channel of RTCP
    TLSState* m_tlsState = nullptr; // TCP: the connection's TLS state (live555's, may be inactive)
};

class RTPServerMediaSubsession : public ServerMediaSubsession {
public:
    // Keeps a weak reference to `target`: the subsession never keeps the
    // relay alive. `sessionName` is the relay's, for the log lines.
    static RTPServerMediaSubsession* createNew(UsageEnvironment& env, const std::string& sessionName,
                                               std::shared_ptr<RTPTarget> target);

    // The fixed media description: "c=IN IP4 0.0.0.0", "m=video 0 RTP/AVP 33",
    // "a=control:track1". Owned by the subsession; the same text every call.
    char const* sdpLines(int addressFamily) override;

    // SETUP: a UDP client's ports become destinations of the output's
    // groupsocks and the answer carries the output's own ports and the
    // client's address as destination; a TCP client is recorded. No output (relay gone, no sink or RTCP instance) or a UDP
    // client that is not IPv4: logged, no stream token.
    void getStreamParameters(unsigned clientSessionId, struct sockaddr_storage const& clientAddress,
                             Port const& clientRTPPort, Port const& clientRTCPPort, Boolean streamUsingTCP,
                             unsigned char rtpChannelId, unsigned char rtcpChannelId, TLSState* tlsState,
                             struct sockaddr_storage& destinationAddress, u_int8_t& destinationTTL,
                             Boolean& isMulticast, Port& serverRTPPort, Port& serverRTCPPort,
                             void*& streamToken) override;

    // PLAY: installs the client's receiver-report handler and, for TCP, adds
    // the connection to the sink and the RTCP instance (with a 2 MiB send
    // buffer). rtpSeqNum and rtpTimestamp are left as the server set them.
    void startStream(unsigned clientSessionId, void* streamToken, int tcpSocketNum, TaskFunc* rtcpRRHandler,
                     void* rtcpRRHandlerClientData, unsigned short& rtpSeqNum, unsigned& rtpTimestamp,
                     ServerRequestAlternativeByteHandler* serverRequestAlternativeByteHandler,
                     void* serverRequestAlternativeByteHandlerClientData) override;

    // TEARDOWN or loss of the client: undoes what SETUP and PLAY installed
    // on the output (when it still exists) and drops the record. Always True.
    Boolean deleteStream(unsigned clientSessionId, void*& streamToken) override;

    // The output's current sink and RTCP instance (null when gone).
    void getRTPSinkandRTCP(void* streamToken, RTPSink*& rtpSink, RTCPInstance*& rtcp) override;

    // Clients now recorded (SETUP without TEARDOWN).
    size_t clientCount() const { return m_clients.size(); }

    static std::shared_ptr<Logger> logger; // "Veltora.RTPServerMediaSubsession"

protected:
    RTPServerMediaSubsession(UsageEnvironment& env, const std::string& sessionName,
                             std::shared_ptr<RTPTarget> target);
    // Frees the SDP text and the records; the output is not touched (live555
    // has deleted every client's stream by then).
    ~RTPServerMediaSubsession() override;

private:
    // The output, or false (with the warning "<prefix> -> NO RTP TARGET / SINK
    // / RTCP SINK AVAILABLE FOR NEW CLIENTS") when any part of it is missing.
    bool findOutput(const char* prefix, RTPSink*& sink, RTCPInstance*& rtcp);

    char* m_sdpLines;
    std::string m_sessionName;
    std::weak_ptr<RTPTarget> m_rtpTarget;
    std::map<uint32_t, std::shared_ptr<RTPClient>> m_clients;
};

} // namespace Veltora
