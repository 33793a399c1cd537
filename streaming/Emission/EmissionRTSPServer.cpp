#include "EmissionRTSPServer.h"

#include <cstring>
#include <string>
#include <unistd.h>

namespace Veltora {

EmissionRTSPServer* EmissionRTSPServer::createNew(UsageEnvironment& env, Port port, unsigned reclamationSeconds,
                                                  std::shared_ptr<Logger> logger)
{
    const int socketIPv4 = setUpOurSocket(env, port, AF_INET);
    if (socketIPv4 < 0)
        return nullptr;
    const int socketIPv6 = setUpOurSocket(env, port, AF_INET6);
    return new EmissionRTSPServer(env, socketIPv4, socketIPv6, port, reclamationSeconds, std::move(logger));
}

EmissionRTSPServer::EmissionRTSPServer(UsageEnvironment& env, int socketIPv4, int socketIPv6, Port port,
                                       unsigned reclamationSeconds, std::shared_ptr<Logger> logger)
    : ReclaimingRTSPServer(env, socketIPv4, socketIPv6, port, reclamationSeconds, std::move(logger),
                           "EMISSION THREAD -> ")
{
}

EmissionRTSPServer::~EmissionRTSPServer() = default;

GenericMediaServer::ClientSession* EmissionRTSPServer::createNewClientSession(u_int32_t sessionId)
{
    return new Session(*this, sessionId);
}

EmissionRTSPServer::Session::Session(RTSPServer& server, u_int32_t sessionId)
    : ReclaimingRTSPServer::Session(server, sessionId)
{
}

EmissionRTSPServer::Session::~Session() = default;

void EmissionRTSPServer::Session::handleCmd_SETUP(RTSPClientConnection* connection, char const* urlPreSuffix,
                                                  char const* urlSuffix, char const* fullRequestStr)
{
    // "RTP/AVP/UDP" is "RTP/AVP" with its default lower transport spelt out.
    static const char EXPLICIT_UDP[] = "RTP/AVP/UDP";
    m_request = fullRequestStr != nullptr ? fullRequestStr : "";
    for (size_t at = m_request.find(EXPLICIT_UDP); at != std::string::npos; at = m_request.find(EXPLICIT_UDP, at))
        m_request.erase(at + strlen("RTP/AVP"), strlen("/UDP"));
    ReclaimingRTSPServer::Session::handleCmd_SETUP(connection, urlPreSuffix, urlSuffix, m_request.c_str());
}

} // namespace Veltora
