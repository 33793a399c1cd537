/*
 * Routes live555's C-style answers to the owning client's virtual handlers, and keeps the media
 * session, its stream socket and the discarding reads consistent while the connection lives and
 * ends. With RTP over TCP, noteStreamSocket records and watches the socket; a lost connection
 * passes through leaveClosedStreamSocket to reportSourceLost, where it meets the BYE path.
 * Clean-up has an order: leaveClosedStreamSocket needs both the session and the socket number, so
 * it comes before forgetStreamSocket and closeMediaSession. The state has no lock, so these calls
 * belong on the thread that runs the scheduler.
 */
#include "RTSPClientConnect.h"

#include "EventError.h"
#include "Logger4CXX.h"
#include "WakeableScheduler.h"
#include "createObject.h"

#include <GroupsockHelper.hh>
#include <liveMedia.hh>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Veltora {

std::shared_ptr<Logger> RTSPClientConnect::logger = Logger4CXX::create("Veltora.RTSPClientConnect");

namespace {

const uint32_t RTSP_DEFAULT_PORT = 554;

// A discarding read takes at most this much of a frame (the rest is cut).
const size_t DRAIN_BUFFER_SIZE = 65536;

// Hands one answer to the proxy's owner while it lives (the locked
// reference keeps it alive through the call), else logs `gone`; frees the
// answer's text in both cases.
template <typename Handle>
void routeResponse(RTSPClient* client, char* resultString, const char* gone, Handle handle)
{
    // The cast holds only if the request was sent on an RTSPClientProxy. When the weak reference
    // no longer locks, the raw pointer m_closingOwner still lets an answer through, so it must not
    // outlive the owner it points to.
    auto* proxy = static_cast<RTSPClientProxy*>(client);
    std::shared_ptr<RTSPClientConnect> owner = proxy != nullptr ? proxy->m_owner.lock() : nullptr;
    if (owner)
        handle(*owner, *proxy);
    else if (proxy != nullptr && proxy->m_closingOwner != nullptr)
        handle(*proxy->m_closingOwner, *proxy);
    else
        VELTORA_LOG_ERROR(RTSPClientConnect::logger, gone);
    // Handlers get the text on loan: one that needs it later must copy it. A null string is fine
    // for delete[].
    delete[] resultString;
}

bool servedAdapter(const std::string& name)
{
    // Prefix match: eth0 and wan1 pass, wlan0 and lo do not, and a name shorter than three
    // characters never matches.
    return name.compare(0, 3, "eth") == 0 || name.compare(0, 3, "wan") == 0;
}

} // namespace

RTSPClientConnect::RTSPClientConnect(const std::string& controlName, const std::string& session, unsigned relayId,
                                     std::shared_ptr<NicEnum> nicEnum, unsigned port, bool rxTCP, bool txTCP)
    : m_controlName(controlName), m_session(session), m_relayId(relayId), m_nicEnum(std::move(nicEnum)),
      m_port(port), m_rxTCP(rxTCP), m_txTCP(txTCP), m_rtspClient(nullptr), m_mediaSession(nullptr),
      m_rtpReorderingDelay(DEFAULT_REORDERING_DELAY_US), m_udpSocketSizeMax(DEFAULT_UDP_SOCKET_SIZE_MAX),
      m_udpSocketSizeHighest(0), m_byeReceived(false), m_idle(false)
{
}

RTSPClientConnect::~RTSPClientConnect()
{
    // Only the client is closed here. The stream watch and any scheduled discarding read hold raw
    // pointers to this object or its records, so the derived clean-up must have ended both before.
    if (m_rtspClient != nullptr)
        Medium::close(m_rtspClient);
    m_rtspClient = nullptr;
}

std::string RTSPClientConnect::sessionTag() const
{
    return "SESSION[" + m_session + "]";
}

