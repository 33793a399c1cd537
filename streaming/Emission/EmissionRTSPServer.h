#pragma once
// The emission thread's RTSP server: live555's RTSPServer, listening on
// IPv4 (and IPv6 when it can), that also takes a SETUP whose transport names
// its lower transport, "RTP/AVP/UDP" (RFC 2326, 12.39; what ffmpeg sends),
// which live555 alone refuses with 461, closes the connection of an
// interleaved client whose session it reclaims, and bounds the connections
// that serve no one (ReclaimingRTSPServer).
//
// Threads: the emission thread, which drives its environment. Made by
// createNew, closed with Medium::close.

#include "ReclaimingRTSPServer.h"

#include <string>

namespace Veltora {

class EmissionRTSPServer : public ReclaimingRTSPServer {
public:
    // Null when the IPv4 port cannot be taken (busy), even if IPv6 could.
    static EmissionRTSPServer* createNew(UsageEnvironment& env, Port port, unsigned reclamationSeconds,
                                         std::shared_ptr<Logger> logger);

protected:
    EmissionRTSPServer(UsageEnvironment& env, int socketIPv4, int socketIPv6, Port port,
                       unsigned reclamationSeconds, std::shared_ptr<Logger> logger);
    ~EmissionRTSPServer() override;

    ClientSession* createNewClientSession(u_int32_t sessionId) override;

    class Session : public ReclaimingRTSPServer::Session {
    public:
        Session(RTSPServer& server, u_int32_t sessionId);
        ~Session() override;

    protected:
        void handleCmd_SETUP(RTSPClientConnection* connection, char const* urlPreSuffix, char const* urlSuffix,
                             char const* fullRequestStr) override;

    private:
        // The request as live555 reads it; kept while live555 may still
        // refer to it (until the next SETUP).
        std::string m_request;
    };
};

} // namespace Veltora
