/*
 * Passes a session's texts to the live555 base unchanged and keeps a callback with its argument,
 * which the destructor uses to report the session's end.
 */
#include "OnDemandSessions/RTSPServerSession.h"

namespace Veltora {

RTSPServerSession* RTSPServerSession::createNew(DeletedCallback deleted, void* clientData, UsageEnvironment& env,
                                                const char* streamName, const char* info, const char* description,
                                                Boolean isSSM, const char* miscSDPLines)
{
    return new RTSPServerSession(deleted, clientData, env, streamName, info, description, isSSM, miscSDPLines);
}

// Only the clientData pointer is kept, so whatever the callback reaches through it must outlive
// the session.
RTSPServerSession::RTSPServerSession(DeletedCallback deleted, void* clientData, UsageEnvironment& env,
                                     const char* streamName, const char* info, const char* description,
                                     Boolean isSSM, const char* miscSDPLines)
    : ServerMediaSession(env, streamName, info, description, isSSM, miscSDPLines), m_deleted(deleted),
      m_clientData(clientData)
{
}

RTSPServerSession::~RTSPServerSession()
{
    // Destruction is already under way here: the callback may drop its pointer to the session but
    // must not close or delete it.
    if (m_deleted)
        m_deleted(m_clientData, this);
}

} // namespace Veltora