void RTSPClientConnect::noteStreamSocket()
{
    if (!m_rxTCP || m_rtspClient == nullptr || m_rtspClient->socketNum() < 0)
        return;
    // The buffer and the watch are set up once per socket: a second SETUP on the same socket finds
    // this false. A new number first drops the watch on the old one.
    const bool first = m_streamSocket != m_rtspClient->socketNum();
    if (first)
        forgetStreamSocket();
    m_streamSocket = m_rtspClient->socketNum();
    // The connection gets the receive buffer a UDP stream gets: the kernel
    // sizes a loopback or LAN connection's buffer by its round trip (a tenth
    // of a second of HD video), and a source that cannot send at once drops
    // the packet (live555MediaServer does) while the card is busy elsewhere.
    UsageEnvironment& env = m_rtspClient->envir();
    if (first && getReceiveBufferSize(env, m_streamSocket) < m_udpSocketSizeMax)
        setReceiveBufferTo(env, m_streamSocket, m_udpSocketSizeMax);
    // live555 tells no one when it closes the connection: its scheduler does.
    if (first)
        if (WakeableScheduler* scheduler = WakeableScheduler::of(env.taskScheduler())) {
            // The watch holds this object as a raw pointer, so it must be removed before the
            // object dies. m_streamWatch records the scheduler, so that removal does not depend on
            // m_rtspClient.
            scheduler->watchSocket(m_streamSocket, streamSocketEnded, this);
            m_streamWatch = scheduler;
        }
}

// Needs m_streamSocket still set, which is why forgetStreamSocket calls it before resetting the
// number. A repeated call does nothing, since the scheduler pointer is cleared.
void RTSPClientConnect::unwatchStreamSocket()
{
    if (m_streamWatch != nullptr && m_streamSocket >= 0)
        WakeableScheduler::of(*m_streamWatch)->unwatchSocket(m_streamSocket, this);
    m_streamWatch = nullptr;
}

void RTSPClientConnect::forgetStreamSocket()
{
    unwatchStreamSocket();
    m_streamSocket = -1;
}

bool RTSPClientConnect::streamConnectionClosed() const
{
    // live555 resets the client's socket number to -1 when it closes the connection, so a mismatch
    // with the remembered number reveals a close even before leaveClosedStreamSocket has set the
    // flag.
    return m_streamConnectionClosed ||
           (m_streamSocket >= 0 && (m_rtspClient == nullptr || m_rtspClient->socketNum() != m_streamSocket));
}

bool RTSPClientConnect::leaveClosedStreamSocket()
{
    if (m_streamSocket < 0 || (m_rtspClient != nullptr && m_rtspClient->socketNum() == m_streamSocket))
        return false;
    if (m_mediaSession != nullptr) {
        MediaSubsessionIterator subsessions(*m_mediaSession);
        while (MediaSubsession* subsession = subsessions.next())
            if (subsession->rtcpInstance() != nullptr)
                subsession->rtcpInstance()->removeStreamSocket(m_streamSocket, subsession->rtcpChannelId);
    }
    VELTORA_LOG_WARN(logger, sessionTag() << " RTSP CONNECTION TO THE SOURCE CLOSED: its RTCP is stopped");
    forgetStreamSocket();
    m_streamConnectionClosed = true;
    return true;
}

void RTSPClientConnect::streamSocketEnded(void* clientData)
{
    auto* self = static_cast<RTSPClientConnect*>(clientData);
    // Still open: its reading passed from one reader to another.
    self->leaveClosedStreamSocket();
    // The flag decides, not the return value, so a close that was found earlier is reported too;
    // reportSourceLost drops a repeat.
    if (self->m_streamConnectionClosed)
        self->reportSourceLost();
}

void RTSPClientConnect::drainUnreadSources()
{
    if (!m_rxTCP || m_mediaSession == nullptr)
        return;
    MediaSubsessionIterator subsessions(*m_mediaSession);
    while (MediaSubsession* subsession = subsessions.next()) {
        FramedSource* source = subsession->rtpSource();
        // Asking live555 for a frame while another read is pending is a fatal error there, so a
        // source with a reader is skipped.
        if (source == nullptr || source->isCurrentlyAwaitingData())
            continue;
        // Between two frames a drained source is not awaiting data either, so the list is searched
        // too; otherwise a second call could add a second reader.
        bool draining = false;
        for (const auto& drain : m_drains)
            draining = draining || drain->source == source;
        if (draining)
            continue;
        auto drain = std::make_unique<Drain>();
        drain->source = source;
        drain->buffer.resize(DRAIN_BUFFER_SIZE);
        // live555 keeps the record's address, so the record lives on the heap: growing the vector
        // moves the pointer, not the record.
        m_drains.push_back(std::move(drain));
        drainAgain(m_drains.back().get());
    }
}

