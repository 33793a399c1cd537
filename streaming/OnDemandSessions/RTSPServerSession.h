#pragma once
// A live555 ServerMediaSession that tells its creator when live555 destroys
// it, so that the creator can keep its own list of the sessions on its RTSP
// server (StreamingEnv in TS mode, the emission thread in ES mode).
//
// Thread: the one that runs the owning RTSP server's live555 loop, for
// creation and destruction alike. Logs nothing.

#include <ServerMediaSession.hh>

namespace Veltora {

class RTSPServerSession : public ServerMediaSession {
public:
    // Called from the destructor, while the session is still whole, with the
    // creator's clientData and the dying session.
    using DeletedCallback = void (*)(void* clientData, ServerMediaSession* session);

    // A new session with live555's texts (copied): `description` becomes the
    // SDP session name, `info` the session information. `deleted` may be
    // null. The result belongs to the caller until it is added to a server;
    // then live555 closes it when the server removes it and no client uses it.
    static RTSPServerSession* createNew(DeletedCallback deleted, void* clientData, UsageEnvironment& env,
                                        const char* streamName, const char* info, const char* description,
                                        Boolean isSSM, const char* miscSDPLines);

protected:
    RTSPServerSession(DeletedCallback deleted, void* clientData, UsageEnvironment& env, const char* streamName,
                      const char* info, const char* description, Boolean isSSM, const char* miscSDPLines);
    // Runs the callback, then the live555 base.
    ~RTSPServerSession() override;

private:
    DeletedCallback m_deleted;
    void* m_clientData;
};

} // namespace Veltora
