#include "StreamServerMediaSubsession.h"

#include "Framers/StreamSource.h"
#include "Logger4CXX.h"
#include "PacedGroupsock.h"
#include "StreamingGlobals.h"
#include "createObject.h"

#include <GroupsockHelper.hh>
#include <MultiFramedRTPSink.hh>

#include <arpa/inet.h>
#include <set>

namespace Veltora {

std::shared_ptr<Logger> StreamServerMediaSubsession::logger = Logger4CXX::create("Veltora.StreamServerMediaSubsession");

namespace {

std::string addressText(const sockaddr_storage& address)
{
    if (address.ss_family != AF_INET)
        return AddressString(address).val();
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof text);
    return text;
}

// The cumulative count of a receiver report (RFC 3550, 6.4.1: 24 bits,
// signed). live555 hands on the report's whole loss word, the fraction lost
// of the last interval in its top byte.
int32_t cumulativeLost(unsigned lossWord)
{
    const int32_t lost = static_cast<int32_t>(lossWord & 0xFFFFFF);
    return lost & 0x800000 ? lost - 0x1000000 : lost;
}

// A sink's own view of its RTP clock, which live555 keeps protected: a
// pointer to the member taken through a derived class reaches any sink.
struct SinkClock : RTPSink {
    static u_int32_t timestampOf(RTPSink& sink, timeval time)
    {
        return (sink.*&SinkClock::convertToRTPTimestamp)(time);
    }
    static unsigned packetsSent(const RTPSink& sink) { return (sink.*&SinkClock::packetCount)(); }
};

// The time whose RTP timestamp, at `frequency`, is `ticks` after the base.
timeval timeOfTimestampTicks(u_int32_t ticks, unsigned frequency)
{
    const uint64_t rest = ticks % frequency;
    return timeval{static_cast<time_t>(ticks / frequency),
                   static_cast<suseconds_t>((rest * 1000000 + frequency / 2) / frequency)};
}

} // namespace

StreamServerMediaSubsession::StreamServerMediaSubsession(UsageEnvironment& env,
                                                         std::shared_ptr<RTPDataQueue> dataQueue,
                                                         const std::string& sessionName, uint32_t streamId,
                                                         uint32_t bitRateKbps, const std::string&,
                                                         const std::string& codecTag)
    : OnDemandServerMediaSubsession(env, True, SERVER_PORT_BASE), m_isVideo(codecTag == "H264"),
      m_isAudio(codecTag != "H264"), m_dataQueue(dataQueue), m_sessionName(sessionName), m_streamId(streamId),
      m_bitRate(bitRateKbps), m_codecTag(codecTag)
{
}

StreamServerMediaSubsession::~StreamServerMediaSubsession()
{
    cancelReportAfterPlay();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_clientSources.empty())
        VELTORA_LOG_ERROR(logger, tag() << "StreamServerMediaSubsession -> ERROR! PENDING CLIENTS: "
                                        << m_clientSources.size());
    m_clientStats.clear();
    m_clientSources.clear();
    m_clientSinks.clear();
    m_clientStreams.clear();
}

std::string StreamServerMediaSubsession::tag() const
{
    return "SESSION[" + m_sessionName + "][" + m_codecTag + "] -> ";
}

