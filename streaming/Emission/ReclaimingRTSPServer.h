#pragma once
// live555's RTSPServer, which also closes the RTSP connection of a client
// whose session it reclaims. live555 reclaims a client session that has
// shown no sign of life (no RTSP request, no RTCP report) for the
// reclamation time and stops its streams; a client that played inside its
// RTSP connection (interleaved RTP) keeps that connection, a socket and
// its buffers, for as long as it likes. Here the connection that carried
// such a session's streams is closed with it (logged), as live555 closes it
// when the client goes.
//
// The interleaved data of its connections goes through InterleavedOutput:
// a connection that takes none of it for the reclamation time is closed
// too (logged), whatever RTCP reports its client still sends; and the
// answer to a PLAY goes out before any interleaved data that the PLAY
// starts.
//
// Threads: the thread that drives its environment. Made by createNew (or a
// subclass's), closed with Medium::close.

#include "Logger.h"

#include <RTSPServer.hh>

#include <memory>
#include <string>
#include <vector>

namespace Veltora {

class ReclaimingRTSPServer : public RTSPServer {
public:
    // As RTSPServer::createNew without access control: null only when
    // neither IPv4 nor IPv6 can listen on `port`. `logger` and `tag` (the
    // start of its lines) name the server in the log.
    static ReclaimingRTSPServer* createNew(UsageEnvironment& env, Port port, unsigned reclamationSeconds,
                                           std::shared_ptr<Logger> logger, const std::string& tag);

protected:
    ReclaimingRTSPServer(UsageEnvironment& env, int socketIPv4, int socketIPv6, Port port,
                         unsigned reclamationSeconds, std::shared_ptr<Logger> logger, const std::string& tag);
    ~ReclaimingRTSPServer() override;

    ClientConnection* createNewClientConnection(int clientSocket, struct sockaddr_storage const& clientAddr) override;
    ClientSession* createNewClientSession(u_int32_t sessionId) override;

    class Connection : public RTSPClientConnection {
    public:
        Connection(RTSPServer& server, int clientSocket, struct sockaddr_storage const& clientAddr);
        ~Connection() override;
        int outputSocket() const { return fClientOutputSocket; }
        // "127.0.0.1:40132"
        std::string clientAddress() const;
        // As when the client closes it: its sessions' streams stop too.
        void close() { delete this; }

    private:
        int m_attachedSocket;
    };

    // A subclass's sessions derive from this one.
    class Session : public RTSPClientSession {
    public:
        Session(RTSPServer& server, u_int32_t sessionId);
        ~Session() override;
        // Whether one of its streams is interleaved in `socket`.
        bool streamsOn(int socket) const;
        // "session 5F3A2B1C of hiProxy"
        std::string describe() const;

    protected:
        void handleCmd_PLAY(RTSPClientConnection* ourClientConnection, ServerMediaSubsession* subsession,
                            char const* fullRequestStr) override;
    };

private:
    // Closes, once the session being reclaimed is gone, the connection
    // whose output socket is `socket`.
    void closeConnectionOf(int socket);
    // The connection `id` took no interleaved data for `seconds`: it is
    // closed, from a task of its own.
    void closeStalled(u_int32_t id, unsigned seconds);
    static void closeConnections(void* server);
    static void releaseOutput(void* socket);
    // "client 127.0.0.1:40132 (session 5F3A2B1C of hiProxy)"
    std::string describe(Connection& connection);

    struct ToClose {
        u_int32_t id;
        unsigned stalledSeconds; // 0: its session was reclaimed
    };
    std::shared_ptr<Logger> m_logger;
    std::string m_tag;
    std::vector<ToClose> m_toClose;
    TaskToken m_closeTask = nullptr;
};

} // namespace Veltora
