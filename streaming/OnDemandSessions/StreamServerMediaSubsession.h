#pragma once
// The base of every subsession that the emission thread's RTSP server
// offers in ES mode: the per-codec subsessions (ADTS, H.264, MPEG audio,
// AC-3) and the M2T subsession, which serves a relay as one transport
// stream. A live555 OnDemandServerMediaSubsession that reuses the first
// client's stream for later clients (server ports from 6970), and adds:
//
// - the served stream's identity (relay session, stream id, bit rate, codec
//   tag, audio/video flags);
// - a record of every client of the subsession, from its SETUP until it
//   leaves or its stream ends: the RTP sink and the stream source it is
//   served by, and its statistics (ClientStats), refreshed every 5 s from
//   its RTCP receiver reports (updateStats);
// - the per-client and summed statistics getters, and endOfSession, which
//   ends every client's stream before the relay's session is deleted;
// - a 2 MiB send buffer for clients served over their RTSP TCP connection,
//   and for the UDP socket of every stream, whose video packets are paced
//   within each picture (PacedGroupsock);
// - a client that joins a stream already sending leaves the stream's RTP
//   clock as it was (the clients already served keep their timestamps).
//
// Every client is recorded, the ones that join a running stream too: their
// receiver reports are told apart by the address and port they come from
// (the client's RTCP port over UDP, its RTSP connection over TCP).
//
// Threads: everything runs on the emission thread, which drives the RTSP
// server's live555 environment, except the statistics getters, which other
// threads call under the emission thread's session lock. The client maps
// and the ClientStats in them are guarded by m_mutex, taken after the
// session lock; m_mutex is never held while live555 closes a stream.
//
// Ownership: made with `new` by a derived createNew and owned by the live555
// ServerMediaSession it is added to. Sinks and sources are live555's
// (pointed to, never owned); the statistics are owned here.

#include "ClientStats.h"
#include "DataQueues/RTPDataQueue.h"
#include "Logger.h"

#include <OnDemandServerMediaSubsession.hh>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Veltora {

class StreamSource;

class StreamServerMediaSubsession : public OnDemandServerMediaSubsession {
public:
    // Server ports are taken from here upwards.
    static constexpr portNumBits SERVER_PORT_BASE = 6970;
    // Readings of this rate or more are faulty and not recorded (kbit/s).
    static constexpr double MAX_VALID_KBPS = 20000.0;
    // Send buffer of a client served over its RTSP TCP connection.
    static constexpr unsigned TCP_SEND_BUFFER_BYTES = 2097152;

    // Emission thread. Any client registered here leaves the tables when its
    // stream ends (TEARDOWN, loss, or the end of the stream's source).
    virtual void notifyClientLeaving(uint32_t clientId);
    // Turns every client's receiver reports into its lost packets and, when
    // a new report came since the last reading, a bit-rate reading over the
    // time between the two reports (the octets the sink sent meanwhile);
    // copies its stream source's clock figures; logs a STATS line per
    // client. Emission thread, every 5 s, under the session lock.
    virtual void updateStats();
    // Ends every client's stream: its source takes no more frames and tells
    // its sink that the input ended (the clients get RTCP BYE). Emission
    // thread, just before the relay's session is deleted.
    virtual void endOfSession();

    // Files a client whose stream this subsession just made (called by the
    // derived createNewRTPSink with the sink it made and its input, when
    // that is a StreamSource). Emission thread.
    void addClientSink(RTPSink* sink, StreamSource* source, uint32_t clientId);

    // The statistics getters: any thread, under the emission thread's
    // session lock; each takes m_mutex for its run. A client id that is not
    // recorded reads 0 (0.0, an empty text). Bit rates in kbit/s (1 kbit =
    // 1,024 bits), truncated towards zero.
    uint32_t getNumberOfClients();
    // Appends the recorded client ids, in increasing order.
    void getClientIds(std::vector<int>& ids);
    // Appends each recorded client's address text, in client id order.
    void getClientIPs(std::vector<std::string>& ips);
    std::string getClientIP(uint32_t clientId);
    int getClientPacketLost(uint32_t clientId);
    int getClientBitRateAvg(uint32_t clientId);
    int getClientBitRateMin(uint32_t clientId);
    int getClientBitRateMax(uint32_t clientId);
    double getClientClockDrift(uint32_t clientId);
    double getClientClockCorrection(uint32_t clientId);
    // Sums over the recorded clients.
    int getClientBitRateAvgAll();
    int getClientPacketLostAll();

    // One reading from a client's octet total at time `now`: the kbit/s
    // since the last reading (whole KiB only), recorded in `stats` by
    // ClientStats' rule; `now` becomes the last reading time. False (nothing recorded) for a
    // rate of MAX_VALID_KBPS or more. A zero interval or a clock that went
    // back reads 0.0.
    static bool recordReading(ClientStats& stats, uint64_t totalOctets, const timeval& now);
    // What a client's receiver-report record holds for its bit rate: live555
    // makes the record at the receiver's first report (`created`) and counts
    // the octets sent from then on (`totalOctets`, as of the last report,
    // `received`).
    struct ReportRecord {
        uint32_t ssrc;
        timeval created;
        timeval received;
        uint64_t totalOctets;
    };
    // The reading of a report not read yet (recordReading). The first
    // reading of a record measures from the record's creation, however many
    // of its reports came since: its total counts nothing before that (the
    // time from the client's SETUP to its first report, or another record's
    // readings, would otherwise be taken for a slow stream). False as
    // recordReading.
    static bool readReport(ClientStats& stats, const ReportRecord& report);