void StreamServerMediaSubsession::getStreamParameters(
    unsigned clientSessionId, struct sockaddr_storage const& clientAddress, Port const& clientRTPPort,
    Port const& clientRTCPPort, Boolean streamUsingTCP, unsigned char rtpChannelId, unsigned char rtcpChannelId,
    TLSState* tlsState, struct sockaddr_storage& destinationAddress, u_int8_t& destinationTTL,
    Boolean& isMulticast, Port& serverRTPPort, Port& serverRTCPPort, void*& streamToken)
{
    OnDemandServerMediaSubsession::getStreamParameters(
        clientSessionId, clientAddress, clientRTPPort, clientRTCPPort, streamUsingTCP, rtpChannelId, rtcpChannelId,
        tlsState, destinationAddress, destinationTTL, isMulticast, serverRTPPort, serverRTCPPort, streamToken);
    if (!streamUsingTCP)
        VELTORA_LOG_DEBUG(logger, "SESSION[" << m_sessionName << "] -> NEW UDP DESTINATION, CLIENT ID: "
                                             << clientSessionId);
    if (streamToken == nullptr)
        return; // no stream (the data queue is gone): nothing to record

    RTPSink* sink = nullptr;
    RTCPInstance* rtcp = nullptr;
    getRTPSinkandRTCP(streamToken, sink, rtcp);
    FramedSource* media = getStreamSource(streamToken);

    std::lock_guard<std::mutex> lock(m_mutex);
    std::shared_ptr<ClientStats>& stats = m_clientStats[clientSessionId];
    if (!stats)
        stats = createObject<ClientStats>(clientSessionId);
    stats->m_ip = addressText(clientAddress);
    if (clientAddress.ss_family == AF_INET)
        stats->m_rtcpAddress = reinterpret_cast<const sockaddr_in&>(clientAddress).sin_addr.s_addr;
    // Reports over UDP come from the client's RTCP port; over TCP, live555
    // names them by the RTSP connection's address and port.
    stats->m_rtcpPort = ntohs(streamUsingTCP ? portNum(clientAddress) : clientRTCPPort.num());
    m_clientSinks[clientSessionId] = sink;
    m_clientSources[clientSessionId] = dynamic_cast<StreamSource*>(media);
    m_clientStreams[clientSessionId] = media;
}

void StreamServerMediaSubsession::startStream(unsigned clientSessionId, void* streamToken, int tcpSocketNum,
                                              TaskFunc* rtcpRRHandler, void* rtcpRRHandlerClientData,
                                              unsigned short& rtpSeqNum, unsigned& rtpTimestamp,
                                              ServerRequestAlternativeByteHandler* serverRequestAlternativeByteHandler,
                                              void* serverRequestAlternativeByteHandlerClientData)
{
    VELTORA_LOG_DEBUG(logger, tag() << "START STREAM CLIENT ID: " << clientSessionId);
    if (tcpSocketNum >= 0) {
        // RTP inside the RTSP connection: room for bursts of a large picture.
        // Set here, not in getStreamParameters: live555 names the client's
        // TCP socket only to startStream.
        const unsigned size = setSendBufferTo(envir(), tcpSocketNum, TCP_SEND_BUFFER_BYTES);
        VELTORA_LOG_DEBUG(logger, "SESSION[" << m_sessionName << "] -> NEW TCP DESTINATION, CLIENT ID: "
                                             << clientSessionId << ", TCP PORT: " << tcpSocketNum
                                             << ", SIZE = " << size);
    }
    // live555 moves a sink's RTP clock at every PLAY (unless it sends to
    // several UDP destinations; clients over TCP do not count), so that the
    // next packet carries the PLAY's timestamp: each stream would then be
    // anchored on its own first frame, audio and video would lose the
    // relation of their presentation times, and clients already served
    // would see every later timestamp jump. Every sink keeps its clock
    // instead: its timestamps follow the presentation times (the relay's one
    // time base on the card's clock), the RTP-Info of each stream gives the
    // timestamp of the PLAY on that clock, and the RTCP sender reports (the
    // wall clock and its timestamp) agree with the packets.
    RTPSink* sink = nullptr;
    RTCPInstance* rtcp = nullptr;
    getRTPSinkandRTCP(streamToken, sink, rtcp);
    const bool keepClock = sink != nullptr && !sink->nextTimestampHasBeenPreset();
    const u_int32_t base = keepClock ? SinkClock::timestampOf(*sink, timeval{0, 0}) : 0;
    OnDemandServerMediaSubsession::startStream(clientSessionId, streamToken, tcpSocketNum, rtcpRRHandler,
                                               rtcpRRHandlerClientData, rtpSeqNum, rtpTimestamp,
                                               serverRequestAlternativeByteHandler,
                                               serverRequestAlternativeByteHandlerClientData);
    if (keepClock && sink->nextTimestampHasBeenPreset()) {
        // While preset, the next conversion makes the timestamp of the time
        // converted the preset one (rtpTimestamp): converting the time that
        // lies that far after the base leaves the base as it was.
        SinkClock::timestampOf(*sink, timeOfTimestampTicks(rtpTimestamp - base, sink->rtpTimestampFrequency()));
        if (SinkClock::timestampOf(*sink, timeval{0, 0}) != base)
            VELTORA_LOG_WARN(logger, tag() << "RTP CLOCK OF THE STREAM MOVED FOR CLIENT ID: " << clientSessionId);
    }
    // live555 sends a sender report before the first packet, but inside the
    // RTSP connection it goes ahead of the PLAY's answer, where clients pass
    // over it; until the next one, seconds later, a client aligns the streams
    // by their first packets' arrival. One more report right after the answer
    // lets it align them by the RTP clock from the start.
    getRTPSinkandRTCP(streamToken, sink, rtcp);
    if (rtcp != nullptr) {
        cancelReportAfterPlay();
        m_reportRTCP = rtcp;
        m_reportTask = envir().taskScheduler().scheduleDelayedTask(0, sendReportAfterPlay, this);
    }
}

