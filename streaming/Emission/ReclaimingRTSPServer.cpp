#include "ReclaimingRTSPServer.h"

#include "InterleavedOutput.h"

#include <GroupsockHelper.hh>

#include <cstdint>
#include <cstdio>

namespace Veltora {

ReclaimingRTSPServer* ReclaimingRTSPServer::createNew(UsageEnvironment& env, Port port, unsigned reclamationSeconds,
                                                      std::shared_ptr<Logger> logger, const std::string& tag)
{
    const int socketIPv4 = setUpOurSocket(env, port, AF_INET);
    const int socketIPv6 = setUpOurSocket(env, port, AF_INET6);
    if (socketIPv4 < 0 && socketIPv6 < 0)
        return nullptr;
    return new ReclaimingRTSPServer(env, socketIPv4, socketIPv6, port, reclamationSeconds, std::move(logger), tag);
}

ReclaimingRTSPServer::ReclaimingRTSPServer(UsageEnvironment& env, int socketIPv4, int socketIPv6, Port port,
                                           unsigned reclamationSeconds, std::shared_ptr<Logger> logger,
                                           const std::string& tag)
    : RTSPServer(env, socketIPv4, socketIPv6, port, nullptr, reclamationSeconds), m_logger(std::move(logger)),
      m_tag(tag)
{
}

ReclaimingRTSPServer::~ReclaimingRTSPServer()
{
    envir().taskScheduler().unscheduleDelayedTask(m_closeTask);
}

GenericMediaServer::ClientConnection* ReclaimingRTSPServer::createNewClientConnection(
    int clientSocket, struct sockaddr_storage const& clientAddr)
{
    return new Connection(*this, clientSocket, clientAddr);
}

GenericMediaServer::ClientSession* ReclaimingRTSPServer::createNewClientSession(u_int32_t sessionId)
{
    return new Session(*this, sessionId);
}

ReclaimingRTSPServer::Connection::Connection(RTSPServer& server, int clientSocket,
                                             struct sockaddr_storage const& clientAddr)
    : RTSPClientConnection(server, clientSocket, clientAddr), m_attachedSocket(clientSocket)
{
    auto* owner = static_cast<ReclaimingRTSPServer*>(&server);
    const u_int32_t connectionId = id();
    InterleavedOutput::instance().attach(clientSocket, envir(), int64_t(owner->fReclamationSeconds) * 1000000,
                                         [owner, connectionId](unsigned seconds) {
                                             owner->closeStalled(connectionId, seconds);
                                         });
}

ReclaimingRTSPServer::Connection::~Connection()
{
    // Before live555 closes the socket: what still waits for it goes.
    InterleavedOutput::instance().detach(m_attachedSocket);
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
    if (fLivenessCheckTask != nullptr || server.fReclamationSeconds == 0 || fStreamStates == nullptr)
        return;
    for (unsigned i = 0; i < fNumStreamStates; ++i)
        if (fStreamStates[i].subsession != nullptr && fStreamStates[i].streamUsingTCP &&
            fStreamStates[i].tcpSocketNum >= 0)
            server.closeConnectionOf(fStreamStates[i].tcpSocketNum);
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