    const std::string& getSessionName() const { return m_sessionName; }
    const std::string& getCodecTag() const { return m_codecTag; }

    bool m_isVideo; // codec tag "H264"
    bool m_isAudio; // any other tag, "M2T" included

protected:
    // Called by the derived constructors; `cname` is not used (live555 makes
    // its own). `dataQueue` is kept weakly (empty for M2T).
    StreamServerMediaSubsession(UsageEnvironment& env, std::shared_ptr<RTPDataQueue> dataQueue,
                                const std::string& sessionName, uint32_t streamId, uint32_t bitRateKbps,
                                const std::string& cname, const std::string& codecTag);
    // Logs an error when sources are still recorded ("PENDING CLIENTS").
    ~StreamServerMediaSubsession() override;

    void getStreamParameters(unsigned clientSessionId, struct sockaddr_storage const& clientAddress,
                             Port const& clientRTPPort, Port const& clientRTCPPort, Boolean streamUsingTCP,
                             unsigned char rtpChannelId, unsigned char rtcpChannelId, TLSState* tlsState,
                             struct sockaddr_storage& destinationAddress, u_int8_t& destinationTTL,
                             Boolean& isMulticast, Port& serverRTPPort, Port& serverRTCPPort,
                             void*& streamToken) override;
    void startStream(unsigned clientSessionId, void* streamToken, int tcpSocketNum, TaskFunc* rtcpRRHandler,
                     void* rtcpRRHandlerClientData, unsigned short& rtpSeqNum, unsigned& rtpTimestamp,
                     ServerRequestAlternativeByteHandler* serverRequestAlternativeByteHandler,
                     void* serverRequestAlternativeByteHandlerClientData) override;
    Boolean deleteStream(unsigned clientSessionId, void*& streamToken) override;
    // The stream's RTP socket: for video a PacedGroupsock (a picture's
    // packets spread over half a frame duration), for the others live555's,
    // each with a send buffer of PacedGroupsock::SEND_BUFFER_BYTES.
    Groupsock* createGroupsock(struct sockaddr_storage const& addr, Port port) override;
    // live555 closes a stream's source (its last client left, its input
    // ended, or the probe stream of the description): every client of that
    // stream leaves the tables first, so that no table points at it.
    void closeStreamSource(FramedSource* inputSource) override;

    // The derived minimum of live555's bit-rate estimate: m_bitRate raised to
    // `floor` (kbit/s), with the error "<what> -> Stream bit rate too low: "
    // logged through `logger` when it was below.
    unsigned estimatedBitRate(unsigned floor, const std::shared_ptr<Logger>& logger, const char* what) const;
    // The per-codec createNewRTPSink's common steps: the sink sends packets of
    // the host's largest UDP payload (preferred and largest), and a sink
    // made over a StreamSource is filed under that source's client. Returns
    // the sink.
    RTPSink* adoptSink(RTPSink* sink, FramedSource* inputSource);

    // "SESSION[<s>][<codec tag>] -> "
    std::string tag() const;

    std::weak_ptr<RTPDataQueue> m_dataQueue;
    std::string m_sessionName;
    uint32_t m_streamId;
    uint32_t m_bitRate; // kbit/s
    std::map<uint32_t, RTPSink*> m_clientSinks;
    std::map<uint32_t, StreamSource*> m_clientSources;   // null for a stream that is no StreamSource (M2T)
    std::map<uint32_t, std::shared_ptr<ClientStats>> m_clientStats;
    std::map<uint32_t, FramedSource*> m_clientStreams;  // live555's source of the client's stream
    std::string m_codecTag;

    static std::shared_ptr<Logger> logger; // "Veltora.StreamServerMediaSubsession"

private:
    // `read` of the client's statistics under m_mutex; `absent` for an
    // unrecorded client.
    template <typename Value, typename Read>
    Value readClient(uint32_t clientId, Value absent, Read read);
    // Erases every table entry of `clientId`; m_mutex held.
    void forgetClient(uint32_t clientId);
    // The receiver report of this client in the sink's records: the one from
    // the address and port its reports come from; the only one when the sink
    // has a single receiver. Null when none came yet.
    static RTPTransmissionStats* reportOf(RTPSink& sink, const ClientStats& stats);
    // live555 task: the sender report that follows a PLAY's answer.
    static void sendReportAfterPlay(void* clientData);
    // Cancels that report (its RTCP instance may go with the client).
    void cancelReportAfterPlay();

    std::mutex m_mutex; // guards the four maps and the ClientStats in them
    // The report due after the last PLAY's answer (emission thread only).
    TaskToken m_reportTask = nullptr;
    RTCPInstance* m_reportRTCP = nullptr;
};

} // namespace Veltora