void StreamServerMediaSubsession::sendReportAfterPlay(void* clientData)
{
    auto* self = static_cast<StreamServerMediaSubsession*>(clientData);
    self->m_reportTask = nullptr;
    if (self->m_reportRTCP != nullptr)
        self->m_reportRTCP->sendReport();
    self->m_reportRTCP = nullptr;
}

void StreamServerMediaSubsession::cancelReportAfterPlay()
{
    envir().taskScheduler().unscheduleDelayedTask(m_reportTask);
    m_reportRTCP = nullptr;
}

Boolean StreamServerMediaSubsession::deleteStream(unsigned clientSessionId, void*& streamToken)
{
    VELTORA_LOG_DEBUG(logger, tag() << "DELETE STREAM CLIENT ID: " << clientSessionId);
    cancelReportAfterPlay();
    const Boolean result = OnDemandServerMediaSubsession::deleteStream(clientSessionId, streamToken);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_clientStats.count(clientSessionId) != 0) {
        VELTORA_LOG_INFO(logger, tag() << "StreamServerMediaSubsession REMOVED CLIENT ID: " << clientSessionId);
        forgetClient(clientSessionId);
    }
    return result;
}

Groupsock* StreamServerMediaSubsession::createGroupsock(struct sockaddr_storage const& addr, Port port)
{
    // live555's own makes its unicast sockets with this TTL.
    const u_int8_t ttl = 255;
    if (m_isVideo)
        return new PacedGroupsock(envir(), addr, port, ttl);
    Groupsock* socket = OnDemandServerMediaSubsession::createGroupsock(addr, port);
    if (socket != nullptr)
        increaseSendBufferTo(envir(), socket->socketNum(), PacedGroupsock::SEND_BUFFER_BYTES);
    return socket;
}

void StreamServerMediaSubsession::closeStreamSource(FramedSource* inputSource)
{
    cancelReportAfterPlay();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<uint32_t> leaving;
        for (const auto& entry : m_clientStreams)
            if (entry.second == inputSource)
                leaving.push_back(entry.first);
        for (uint32_t clientId : leaving) {
            VELTORA_LOG_INFO(logger, tag() << "StreamServerMediaSubsession REMOVED CLIENT ID: " << clientId);
            forgetClient(clientId);
        }
    }
    OnDemandServerMediaSubsession::closeStreamSource(inputSource);
}

void StreamServerMediaSubsession::forgetClient(uint32_t clientId)
{
    m_clientStats.erase(clientId);
    m_clientSources.erase(clientId);
    m_clientSinks.erase(clientId);
    m_clientStreams.erase(clientId);
}

void StreamServerMediaSubsession::addClientSink(RTPSink* sink, StreamSource* source, uint32_t clientId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_clientSinks[clientId] = sink;
    m_clientSources[clientId] = source;
    m_clientStreams[clientId] = source;
    m_clientStats[clientId] = createObject<ClientStats>(clientId);
    VELTORA_LOG_DEBUG(logger, tag() << "StreamServerMediaSubsession -> ADDED CLIENT ID: " << clientId);
}

void StreamServerMediaSubsession::notifyClientLeaving(uint32_t clientId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    VELTORA_LOG_INFO(logger, tag() << "StreamServerMediaSubsession REMOVED CLIENT ID: " << clientId);
    forgetClient(clientId);
}

