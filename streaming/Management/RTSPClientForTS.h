#pragma once
// The input and output of a TS relay. As an RTSP client it pulls the
// source's streams (DESCRIBE, SETUP of each subsession, PLAY, TEARDOWN);
// from the DESCRIBE answer it builds the chain that turns them into one
// MPEG-2 transport stream:
//
//   elementary streams: assemblers -> multiplexor [-> delay framer -> TS framer]
//   one "MP2T" stream:  MP2TFrameAssembler
//
// and behind it the output: RTP/TS (SimpleRTPSink, payload type 33, 90 kHz,
// RTCP on port + 1) when the environment's transmit protocol is
// NETWORK_PROTOCOL_RTP, else UDP/TS (BasicUDPSink, datagrams of whole TS
// packets, at most 1450 bytes; unpaced chains through a UDPPacketAssembler).
// Every output socket has TTL 128. Without destinations it sends to
// 127.0.0.1 on an even port from the pool 7000..7098.
//
// Around the stream: unicast RTP/TS destinations are sent an RTSP ANNOUNCE
// at start and every 30 s (an ANNOUNCE still unanswered at the next round
// is given up and its connection closed); every frame an assembler reads
// is counted, and a check every 5 s reports a source that never delivered
// (third check) or went quiet as an EventError for the relay; once every
// source delivered, an RTP/TS output is put on the TS-mode RTSP server
// (StreamingEnv) so that network clients can play it too.
//
// Each RTSP request has an answer limit (ANSWER_LIMIT_SECONDS, on the
// card's time scale): a source that does not answer fails the step as a
// refusal would, and a late answer is ignored, so that a stalled source
// never holds the manager's one connect or stop exchange.
//
// Threads: constructed in the host thread that adds the relay (under the
// TS manager's event-queue lock); every other operation, callback and task
// runs on the TS streaming thread that runs StreamingEnv's loop. No lock.
// Made with createObject; owned by its relay (and, while its output is
// served, by the server subsession as RTPTarget, and by its assemblers as
// RTPNotification until cleanUp).

#include "IdleCheckTiming.h"
#include "Management/StreamingEnv.h"
#include "OnDemandSessions/RTPTarget.h"
#include "Reception/RTPNotification.h"
#include "Reception/RTSPClientConnect.h"

#include <UsageEnvironment.hh>

#include <cstdint>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <vector>

class BasicUDPSink;
class FramedFilter;
class FramedSource;
class Groupsock;
class MPEG2TransportStreamFramer;
class RTCPInstance;
class RTPSink;
class SimpleRTPSink;

namespace Veltora {

class MP2TFrameAssembler;
class QOSMeasurement;
class StreamTarget;
class TSMultiplexor;
class TSPacketDelayFramer;
class UDPPacketAssembler;

class RTSPClientForTS : public RTSPClientConnect, public RTPTarget, public RTPNotification {
public:
    // Frames read from one supported source since the chain was built.
    struct FRAME_COUNT {
        std::string sourceName;  // SDP codec name ("H264" ...)
        uint64_t frameCount;     // since the chain was built
        uint64_t lastCheckCount; // at the previous idle check
    };

    static constexpr uint32_t ANSWER_LIMIT_SECONDS = 10;
    static constexpr uint32_t LOCAL_PORT_FIRST = 7000;
    static constexpr uint32_t LOCAL_PORT_LAST = 7098;

    RTSPClientForTS(const std::string& controlName, const std::string& session, uint32_t relayId,
                    std::shared_ptr<NicEnum> nicEnum, std::shared_ptr<StreamingEnv> env);
    // Stops the output and releases everything the connection built; no
    // completion reaches the relay. The TS streaming thread, or any thread
    // once the loop has ended.
    ~RTSPClientForTS() override;

    // Kept for the next connection (taken at the DESCRIBE answer). Any
    // value but MUX_MODE_TSTD and MUX_MODE_TSTD_LOW_JITTER acts as simple.
    void setMuxMode(uint32_t mode, uint32_t rate);
    // A plain 32-bit read: host threads call it under the relay-list lock.
    uint32_t getMuxMode() const { return m_muxMode; }
    uint32_t getMuxRate() const { return m_muxRate; }

    // Sends DESCRIBE and returns; false when a connection exists or no
    // client can be made. The outcome reaches `callback` (kept weakly)
    // through handleConnectCompletion, once.
    bool initConnection(const std::string& url, std::shared_ptr<RTPRelayCallback> callback) override;
    // Builds the output towards the destinations and sends PLAY; false
    // when PLAY cannot be sent (what was built stays until stopStreaming).
    bool startStreaming() override;
    // Withdraws the served session, closes the sinks and sends TEARDOWN
    // (or cleans up at once and reports a failed teardown). Always true.
    bool stopStreaming() override;
    void getURLs(std::vector<std::string>& urls) override;
    BasicUsageEnvironment* getEnv() const override;