void RTSPClientConnect::drainAgain(void* record)
{
    auto* drain = static_cast<Drain*>(record);
    // This task has just fired, so its token is stale; clearing it keeps closeMediaSession from
    // unscheduling it.
    drain->next = nullptr;
    if (!drain->source->isCurrentlyAwaitingData())
        drain->source->getNextFrame(drain->buffer.data(), static_cast<unsigned>(drain->buffer.size()), drained, drain,
                                    drainClosed, drain);
}

void RTSPClientConnect::drained(void* record, unsigned, unsigned, struct timeval, unsigned)
{
    auto* drain = static_cast<Drain*>(record);
    // The zero-delay task returns to the event loop first. Reading again from here could recurse
    // for as long as packets are already waiting.
    drain->next = drain->source->envir().taskScheduler().scheduleDelayedTask(0, drainAgain, drain);
}

void RTSPClientConnect::drainClosed(void*) {}

// Order matters: pending tasks are cancelled while the sources still exist, then closing the
// session ends the reads into the buffers, and only then are the records freed. A second call
// finds nothing left to do.
void RTSPClientConnect::closeMediaSession()
{
    // Their reads end with the sources, when the session closes below.
    for (auto& drain : m_drains)
        if (drain->next != nullptr)
            drain->source->envir().taskScheduler().unscheduleDelayedTask(drain->next);
    if (m_mediaSession != nullptr)
        Medium::close(m_mediaSession);
    m_mediaSession = nullptr;
    m_drains.clear();
}

bool RTSPClientConnect::setUDPSocketSizeMax(unsigned bytes)
{
    // 0x20000 is 131072: that value is accepted, 131071 is refused.
    if (bytes < UDP_SOCKET_SIZE_MIN)
        return false;
    m_udpSocketSizeMax = bytes;
    return true;
}

bool RTSPClientConnect::setRTPReorderingDelay(uint32_t microseconds)
{
    VELTORA_LOG_INFO(logger, sessionTag() << " SET RTP SOURCE REORDERING DELAY = " << microseconds << " microsec");
    m_rtpReorderingDelay = microseconds;
    return true;
}

void RTSPClientConnect::fillURLsFromLocalIPs(bool both, std::vector<std::string>& urls)
{
    std::vector<std::string> ips, names;
    if (!m_nicEnum)
        return;
    m_nicEnum->getIPs(ips);
    m_nicEnum->getAdaptersName(names);
    for (size_t i = 0; i < ips.size(); ++i) {
        // Addresses and names come from two calls and are paired by index; an address without a
        // name is skipped.
        if (i >= names.size() || !servedAdapter(names[i]))
            continue;
        // With port 8554 and session cam1 the path becomes the address followed by :8554/cam1;
        // with port 554 just /cam1 follows.
        std::string authority = ips[i];
        if (m_port != RTSP_DEFAULT_PORT)
            authority += ":" + std::to_string(m_port);
        const std::string path = authority + "/" + m_session;
        if (both) {
            urls.push_back("tcp://" + path);
            urls.push_back("rtsp://" + path);
        } else {
            urls.push_back((m_txTCP ? "tcp://" : "rtsp://") + path);
        }
    }
}

void RTSPClientConnect::clientResponseDescribe(RTSPClient* client, int resultCode, char* resultString)
{
    routeResponse(client, resultString, "ERROR CALLING clientResponseDescribe INVALID CLIENT OBJECT",
                  [&](RTSPClientConnect& owner, RTSPClientProxy&) { owner.handleDescribe(resultCode, resultString); });
}

void RTSPClientConnect::clientResponseSetup(RTSPClient* client, int resultCode, char* resultString)
{
    routeResponse(client, resultString, "ERROR CALLING clientResponseSetup INVALID CLIENT OBJECT",
                  [&](RTSPClientConnect& owner, RTSPClientProxy&) { owner.handleSetup(resultCode, resultString); });
}