bool StreamServerMediaSubsession::recordReading(ClientStats& stats, uint64_t totalOctets, const timeval& now)
{
    const double elapsed = static_cast<double>(now.tv_sec - stats.m_lastSampleTime.tv_sec) +
                           static_cast<double>(now.tv_usec - stats.m_lastSampleTime.tv_usec) / 1000000.0;
    stats.m_lastSampleTime = now;
    const uint64_t delta = totalOctets - stats.m_lastOctetCount;
    stats.m_lastOctetCount = totalOctets;
    const double kbytes = static_cast<double>(delta >> 10);
    if (elapsed == 0.0) {
        stats.addBitRateSample(0.0);
        return true;
    }
    const double kbps = kbytes * 8.0 / elapsed;
    if (kbps < 0.0) {
        stats.addBitRateSample(0.0);
        return true;
    }
    if (kbps < MAX_VALID_KBPS) {
        stats.addBitRateSample(kbps);
        return true;
    }
    return false;
}

bool StreamServerMediaSubsession::readReport(ClientStats& stats, const ReportRecord& report)
{
    if (!stats.m_reportRead || report.ssrc != stats.m_reportSSRC) {
        stats.m_reportRead = true;
        stats.m_reportSSRC = report.ssrc;
        stats.m_lastSampleTime = report.created;
        stats.m_lastOctetCount = 0;
    }
    // The octet total moves only when a receiver report comes: a reading
    // spans the time between two reports, and none is taken until the next
    // one arrives.
    if (report.received.tv_sec == stats.m_lastSampleTime.tv_sec &&
        report.received.tv_usec == stats.m_lastSampleTime.tv_usec)
        return true;
    return recordReading(stats, report.totalOctets, report.received);
}

RTPTransmissionStats* StreamServerMediaSubsession::reportOf(RTPSink& sink, const ClientStats& stats)
{
    RTPTransmissionStatsDB::Iterator reports(sink.transmissionStatsDB());
    RTPTransmissionStats* only = nullptr;
    unsigned count = 0;
    while (RTPTransmissionStats* report = reports.next()) {
        ++count;
        only = report;
        const sockaddr_storage& from = report->lastFromAddress();
        if (from.ss_family != AF_INET)
            continue;
        const auto& in = reinterpret_cast<const sockaddr_in&>(from);
        if (in.sin_addr.s_addr == stats.m_rtcpAddress && ntohs(in.sin_port) == stats.m_rtcpPort)
            return report;
    }
    return count == 1 ? only : nullptr;
}

void StreamServerMediaSubsession::updateStats()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& entry : m_clientSinks) {
        const uint32_t clientId = entry.first;
        auto found = m_clientStats.find(clientId);
        if (found == m_clientStats.end())
            continue;
        ClientStats& stats = *found->second;
        if (entry.second != nullptr) {
            if (RTPTransmissionStats* report = reportOf(*entry.second, stats)) {
                stats.m_packetsLost = cumulativeLost(report->totNumPacketsLost());
                u_int32_t high = 0;
                u_int32_t low = 0;
                report->getTotalOctetCount(high, low);
                const ReportRecord record{report->SSRC(), report->timeCreated(), report->lastTimeReceived(),
                                          (static_cast<uint64_t>(high) << 32) | low};
                if (!readReport(stats, record))
                    VELTORA_LOG_WARN(logger, tag() << "Invalid stats for client " << clientId);
                if (stats.m_ip.empty())
                    stats.m_ip = addressText(report->lastFromAddress());
            }
        }
        auto source = m_clientSources.find(clientId);
        if (source != m_clientSources.end() && source->second != nullptr) {
            stats.m_clockDrift = source->second->m_clockDrift;
            stats.m_clockCorrection = source->second->m_clockCorrection;
        }
        VELTORA_LOG_INFO(logger, tag() << "STATS CLIENT(" << clientId << ") IP(" << stats.m_ip << ") STREAM ID("
                                       << m_streamId << ") : lost = " << stats.m_packetsLost
                                       << ", kbits avg = " << stats.getBitRateAvg());
    }
}

