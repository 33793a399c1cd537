/*
 * Keeps track of which RTSP connections each client session has used, so that the end of a stream
 * can also end the connections that served it. Both request handlers of a session record the
 * connection's id before handing the request to the base class, and SETUP rewrites the transport
 * text as well. When a stream ends, the server notes the connections of its sessions, deletes the
 * stream, then looks each connection up again by id and closes it if no remaining session uses it.
 */
#include "EmissionRTSPServer.h"

#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace Veltora {

namespace {

// Calls `visit` on each object of a live555 table of `Base` objects that is a `Derived`.
template <typename Base, typename Derived, typename Visit>
void forEachIn(HashTable& table, Visit visit)
{
    // The walk is over the live table, so `visit` must not add or remove entries; callers collect
    // first and act afterwards.
    HashTable::Iterator* entries = HashTable::Iterator::create(table);
    char const* key = nullptr;
    // A void pointer carries no type, so `Base` must be the type the table's pointers were stored
    // as; only then can the dynamic_cast check the real class.
    while (void* entry = entries->next(key))
        if (auto* object = dynamic_cast<Derived*>(static_cast<Base*>(entry)))
            visit(*object);
    delete entries;
}

} // namespace

EmissionRTSPServer* EmissionRTSPServer::createNew(UsageEnvironment& env, Port port, unsigned reclamationSeconds,
                                                  std::shared_ptr<Logger> logger)
{
    const int socketIPv4 = setUpOurSocket(env, port, AF_INET);
    if (socketIPv4 < 0)
        return nullptr;
    // A negative result is passed on rather than refused: IPv4 alone is enough to serve.
    const int socketIPv6 = setUpOurSocket(env, port, AF_INET6);
    return new EmissionRTSPServer(env, socketIPv4, socketIPv6, port, reclamationSeconds, std::move(logger));
}

// The base gets a copy of `logger`, not a move, because m_log is initialised from the same
// parameter after it.
EmissionRTSPServer::EmissionRTSPServer(UsageEnvironment& env, int socketIPv4, int socketIPv6, Port port,
                                       unsigned reclamationSeconds, std::shared_ptr<Logger> logger)
    : ReclaimingRTSPServer(env, socketIPv4, socketIPv6, port, reclamationSeconds, logger, "EMISSION THREAD -> "),
      m_log(logger)
{
}

EmissionRTSPServer::~EmissionRTSPServer() = default;

void EmissionRTSPServer::endServerMediaSession(char const* streamName)
{
    struct Ended {
        unsigned connectionId;
        std::string session; // "session 5F3A2B1C of hiProxy"
    };
    // Noted before live555 deletes the client sessions.
    std::vector<Ended> ended;
    // Null for an unknown name: nothing is then collected and no connection closes.
    ServerMediaSession* stream = getServerMediaSession(streamName);
    forEachIn<ClientSession, Session>(*fClientSessions, [&](Session& session) {
        if (stream != nullptr && session.plays(stream))
            forEachIn<ClientConnection, Connection>(*fClientConnections, [&](Connection& connection) {
                if (session.uses(connection))
                    ended.push_back({connection.id(), session.describe()});
            });
    });

    deleteServerMediaSession(streamName);

    for (const Ended& end : ended) {
        auto* connection = dynamic_cast<Connection*>(lookupClientConnection(end.connectionId));
        if (connection == nullptr)
            continue; // gone already, or closed for another session of it
        bool stillUsed = false;
        // Asked after the deletion, so only surviving sessions count. If connection 4 carried a
        // session of this stream and one of another stream, the second keeps it open.
        forEachIn<ClientSession, Session>(*fClientSessions, [&](Session& session) {
            stillUsed = stillUsed || session.uses(*connection);
        });
        if (stillUsed)
            continue; // its client learns of the ended session from a 454
        // Logged before close(), while the connection can still give its address.
        VELTORA_LOG_INFO(m_log, "EMISSION THREAD -> RTSP client connection " << end.connectionId << " closed: client "
                                                                             << connection->clientAddress() << " ("
                                                                             << end.session << "): its stream ended");
        connection->close();
    }
}

GenericMediaServer::ClientSession* EmissionRTSPServer::createNewClientSession(u_int32_t sessionId)
{
    return new Session(*this, sessionId);
}

EmissionRTSPServer::Session::Session(RTSPServer& server, u_int32_t sessionId)
    : ReclaimingRTSPServer::Session(server, sessionId)
{
}

EmissionRTSPServer::Session::~Session() = default;

bool EmissionRTSPServer::Session::uses(Connection& connection) const
{
    return m_connections.count(connection.id()) != 0 || streamsOn(connection.outputSocket());
}

void EmissionRTSPServer::Session::handleCmd_withinSession(RTSPClientConnection* connection, char const* cmdName,
                                                          char const* urlPreSuffix, char const* urlSuffix,
                                                          char const* fullRequestStr)
{
    // Recorded before the base call, since a TEARDOWN handled there can delete this session.
    if (connection != nullptr)
        m_connections.insert(connection->id());
    ReclaimingRTSPServer::Session::handleCmd_withinSession(connection, cmdName, urlPreSuffix, urlSuffix,
                                                           fullRequestStr);
}

void EmissionRTSPServer::Session::handleCmd_SETUP(RTSPClientConnection* connection, char const* urlPreSuffix,
                                                  char const* urlSuffix, char const* fullRequestStr)
{
    // "RTP/AVP/UDP" is "RTP/AVP" with its default lower transport spelt out.
    static const char EXPLICIT_UDP[] = "RTP/AVP/UDP";
    if (connection != nullptr)
        m_connections.insert(connection->id());
    m_request = fullRequestStr != nullptr ? fullRequestStr : "";
    // Each pass removes 4 characters, 7 past the match: "RTP/AVP/UDP;unicast" becomes
    // "RTP/AVP;unicast", while "RTP/AVP/TCP" stays as it is.
    for (size_t at = m_request.find(EXPLICIT_UDP); at != std::string::npos; at = m_request.find(EXPLICIT_UDP, at))
        m_request.erase(at + strlen("RTP/AVP"), strlen("/UDP"));
    ReclaimingRTSPServer::Session::handleCmd_SETUP(connection, urlPreSuffix, urlSuffix, m_request.c_str());
}

} // namespace Veltora