    void handleDescribe(int resultCode, char* resultString) override;
    void handleSetup(int resultCode, char* resultString) override;
    void handlePlay(int resultCode, char* resultString) override;
    void handleTeardown(int resultCode, char* resultString) override;
    void handleAnnounce(int resultCode, std::string& url) override;

    // Appended in order; forgotten at cleanUp.
    void addDestinationTarget(std::shared_ptr<StreamTarget> target);

    // RTPTarget: null before startStreaming, in UDP/TS, after stopStreaming.
    RTPSink* getRTPSink() override;
    RTCPInstance* getRTCPInstance() override;

    // RTPNotification: one frame read by the assembler of `sourceIndex`.
    void notifyReadFrame(unsigned sourceIndex) override;

    // True when no source is counted or every one delivered a frame.
    bool isStreaming() const;

    // live555 after-playing routine of the output sink; only logs.
    static void afterPlaying(void* clientData);

    // ANNOUNCE of the output to one destination's RTSP server; returns at once.
    void announceToRemoteRtsp(std::shared_ptr<StreamTarget> target);
    void scheduleNextWakeForRTSPAnnounce();
    static void wakeUpForRTSPAnnounce(void* clientData);

    // The idle watch: one check every 5 s from initConnection.
    void scheduleWatchdogCheck();
    static void wakeUpForWatchdogCheck(void* clientData);
    void checkReadStatus();

    // The request URL and the SDP body of the ANNOUNCE for `target`.
    std::string announceURL(const StreamTarget& target) const;
    static std::string announceSDP(const StreamTarget& target);

    // The local port pool, shared by every client of the process; the TS
    // streaming thread only. A client without destinations takes the next
    // port (even, LOCAL_PORT_FIRST..LOCAL_PORT_LAST) and marks it used; the
    // next one skips used ports and wraps after LOCAL_PORT_LAST.
    static uint32_t allocateLocalPort();
    static uint32_t s_nextLocalPort;
    static std::set<uint32_t> s_usedLocalPorts;

private:
    enum Exchange { NONE, DESCRIBE, SETUP, PLAY, TEARDOWN };

    // Closes everything the connection built (not the sinks); no completion.
    void cleanUp();
    // Stops the assemblers' reads and cuts them from the RTP sources.
    void detachChain();
    void releaseLocalPort();
    void sendNextSetup();
    // Builds the multiplexing chain of m_muxMode.
    void buildMultiplexor();
    // The assembler, wrap, QoS measurement and socket settings of one
    // subsession with an RTP source; a codec not taken only advances the
    // wrap index.
    void receiveSubsession(MediaSubsession& subsession, uint32_t& sourceIndex, uint32_t& wrapIndex);
    // Closes the multiplexing chain (an MPEG-TS input replaces it).
    void dropMultiplexor();
    void reportConnect(bool ok);
    void reportPlay(bool ok);
    void reportTeardown(bool ok);

    // Answer limit of the exchange in flight.
    void beginExchange(Exchange exchange);
    void endExchange();
    static void answerLimitReached(void* clientData);
    // Closes the ANNOUNCE clients still waiting for an answer.
    void closeAnnounceClients();

    std::shared_ptr<StreamingEnv> m_streamingEnv;
    uint32_t m_muxMode;
    uint32_t m_muxRate; // bit/s; 0: none given
    TSMultiplexor* m_multiplexor;
    MP2TFrameAssembler* m_mp2tAssembler;
    UDPPacketAssembler* m_udpPacketAssembler;
    TSPacketDelayFramer* m_delayFramer;
    MPEG2TransportStreamFramer* m_tsFramer;
    std::vector<FramedFilter*> m_assemblers; // fed into m_multiplexor, SDP order
    Groupsock* m_rtpGroupsock;
    Groupsock* m_rtcpGroupsock;
    std::vector<std::shared_ptr<StreamTarget>> m_destinations;
    SimpleRTPSink* m_rtpSink;
    RTCPInstance* m_rtcpInstance;
    BasicUDPSink* m_udpSink;
    uint32_t m_localPort;
    TaskToken m_announceTask;
    std::vector<std::shared_ptr<StreamTarget>> m_announcedTargets;
    uint32_t m_idleChecks;
    TaskToken m_watchdogTask;
    IdleCheckTiming m_watchdogTiming;
    std::vector<std::shared_ptr<QOSMeasurement>> m_qosMeasurements;
    std::vector<FRAME_COUNT> m_frameCounts;
    bool m_sessionAdded;

    Exchange m_exchange;
    TaskToken m_answerLimitTask;
    bool m_setupFailed; // a SETUP of this connection was refused
    bool m_sendingPlay; // inside sendPlayCommand
    // ANNOUNCE clients sent this round and the one before, not yet answered.
    std::list<RTSPClientProxy*> m_announceClients;
    std::list<RTSPClientProxy*> m_oldAnnounceClients;
};

} // namespace Veltora
