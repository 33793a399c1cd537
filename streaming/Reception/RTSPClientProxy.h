#pragma once
// The live555 RTSP client behind a relay's RTSPClientConnect: a plain
// RTSPClient that knows its owner only weakly, so that an answer arriving
// after the owner is gone is dropped (RTSPClientConnect's response
// routines) instead of reaching a destroyed object.
//
// Threads: the thread running its environment's scheduler, like every
// live555 object. Created with createNew, destroyed with Medium::close.

#include <RTSPClient.hh>

#include <memory>
#include <string>

namespace Veltora {

class RTSPClientConnect;

class RTSPClientProxy : public RTSPClient {
public:
    // live555's RTSPClient arguments; the application names in use are
    // "RTSPClientForES", "RTSPClientForTS" and "RTSPClientForAnnounce".
    // Null when live555 cannot make the client.
    static RTSPClientProxy* createNew(UsageEnvironment& env, const char* url, int verbosityLevel,
                                      const char* applicationName, portNumBits tunnelOverHTTPPortNum,
                                      int socketNumToServer);

    std::weak_ptr<RTSPClientConnect> m_owner; // set by the owner right after createNew
    std::string m_announceURL;                // the TS client's outstanding ANNOUNCE URL
    // Set by the owner's destructor while it tears its session down: the
    // owner can no longer be locked then, but still takes the answer.
    RTSPClientConnect* m_closingOwner = nullptr;

protected:
    RTSPClientProxy(UsageEnvironment& env, const char* url, int verbosityLevel, const char* applicationName,
                    portNumBits tunnelOverHTTPPortNum, int socketNumToServer);
    ~RTSPClientProxy() override;
};

} // namespace Veltora
