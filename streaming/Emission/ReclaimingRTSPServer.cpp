#include "ReclaimingRTSPServer.h"

#include "InterleavedOutput.h"

#include <Groupsock.hh>
#include <GroupsockHelper.hh>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Veltora {

namespace {

// Connections taken from the kernel's queue in one turn of the loop, at most.
constexpr unsigned ACCEPT_BATCH = 16;
// With no descriptor left, the listening sockets rest this long (us).
constexpr int64_t ACCEPT_PAUSE_US = 50000;
// The bounds are looked at this often (us).
constexpr int64_t SWEEP_US = 1000000;
// The send buffer live555 gives an accepted connection (bytes).
constexpr unsigned CONNECTION_SEND_BUFFER = 50 * 1024;

int64_t monotonicUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A connection the server ends with a reset leaves no TIME_WAIT on the
// server's port: live555 listens without SO_REUSEADDR, and such remains of
// a flood would keep a server made again on that port off it for a minute.
void resetOnClose(int socket)
{
    const struct linger reset = {1, 0};
    setsockopt(socket, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

// A copy of `socket` on the lowest free descriptor, when that is below
// FD_SETSIZE; -1 otherwise.
int belowSetSize(int socket)
{
    const int low = fcntl(socket, F_DUPFD, 0);
    if (low >= FD_SETSIZE) {
        ::close(low);
        return -1;
    }
    return low;
}

std::string peerOf(struct sockaddr_storage const& address)
{
    return AddressString(address).val();
}

std::string addressOf(struct sockaddr_storage const& address)
{
    return peerOf(address) + ":" + std::to_string(ntohs(portNum(address)));
}

} // namespace

ReclaimingRTSPServer* ReclaimingRTSPServer::createNew(UsageEnvironment& env, Port port, unsigned reclamationSeconds,
                                                      std::shared_ptr<Logger> logger, const std::string& tag,
                                                      ConnectionLimits limits)
{
    const int socketIPv4 = setUpOurSocket(env, port, AF_INET);
    const int socketIPv6 = setUpOurSocket(env, port, AF_INET6);
    if (socketIPv4 < 0 && socketIPv6 < 0)
        return nullptr;
    return new ReclaimingRTSPServer(env, socketIPv4, socketIPv6, port, reclamationSeconds, std::move(logger), tag,
                                    limits);
}

ReclaimingRTSPServer::ReclaimingRTSPServer(UsageEnvironment& env, int socketIPv4, int socketIPv6, Port port,
                                           unsigned reclamationSeconds, std::shared_ptr<Logger> logger,
                                           const std::string& tag, ConnectionLimits limits)
    : RTSPServer(env, socketIPv4, socketIPv6, port, nullptr, reclamationSeconds), m_logger(std::move(logger)),
      m_tag(tag), m_limits(limits)
{
    for (const int listening : {fServerSocketIPv4, fServerSocketIPv6}) {
        if (listening < 0)
            continue;
        makeSocketNonBlocking(listening);
        // A burst of connects waits in the kernel's queue instead of being
        // dropped and tried again by the client's kernel a second later.
        ::listen(listening, SOMAXCONN);
    }
    watchListeningSockets(true);
}

ReclaimingRTSPServer::~ReclaimingRTSPServer()
{
    // live555 deletes the connections after this body, the lists gone.
    for (auto& peer : m_peers)
        for (auto& list : peer.second.lists)
            for (Connection* connection : list)
                connection->m_waiting = false;
    m_peers.clear();
    m_waitingCount = 0;
    m_keptCount = 0;
    envir().taskScheduler().unscheduleDelayedTask(m_closeTask);
    envir().taskScheduler().unscheduleDelayedTask(m_sweepTask);
    envir().taskScheduler().unscheduleDelayedTask(m_resumeTask);
}

GenericMediaServer::ClientConnection* ReclaimingRTSPServer::createNewClientConnection(
    int clientSocket, struct sockaddr_storage const& clientAddr)
{
    return new Connection(*this, clientSocket, clientAddr);
}

void ReclaimingRTSPServer::watchListeningSockets(bool on)
{
    for (const int listening : {fServerSocketIPv4, fServerSocketIPv6}) {
        if (listening < 0)
            continue;
        if (on)
            envir().taskScheduler().setBackgroundHandling(listening, SOCKET_READABLE, incomingConnection, this);
        else
            envir().taskScheduler().disableBackgroundHandling(listening);
    }
}

void ReclaimingRTSPServer::incomingConnection(void* server, int /*mask*/)
{
    auto* self = static_cast<ReclaimingRTSPServer*>(server);
    for (const int listening : {self->fServerSocketIPv4, self->fServerSocketIPv6})
        if (listening >= 0 && self->m_resumeTask == nullptr)
            self->acceptOn(listening);
}

void ReclaimingRTSPServer::acceptOn(int listeningSocket)
{
    for (unsigned turn = 0; turn < ACCEPT_BATCH; ++turn) {
        struct sockaddr_storage address{};
        socklen_t length = sizeof address;
        const int socket = accept4(listeningSocket, reinterpret_cast<struct sockaddr*>(&address), &length,
                                   SOCK_NONBLOCK);
        if (socket >= 0) {
            take(socket, address);
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return;
        if (errno == EMFILE || errno == ENFILE) {
            // No descriptor left, whether a connection is queued or not: for
            // one that is, one that waits gives way, or the queue waits
            // until a descriptor is free.
            pollfd queued{listeningSocket, POLLIN, 0};
            if (poll(&queued, 1, 0) <= 0 || (queued.revents & POLLIN) == 0)
                return;
            if (giveWay())
                continue;
        }
        pauseAccepting();
        return;
    }
}

void ReclaimingRTSPServer::pauseAccepting()
{
    watchListeningSockets(false);
    m_resumeTask = envir().taskScheduler().scheduleDelayedTask(ACCEPT_PAUSE_US, resumeAccepting, this);
}

void ReclaimingRTSPServer::resumeAccepting(void* server)
{
    auto* self = static_cast<ReclaimingRTSPServer*>(server);
    self->m_resumeTask = nullptr;
    self->watchListeningSockets(true);
}

void ReclaimingRTSPServer::take(int socket, struct sockaddr_storage const& address)
{
    const std::string peer = peerOf(address);
    while (m_waitingCount >= m_limits.waitingMost && giveWay(&peer)) {
    }
    if (refuse(socket, address))
        return;
    if (socket >= FD_SETSIZE) {
        // select() cannot watch it: moved to the lowest free descriptor,
        // which waiting connections give up when none is free.
        int low = belowSetSize(socket);
        while (low < 0 && giveWay(&peer))
            low = belowSetSize(socket);
        if (low < 0) {
            resetOnClose(socket);
            ::close(socket);
            ++m_refused.count;
            m_refused.last = addressOf(address);
            scheduleSweep();
            return;
        }
        ::close(socket);
        socket = low;
    }
    ignoreSigPipeOnSocket(socket);
    increaseSendBufferTo(envir(), socket, CONNECTION_SEND_BUFFER);
    createNewClientConnection(socket, address);
    scheduleSweep();
}

bool ReclaimingRTSPServer::refuse(int socket, struct sockaddr_storage const& address)
{
    if (m_waitingCount < m_limits.waitingMost)
        return false;
    // Every place is taken by one that is kept: the newcomer goes, not a
    // viewer between its requests.
    resetOnClose(socket);
    ::close(socket);
    ++m_refusedKept.count;
    m_refusedKept.last = addressOf(address);
    scheduleSweep();
    return true;
}

ReclaimingRTSPServer::Connection* ReclaimingRTSPServer::nextToGiveWay(const std::string* newcomer) const
{
    Connection* next = nullptr;
    size_t most = 0;
    for (const auto& entry : m_peers) {
        const Peer& peer = entry.second;
        if (peer.mayGiveWay() == 0)
            continue;
        const auto given = m_gaveWayOf.find(entry.first);
        const size_t count = peer.mayGiveWay() + (given != m_gaveWayOf.end() ? given->second : 0) +
                             (newcomer != nullptr && *newcomer == entry.first ? 1 : 0);
        const auto& never = peer.lists[Peer::NEVER_ASKED];
        Connection* first = never.empty() ? peer.lists[Peer::ASKED].front() : never.front();
        // Between peers of one count, the one whose first has waited longest.
        if (count > most || (count == most && first->m_lastRequest < next->m_lastRequest)) {
            most = count;
            next = first;
        }
    }
    return next;
}

bool ReclaimingRTSPServer::giveWay(const std::string* newcomer)
{
    const int64_t now = monotonicUs();
    endGraces(now);
    // As many heard as wait, at most: what they send meanwhile is not waited for.
    for (size_t heard = 0, most = m_waitingCount;; ++heard) {
        Connection* next = nextToGiveWay(newcomer);
        if (next == nullptr)
            return false;
        if (heard < most) {
            const size_t before = m_waitingCount;
            if (next->hearUnread()) {
                if (m_waitingCount < before)
                    return true; // it set up a session, or is gone
                continue;        // it asked (and may be kept), or sent part of a request: choose again
            }
        }
        forgetGivenWay(now);
        if (m_gaveWayOf.empty())
            m_halvedAt = now;
        ++m_gaveWayOf[next->m_peer];
        ++m_gaveWay.count;
        m_gaveWay.last = next->clientAddress();
        next->reset();
        scheduleSweep();
        return true;
    }
}

void ReclaimingRTSPServer::wait(Connection* connection)
{
    Peer& peer = m_peers[connection->m_peer];
    const bool kept =
        connection->m_graceEnd > monotonicUs() && peer.lists[Peer::KEPT].size() < m_limits.graceMostPerAddress;
    connection->m_list = kept ? Peer::KEPT : connection->m_asked ? Peer::ASKED : Peer::NEVER_ASKED;
    auto& list = peer.lists[connection->m_list];
    // Kept ones by the end of their grace, the others by their last request.
    const auto order = [kept](const Connection* c) { return kept ? c->m_graceEnd : c->m_lastRequest; };
    auto place = list.end();
    while (place != list.begin() && order(*std::prev(place)) > order(connection))
        --place;
    connection->m_waitingPlace = list.insert(place, connection);
    connection->m_waiting = true;
    ++m_waitingCount;
    if (kept)
        ++m_keptCount;
}

void ReclaimingRTSPServer::stopWaiting(Connection* connection)
{
    if (!connection->m_waiting)
        return;
    auto peer = m_peers.find(connection->m_peer);
    peer->second.lists[connection->m_list].erase(connection->m_waitingPlace);
    if (peer->second.count() == 0)
        m_peers.erase(peer);
    connection->m_waiting = false;
    --m_waitingCount;
    if (connection->m_list == Peer::KEPT)
        --m_keptCount;
}

void ReclaimingRTSPServer::keep(Connection* connection)
{
    connection->m_graceEnd = monotonicUs() + int64_t(m_limits.graceSeconds) * 1000000;
    if (!connection->m_waiting)
        return; // a session set up: the sweep puts it back, kept while its grace runs
    stopWaiting(connection);
    wait(connection);
}

void ReclaimingRTSPServer::endGraces(int64_t now)
{
    if (m_keptCount == 0)
        return;
    std::vector<Connection*> ended;
    for (auto& entry : m_peers)
        for (Connection* connection : entry.second.lists[Peer::KEPT]) {
            if (connection->m_graceEnd > now)
                break;
            ended.push_back(connection);
        }
    for (Connection* connection : ended) {
        stopWaiting(connection);
        wait(connection);
    }
}

void ReclaimingRTSPServer::forgetGivenWay(int64_t now)
{
    const int64_t halvings = (now - m_halvedAt) / 1000000;
    if (halvings <= 0)
        return;
    m_halvedAt += halvings * 1000000;
    for (auto given = m_gaveWayOf.begin(); given != m_gaveWayOf.end();) {
        given->second = halvings >= 32 ? 0 : given->second >> halvings;
        given = given->second == 0 ? m_gaveWayOf.erase(given) : std::next(given);
    }
}

void ReclaimingRTSPServer::scheduleSweep()
{
    if (m_sweepTask == nullptr)
        m_sweepTask = envir().taskScheduler().scheduleDelayedTask(SWEEP_US, sweep, this);
}

void ReclaimingRTSPServer::sweep(void* server)
{
    auto* self = static_cast<ReclaimingRTSPServer*>(server);
    self->m_sweepTask = nullptr;
    const int64_t now = monotonicUs();
    self->endGraces(now);
    self->forgetGivenWay(now);
    const int64_t requestUs = int64_t(self->m_limits.requestSeconds) * 1000000;
    const int64_t sessionUs = int64_t(self->m_limits.sessionSeconds) * 1000000;
    std::vector<Connection*> idle, sessionless;
    bool any = false;
    HashTable::Iterator* connections = HashTable::Iterator::create(*self->fClientConnections);
    char const* key = nullptr;
    while (auto* client = static_cast<ClientConnection*>(connections->next(key))) {
        auto* connection = dynamic_cast<Connection*>(client);
        if (connection == nullptr)
            continue;
        any = true;
        if (connection->holdsSession()) {
            connection->m_sessionlessSince = now;
            continue;
        }
        if (!connection->m_waiting)
            self->wait(connection);
        if (now - connection->m_lastRequest >= requestUs)
            idle.push_back(connection);
        else if (now - connection->m_sessionlessSince >= sessionUs)
            sessionless.push_back(connection);
    }
    delete connections;
    for (Connection* connection : idle) {
        ++self->m_idle.count;
        self->m_idle.last = connection->clientAddress();
        connection->reset();
    }
    for (Connection* connection : sessionless) {
        ++self->m_sessionless.count;
        self->m_sessionless.last = connection->clientAddress();
        connection->reset();
    }
    const struct {
        Closed& closed;
        std::string what;
    } reports[] = {
        {self->m_idle, "sent no whole request for " + std::to_string(self->m_limits.requestSeconds) + " s"},
        {self->m_sessionless, "set up no session for " + std::to_string(self->m_limits.sessionSeconds) + " s"},
        {self->m_gaveWay, "gave way to newer ones (" + std::to_string(self->m_limits.waitingMost) +
                              " without a session held at most)"},
    };
    for (const auto& report : reports)
        if (report.closed.count != 0) {
            VELTORA_LOG_INFO(self->m_logger, self->m_tag << "RTSP connections closed: " << report.closed.count << " "
                                                         << report.what << " (the last: client "
                                                         << report.closed.last << ")");
            report.closed = Closed();
        }
    if (self->m_refused.count != 0) {
        VELTORA_LOG_WARN(self->m_logger, self->m_tag << "RTSP connections refused: " << self->m_refused.count
                                                     << " found no descriptor below " << FD_SETSIZE
                                                     << " and no connection without a session that may give way"
                                                     << " (the last: client " << self->m_refused.last << ")");
        self->m_refused = Closed();
    }
    if (self->m_refusedKept.count != 0) {
        VELTORA_LOG_WARN(self->m_logger, self->m_tag << "RTSP connections refused: " << self->m_refusedKept.count
                                                     << " found each of the " << self->m_limits.waitingMost
                                                     << " places without a session held by a client within "
                                                     << self->m_limits.graceSeconds
                                                     << " s of an answered DESCRIBE or SETUP (the last: client "
                                                     << self->m_refusedKept.last << ")");
        self->m_refusedKept = Closed();
    }
    if (any || !self->m_gaveWayOf.empty())
        self->scheduleSweep();
}

GenericMediaServer::ClientSession* ReclaimingRTSPServer::createNewClientSession(u_int32_t sessionId)
{
    return new Session(*this, sessionId);
}

ReclaimingRTSPServer::Connection::Connection(RTSPServer& server, int clientSocket,
                                             struct sockaddr_storage const& clientAddr)
    : RTSPClientConnection(server, clientSocket, clientAddr), m_attachedSocket(clientSocket),
      m_peer(peerOf(clientAddr)), m_lastRequest(monotonicUs()), m_sessionlessSince(m_lastRequest)
{
    auto* owner = static_cast<ReclaimingRTSPServer*>(&server);
    owner->wait(this);
    const u_int32_t connectionId = id();
    InterleavedOutput::instance().attach(clientSocket, envir(), int64_t(owner->fReclamationSeconds) * 1000000,
                                         [owner, connectionId](unsigned seconds) {
                                             owner->closeStalled(connectionId, seconds);
                                         });
}

ReclaimingRTSPServer::Connection::~Connection()
{
    if (m_gone != nullptr)
        *m_gone = true;
    if (m_waiting) // not while the server is being closed
        static_cast<ReclaimingRTSPServer&>(fOurServer).stopWaiting(this);
    if (m_endedReader != nullptr) {
        // Its channels go with it, and no reader's end is heard any more.
        m_endedChannels.clear();
        RTPInterface::clearServerRequestAlternativeByteHandler(envir(), fClientOutputSocket);
        m_endedReader.reset();
    }
    // Before live555 closes the socket: what still waits for it goes.
    InterleavedOutput::instance().detach(m_attachedSocket);
}

void ReclaimingRTSPServer::Connection::handleRequestBytes(int newBytesRead)
{
    // live555 empties its request buffer after each whole request (keeping
    // what followed it), and may delete the connection on the way.
    const unsigned before = fRequestBytesAlreadySeen;
    bool gone = false;
    bool* const outer = m_gone;
    m_gone = &gone;
    RTSPClientConnection::handleRequestBytes(newBytesRead);
    if (gone) {
        if (outer != nullptr)
            *outer = true;
        return;
    }
    m_gone = outer;
    if (newBytesRead > 0 && fRequestBytesAlreadySeen < before + unsigned(newBytesRead)) {
        m_lastRequest = monotonicUs();
        m_asked = true;
        if (m_waiting && m_list != Peer::KEPT) {
            auto& lists = static_cast<ReclaimingRTSPServer&>(fOurServer).m_peers[m_peer].lists;
            lists[Peer::ASKED].splice(lists[Peer::ASKED].end(), lists[m_list], m_waitingPlace);
            m_list = Peer::ASKED;
        }
    }
}

void ReclaimingRTSPServer::Connection::handleCmd_DESCRIBE_afterLookup(ServerMediaSession* session)
{
    RTSPClientConnection::handleCmd_DESCRIBE_afterLookup(session);
    if (answeredWell())
        static_cast<ReclaimingRTSPServer&>(fOurServer).keep(this);
}

bool ReclaimingRTSPServer::Connection::answeredWell() const
{
    unsigned status = 0;
    return sscanf(reinterpret_cast<const char*>(fResponseBuffer), "RTSP/1.0 %u", &status) == 1 && status >= 200 &&
           status < 300;
}

bool ReclaimingRTSPServer::Connection::hearUnread()
{
    // Not while interleaved data waits for room: an answer would land inside
    // it; nor what live555's interleaved reader reads.
    int unread = 0;
    if (ioctl(fOurSocket, FIONREAD, &unread) != 0 || unread <= 0 ||
        InterleavedOutput::instance().state(fClientOutputSocket).waitingBytes != 0 || !m_endedChannels.empty())
        return false;
    incomingRequestHandler();
    return true;
}

std::vector<unsigned char> ReclaimingRTSPServer::Connection::channelsAnswered() const
{
    const char* answer = reinterpret_cast<const char*>(fResponseBuffer);
    unsigned status = 0;
    if (sscanf(answer, "RTSP/1.0 %u", &status) != 1 || status != 200)
        return {};
    const char* transport = strstr(answer, "\r\nTransport:");
    if (transport == nullptr)
        return {};
    const char* end = strstr(transport + 2, "\r\n");
    const char* interleaved = strstr(transport, "interleaved=");
    unsigned first = 0, second = 0;
    if (interleaved == nullptr || (end != nullptr && interleaved > end) ||
        sscanf(interleaved, "interleaved=%u-%u", &first, &second) != 2 || first > 0xFF || second > 0xFF)
        return {};
    return {static_cast<unsigned char>(first), static_cast<unsigned char>(second)};
}

void ReclaimingRTSPServer::Connection::takeChannels(const std::vector<unsigned char>& channels)
{
    // Before the session's PLAY registers them: whatever live555's reader
    // has on them now is what this connection kept.
    for (unsigned char channel : channels)
        if (m_endedChannels.erase(channel) != 0)
            m_endedReader->removeStreamSocket(fClientOutputSocket, channel);
}

void ReclaimingRTSPServer::Connection::keepEndedChannels(const std::vector<unsigned char>& channels)
{
    if (m_endedReader == nullptr) {
        // live555's interface wants a datagram socket, which it never uses
        // for TCP channels that it only registers.
        struct sockaddr_storage any{};
        any.ss_family = AF_INET;
        Groupsock unused(envir(), any, Port(0), 255);
        m_endedReader.reset(new RTPInterface(&fOurRTSPServer, &unused));
        m_endedReader->forgetOurGroupsock();
    }
    // live555 let go of them whichever of its streams had them last (two
    // sessions may name the same channel): one kept already is registered
    // again.
    for (unsigned char channel : channels)
        if (m_endedChannels.erase(channel) != 0)
            m_endedReader->removeStreamSocket(fClientOutputSocket, channel);
    m_endedChannels.insert(channels.begin(), channels.end());
    registerEndedChannels();
}

void ReclaimingRTSPServer::Connection::registerEndedChannels()
{
    if (m_endedReader == nullptr || m_endedChannels.empty())
        return;
    for (unsigned char channel : m_endedChannels)
        m_endedReader->addStreamSocket(fClientOutputSocket, channel, nullptr); // kept: left as it is
    RTPInterface::setServerRequestAlternativeByteHandler(envir(), fClientOutputSocket, requestByte, this);
}

void ReclaimingRTSPServer::Connection::requestByte(void* connection, u_int8_t byte)
{
    // A reader that lost its last channel inside its read loop ends after
    // it, with whatever was registered meanwhile: its end (0xFE) gives the
    // connection its reading back, and the kept channels a new reader.
    handleAlternativeRequestByte(connection, byte);
    if (byte == 0xFE)
        static_cast<Connection*>(connection)->registerEndedChannels();
}

void ReclaimingRTSPServer::Connection::reset()
{
    resetOnClose(fClientOutputSocket);
    delete this;
}

bool ReclaimingRTSPServer::Connection::holdsSession()
{
    auto& server = static_cast<ReclaimingRTSPServer&>(fOurServer);
    m_sessions.erase(std::remove_if(m_sessions.begin(), m_sessions.end(),
                                    [&server](u_int32_t id) { return server.lookupClientSession(id) == nullptr; }),
                     m_sessions.end());
    return !m_sessions.empty();
}

void ReclaimingRTSPServer::Connection::noteSession(u_int32_t sessionId)
{
    static_cast<ReclaimingRTSPServer&>(fOurServer).stopWaiting(this);
    if (std::find(m_sessions.begin(), m_sessions.end(), sessionId) == m_sessions.end())
        m_sessions.push_back(sessionId);
}

std::string ReclaimingRTSPServer::Connection::clientAddress() const
{
    return std::string(AddressString(fClientAddr).val()) + ":" + std::to_string(ntohs(portNum(fClientAddr)));
}

ReclaimingRTSPServer::Session::Session(RTSPServer& server, u_int32_t sessionId) : RTSPClientSession(server, sessionId)
{
}

bool ReclaimingRTSPServer::Session::streamsOn(int socket) const
{
    for (unsigned i = 0; fStreamStates != nullptr && i < fNumStreamStates; ++i)
        if (fStreamStates[i].subsession != nullptr && fStreamStates[i].streamUsingTCP &&
            fStreamStates[i].tcpSocketNum == socket)
            return true;
    return false;
}

std::string ReclaimingRTSPServer::Session::describe() const
{
    char id[16];
    snprintf(id, sizeof id, "%08X", fOurSessionId);
    return std::string("session ") + id + " of " +
           (fOurServerMediaSession != nullptr ? fOurServerMediaSession->streamName() : "?");
}

void ReclaimingRTSPServer::Session::handleCmd_SETUP(RTSPClientConnection* ourClientConnection,
                                                    char const* urlPreSuffix, char const* urlSuffix,
                                                    char const* fullRequestStr)
{
    // Before: a SETUP that fails may take the session with it.
    auto* connection = dynamic_cast<Connection*>(ourClientConnection);
    if (connection != nullptr)
        connection->noteSession(fOurSessionId);
    RTSPClientSession::handleCmd_SETUP(ourClientConnection, urlPreSuffix, urlSuffix, fullRequestStr);
    if (connection != nullptr && connection->answeredWell())
        static_cast<ReclaimingRTSPServer&>(fOurServer).keep(connection);
    const std::vector<unsigned char> channels = connection != nullptr ? connection->channelsAnswered()
                                                                      : std::vector<unsigned char>();
    if (channels.empty())
        return; // from here on the SETUP was answered 200: the session is in place
    connection->takeChannels(channels);
    auto& mine = m_channels[connection->id()];
    mine.insert(mine.end(), channels.begin(), channels.end());
}

void ReclaimingRTSPServer::Session::handleCmd_PLAY(RTSPClientConnection* ourClientConnection,
                                                   ServerMediaSubsession* subsession, char const* fullRequestStr)
{
    // The streams this starts may send at once (live555 sends an RTCP report
    // as a stream starts): held until the answer, which live555 writes when
    // this returns, has gone out.
    auto* connection = dynamic_cast<Connection*>(ourClientConnection);
    const int socket = connection != nullptr ? connection->outputSocket() : -1;
    if (socket >= 0)
        InterleavedOutput::instance().holdOutput(socket);
    RTSPClientSession::handleCmd_PLAY(ourClientConnection, subsession, fullRequestStr);
    if (socket >= 0)
        envir().taskScheduler().scheduleDelayedTask(0, releaseOutput,
                                                    reinterpret_cast<void*>(static_cast<intptr_t>(socket)));
}

void ReclaimingRTSPServer::releaseOutput(void* socket)
{
    InterleavedOutput::instance().releaseOutput(static_cast<int>(reinterpret_cast<intptr_t>(socket)));
}

ReclaimingRTSPServer::Session::~Session()
{
    // live555 clears the liveness task just before it reclaims a session;
    // one torn down, or closed with its connection or its server, still
    // has it (with a reclamation time at all).
    auto& server = static_cast<ReclaimingRTSPServer&>(fOurServer);
    std::vector<int> reclaimedOn;
    if (fLivenessCheckTask == nullptr && server.fReclamationSeconds != 0)
        for (unsigned i = 0; fStreamStates != nullptr && i < fNumStreamStates; ++i)
            if (fStreamStates[i].subsession != nullptr && fStreamStates[i].streamUsingTCP &&
                fStreamStates[i].tcpSocketNum >= 0)
                reclaimedOn.push_back(fStreamStates[i].tcpSocketNum);
    // Its streams end here rather than in live555's destructor, so that the
    // connections it leaves keep its channels at once.
    reclaimStreamStates();
    for (const auto& set : m_channels)
        if (auto* connection = dynamic_cast<Connection*>(server.lookupClientConnection(set.first)))
            connection->keepEndedChannels(set.second);
    for (const int socket : reclaimedOn)
        server.closeConnectionOf(socket);
}

void ReclaimingRTSPServer::closeConnectionOf(int socket)
{
    HashTable::Iterator* connections = HashTable::Iterator::create(*fClientConnections);
    char const* key = nullptr;
    while (auto* client = static_cast<ClientConnection*>(connections->next(key)))
        if (auto* connection = dynamic_cast<Connection*>(client))
            if (connection->outputSocket() == socket)
                m_toClose.push_back({connection->id(), 0});
    delete connections;
    // Not here: the session is still being taken apart, and the connection's
    // end would take it apart again.
    if (!m_toClose.empty() && m_closeTask == nullptr)
        m_closeTask = envir().taskScheduler().scheduleDelayedTask(0, closeConnections, this);
}

void ReclaimingRTSPServer::closeStalled(u_int32_t id, unsigned seconds)
{
    m_toClose.push_back({id, seconds == 0 ? 1 : seconds});
    if (m_closeTask == nullptr)
        m_closeTask = envir().taskScheduler().scheduleDelayedTask(0, closeConnections, this);
}

std::string ReclaimingRTSPServer::describe(Connection& connection)
{
    std::string sessions;
    HashTable::Iterator* all = HashTable::Iterator::create(*fClientSessions);
    char const* key = nullptr;
    while (auto* client = static_cast<ClientSession*>(all->next(key)))
        if (auto* session = dynamic_cast<Session*>(client))
            if (session->streamsOn(connection.outputSocket()))
                sessions += (sessions.empty() ? "" : ", ") + session->describe();
    delete all;
    return "client " + connection.clientAddress() + (sessions.empty() ? "" : " (" + sessions + ")");
}

void ReclaimingRTSPServer::closeConnections(void* server)
{
    auto* self = static_cast<ReclaimingRTSPServer*>(server);
    self->m_closeTask = nullptr;
    std::vector<ToClose> closing;
    closing.swap(self->m_toClose);
    for (const ToClose& c : closing) {
        auto* connection = dynamic_cast<Connection*>(self->lookupClientConnection(c.id));
        if (connection == nullptr)
            continue; // gone meanwhile
        const InterleavedOutput::State state = InterleavedOutput::instance().state(connection->outputSocket());
        if (c.stalledSeconds != 0) {
            VELTORA_LOG_WARN(self->m_logger, self->m_tag << "RTSP client connection " << c.id << " closed: "
                                                         << self->describe(*connection)
                                                         << " took none of its interleaved data for "
                                                         << c.stalledSeconds << " s (" << state.dropped
                                                         << " frames dropped)");
        } else if (state.refusing) {
            // Reclaimed while its socket took nothing: its reading paused
            // with a frame waiting for it, so its reports went unread.
            VELTORA_LOG_WARN(self->m_logger, self->m_tag << "RTSP client connection " << c.id << " closed: "
                                                         << self->describe(*connection)
                                                         << " took none of its interleaved data for "
                                                         << (state.refusingUs + 500000) / 1000000
                                                         << " s and its session was reclaimed (" << state.dropped
                                                         << " frames dropped)");
        } else {
            VELTORA_LOG_INFO(self->m_logger, self->m_tag << "RTSP client connection " << c.id
                                                         << " closed: its session was reclaimed, the client sent "
                                                            "nothing for "
                                                         << self->fReclamationSeconds << " s");
        }
        connection->close();
    }
}

} // namespace Veltora