void StreamServerMediaSubsession::endOfSession()
{
    cancelReportAfterPlay();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        VELTORA_LOG_INFO(logger, tag() << "StreamServerMediaSubsession endOfSession, pending framers: "
                                       << m_clientSources.size());
    }
    // Closing a source ends its stream and erases its clients (and may
    // delete other table entries): the table is read afresh after each one,
    // and each source is closed once (clients of one stream share it).
    std::set<StreamSource*> done;
    for (;;) {
        StreamSource* next = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (const auto& entry : m_clientSources)
                if (entry.second != nullptr && done.count(entry.second) == 0) {
                    next = entry.second;
                    break;
                }
        }
        if (next == nullptr)
            break;
        done.insert(next);
        next->flushAll();
        FramedSource::handleClosure(next);
    }
}

unsigned StreamServerMediaSubsession::estimatedBitRate(unsigned floor, const std::shared_ptr<Logger>& classLogger,
                                                       const char* what) const
{
    if (m_bitRate >= floor)
        return m_bitRate;
    VELTORA_LOG_ERROR(classLogger, "SESSION[" << m_sessionName << "] " << what
                                              << " -> Stream bit rate too low: " << m_bitRate);
    return floor;
}

RTPSink* StreamServerMediaSubsession::adoptSink(RTPSink* sink, FramedSource* inputSource)
{
    if (auto* framed = dynamic_cast<MultiFramedRTPSink*>(sink))
        framed->setPacketSizes(MAX_UDP_PACKET_SIZE, MAX_UDP_PACKET_SIZE);
    if (auto* source = dynamic_cast<StreamSource*>(inputSource))
        addClientSink(sink, source, source->getClientId());
    return sink;
}

uint32_t StreamServerMediaSubsession::getNumberOfClients()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<uint32_t>(m_clientSinks.size());
}

void StreamServerMediaSubsession::getClientIds(std::vector<int>& ids)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& entry : m_clientSinks)
        ids.push_back(static_cast<int>(entry.first));
}

void StreamServerMediaSubsession::getClientIPs(std::vector<std::string>& ips)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& entry : m_clientSinks) {
        auto found = m_clientStats.find(entry.first);
        if (found != m_clientStats.end())
            ips.push_back(found->second->m_ip);
    }
}

template <typename Value, typename Read>
Value StreamServerMediaSubsession::readClient(uint32_t clientId, Value absent, Read read)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_clientStats.find(clientId);
    return found != m_clientStats.end() ? read(*found->second) : absent;
}

std::string StreamServerMediaSubsession::getClientIP(uint32_t clientId)
{
    return readClient(clientId, std::string(), [](ClientStats& stats) { return stats.m_ip; });
}

int StreamServerMediaSubsession::getClientPacketLost(uint32_t clientId)
{
    return readClient(clientId, 0, [](ClientStats& stats) { return static_cast<int>(stats.m_packetsLost); });
}

int StreamServerMediaSubsession::getClientBitRateAvg(uint32_t clientId)
{
    return readClient(clientId, 0, [](ClientStats& stats) { return static_cast<int>(stats.getBitRateAvg()); });
}

int StreamServerMediaSubsession::getClientBitRateMin(uint32_t clientId)
{
    return readClient(clientId, 0, [](ClientStats& stats) { return static_cast<int>(stats.getBitRateMin()); });
}

int StreamServerMediaSubsession::getClientBitRateMax(uint32_t clientId)
{
    return readClient(clientId, 0, [](ClientStats& stats) { return static_cast<int>(stats.getBitRateMax()); });
}

double StreamServerMediaSubsession::getClientClockDrift(uint32_t clientId)
{
    return readClient(clientId, 0.0, [](ClientStats& stats) { return stats.m_clockDrift; });
}

double StreamServerMediaSubsession::getClientClockCorrection(uint32_t clientId)
{
    return readClient(clientId, 0.0, [](ClientStats& stats) { return stats.m_clockCorrection; });
}

int StreamServerMediaSubsession::getClientBitRateAvgAll()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    int sum = 0;
    for (const auto& entry : m_clientStats)
        sum += static_cast<int>(entry.second->getBitRateAvg());
    return sum;
}

int StreamServerMediaSubsession::getClientPacketLostAll()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    int sum = 0;
    for (const auto& entry : m_clientStats)
        sum += entry.second->m_packetsLost;
    return sum;
}

} // namespace Veltora
