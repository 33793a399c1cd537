#include "ReclaimingRTSPServer.h"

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
    : RTSPClientConnection(server, clientSocket, clientAddr)
{
}

ReclaimingRTSPServer::Session::Session(RTSPServer& server, u_int32_t sessionId) : RTSPClientSession(server, sessionId)
{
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
                m_toClose.push_back(connection->id());
    delete connections;
    // Not here: the session is still being taken apart, and the connection's
    // end would take it apart again.
    if (!m_toClose.empty() && m_closeTask == nullptr)
        m_closeTask = envir().taskScheduler().scheduleDelayedTask(0, closeConnections, this);
}

void ReclaimingRTSPServer::closeConnections(void* server)
{
    auto* self = static_cast<ReclaimingRTSPServer*>(server);
    self->m_closeTask = nullptr;
    std::vector<u_int32_t> ids;
    ids.swap(self->m_toClose);
    for (u_int32_t id : ids) {
        auto* connection = dynamic_cast<Connection*>(self->lookupClientConnection(id));
        if (connection == nullptr)
            continue; // gone meanwhile
        VELTORA_LOG_INFO(self->m_logger, self->m_tag << "RTSP client connection " << id
                                                     << " closed: its session was reclaimed, the client sent nothing for "
                                                     << self->fReclamationSeconds << " s");
        connection->close();
    }
}

} // namespace Veltora
