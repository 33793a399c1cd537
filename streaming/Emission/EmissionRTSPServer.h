#pragma once
// The emission thread's RTSP server: live555's RTSPServer, listening on
// IPv4 (and IPv6 when it can), that also takes a SETUP whose transport names
// its lower transport, "RTP/AVP/UDP" (RFC 2326, 12.39; what ffmpeg sends),
// which live555 alone refuses with 461, closes the connection of an
// interleaved client whose session it reclaims, and bounds the connections
// that serve no one (ReclaimingRTSPServer). A relay's stream that ends takes
// its clients' RTSP connections with it (endServerMediaSession).
//
// Threads: the emission thread, which drives its environment. Made by
// createNew, closed with Medium::close.

#include "ReclaimingRTSPServer.h"

#include <set>
#include <string>

namespace Veltora {

class EmissionRTSPServer : public ReclaimingRTSPServer {
public:
    // Null when the IPv4 port cannot be taken (busy), even if IPv6 could.
    static EmissionRTSPServer* createNew(UsageEnvironment& env, Port port, unsigned reclamationSeconds,
                                         std::shared_ptr<Logger> logger);

    // Deletes the RTSP session `streamName` and its clients' sessions, as
    // live555's deleteServerMediaSession does, then closes (logged) the RTSP
    // connections those clients used, unless another session still uses
    // one: their stream has ended for good. A client that lost or ignored
    // the RTCP BYE of its streams' end learns it so, instead of waiting on
    // an open connection that delivers nothing. Emission thread.
    void endServerMediaSession(char const* streamName);

protected:
    EmissionRTSPServer(UsageEnvironment& env, int socketIPv4, int socketIPv6, Port port,
                       unsigned reclamationSeconds, std::shared_ptr<Logger> logger);
    ~EmissionRTSPServer() override;

    ClientSession* createNewClientSession(u_int32_t sessionId) override;

    class Session : public ReclaimingRTSPServer::Session {
    public:
        Session(RTSPServer& server, u_int32_t sessionId);
        ~Session() override;

        // Whether `connection` carried one of its requests or carries one of
        // its interleaved streams.
        bool uses(Connection& connection) const;
        bool plays(ServerMediaSession* stream) const { return fOurServerMediaSession == stream; }

    protected:
        void handleCmd_SETUP(RTSPClientConnection* connection, char const* urlPreSuffix, char const* urlSuffix,
                             char const* fullRequestStr) override;
        void handleCmd_withinSession(RTSPClientConnection* connection, char const* cmdName,
                                     char const* urlPreSuffix, char const* urlSuffix,
                                     char const* fullRequestStr) override;

    private:
        // The ids of the connections its requests came on.
        std::set<unsigned> m_connections;
        // The request as live555 reads it; kept while live555 may still
        // refer to it (until the next SETUP).
        std::string m_request;
    };

private:
    std::shared_ptr<Logger> m_log;
};

} // namespace Veltora