void RTSPClientConnect::clientResponsePlay(RTSPClient* client, int resultCode, char* resultString)
{
    routeResponse(client, resultString, "ERROR CALLING clientResponsePlay INVALID CLIENT OBJECT",
                  [&](RTSPClientConnect& owner, RTSPClientProxy&) { owner.handlePlay(resultCode, resultString); });
}

void RTSPClientConnect::clientResponseTeardown(RTSPClient* client, int resultCode, char* resultString)
{
    routeResponse(client, resultString, "ERROR CALLING clientResponseTeardown INVALID CLIENT OBJECT",
                  [&](RTSPClientConnect& owner, RTSPClientProxy&) { owner.handleTeardown(resultCode, resultString); });
}

void RTSPClientConnect::clientResponseAnnounce(RTSPClient* client, int resultCode, char* resultString)
{
    // The handler gets the URL stored in the proxy, by reference, so the proxy may be closed only
    // after routeResponse has returned.
    routeResponse(client, resultString, "ERROR CALLING clientResponseAnnounce INVALID CLIENT OBJECT",
                  [&](RTSPClientConnect& owner, RTSPClientProxy& proxy) {
                      owner.handleAnnounce(resultCode, proxy.m_announceURL);
                  });
    // Every ANNOUNCE has a proxy of its own.
    Medium::close(client);
}

void RTSPClientConnect::subsessionByeHandler(void* clientData)
{
    if (clientData != nullptr)
        static_cast<RTSPClientConnect*>(clientData)->byeHandler();
}

void RTSPClientConnect::byeHandler()
{
    VELTORA_LOG_INFO(logger, sessionTag() << " RTSP - BYE RECEIVED FROM SOURCE - RELAY ID: " << m_relayId);
    // live555 calls a BYE handler once per arming: armed again, so that
    // every BYE is seen (and logged).
    if (m_mediaSession != nullptr) {
        // The callback does not say which subsession sent the BYE, so every one with an RTCP
        // instance is armed again.
        MediaSubsessionIterator subsessions(*m_mediaSession);
        while (MediaSubsession* subsession = subsessions.next())
            if (subsession->rtcpInstance() != nullptr)
                subsession->rtcpInstance()->setByeHandler(subsessionByeHandler, this, True);
    }
    reportSourceLost();
}

void RTSPClientConnect::reportSourceLost()
{
    if (m_byeReceived)
        return;
    // Set before the broadcast, so a listener that leads back here causes no second event. A
    // closed connection sets it too, so isByeReceived does not prove that an RTCP BYE came.
    m_byeReceived = true;
    broadcast(createObject<EventError>("Relay #" + std::to_string(m_relayId) + " has lost is streaming source",
                                       m_relayId));
}

bool RTSPClientConnect::checkIfHostIsReacheable(RTSPClient* client, UsageEnvironment&, const std::string& url,
                                                int timeoutMs)
{
    if (client == nullptr) {
        VELTORA_LOG_ERROR(logger, sessionTag() << " checkIfHostIsReacheable client not valid!");
        return false;
    }
    char* username = nullptr;
    char* password = nullptr;
    NetAddress address;
    portNumBits port = 0;
    const bool parsed = client->parseRTSPURL(url.c_str(), username, password, address, port);
    delete[] username;
    delete[] password;
    // Only four-byte addresses go on: an IPv6 address counts as not reachable.
    if (!parsed || address.length() != 4)
        return false;

    // Non-blocking, so that connect does not wait for the peer and poll sets the limit instead.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in peer {};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    memcpy(&peer.sin_addr, address.data(), 4);
    bool reached = connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0;
    if (!reached && errno == EINPROGRESS) {
        pollfd wait {fd, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        // A refused connection also wakes poll, so SO_ERROR tells success from failure. A timeout
        // (0) or a failed poll (-1) counts as not reached.
        reached = poll(&wait, 1, timeoutMs) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
                  error == 0;
    }
    close(fd);
    return reached;
}

} // namespace Veltora
