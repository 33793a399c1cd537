/*
 * Passes the construction arguments unchanged to live555's RTSPClient, which does the protocol
 * work. What this type adds is data: createNew leaves the owner and the ANNOUNCE URL empty, and
 * the caller fills them in afterwards.
 */
#include "RTSPClientProxy.h"

namespace Veltora {

RTSPClientProxy* RTSPClientProxy::createNew(UsageEnvironment& env, const char* url, int verbosityLevel,
                                            const char* applicationName, portNumBits tunnelOverHTTPPortNum,
                                            int socketNumToServer)
{
    return new RTSPClientProxy(env, url, verbosityLevel, applicationName, tunnelOverHTTPPortNum, socketNumToServer);
}

RTSPClientProxy::RTSPClientProxy(UsageEnvironment& env, const char* url, int verbosityLevel,
                                 const char* applicationName, portNumBits tunnelOverHTTPPortNum,
                                 int socketNumToServer)
    : RTSPClient(env, url, verbosityLevel, applicationName, tunnelOverHTTPPortNum, socketNumToServer)
{
}

RTSPClientProxy::~RTSPClientProxy() = default;

} // namespace Veltora
