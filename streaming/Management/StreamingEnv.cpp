/*
 * Runs the local RTSP side of TS mode on one live555 loop: a session goes from addRTSPSession to
 * tryAddRTSPSession, and then either onto the server or into the pending list, which a repeating
 * task retries. A name in m_addedSessionNames means that a session of that name is still alive on
 * the server; it is freed only when that session is destroyed and rtspSessionDestroy is called, so
 * a restarted relay can have to wait for its predecessor. This state has no lock and relies on the
 * loop's single thread.
 */
#include "Management/StreamingEnv.h"

#include "Emission/ReclaimingRTSPServer.h"
#include "Logger4CXX.h"
#include "OnDemandSessions/RTPServerMediaSubsession.h"
#include "OnDemandSessions/RTSPServerSession.h"
#include "qrdTime.h"

#include <RTSPServer.hh>

namespace Veltora {

std::shared_ptr<Logger> StreamingEnv::logger = Logger4CXX::create("Veltora.StreamingEnv");

namespace {

// Pending sessions are offered to the server this often.
constexpr int64_t ADD_SESSION_CHECK_US = 5000000;
// Client sessions are reclaimed after this silence: 65 s for a server made
// by the pending check, 15 s for one made for a relay's first session.
constexpr unsigned RECLAMATION_CHECK_SECONDS = 65;
constexpr unsigned RECLAMATION_RELAY_SECONDS = 15;

const char SESSION_INFO[] = "QRD-6x94";
const char SESSION_DESCRIPTION[] = "Session streamed by \"Quarnell Streaming Manager\"";

} // namespace

int64_t StreamingEnv::scaledDelay(int64_t microseconds)
{
    // Zero and negative delays pass unscaled, and a positive one never comes out as 0, so a
    // periodic task cannot turn into a busy loop. At a time scale of 10, 5000000 becomes 500000,
    // while 4 would truncate to 0 and is raised to 1.
    if (microseconds <= 0)
        return microseconds;
    const auto scaled = static_cast<int64_t>(static_cast<double>(microseconds) / qrdTimeScale());
    return scaled > 0 ? scaled : 1;
}

// m_env is built from *m_scheduler, so m_scheduler must stay declared before m_env in the class:
// members are initialised in declaration order, whatever the order written here.
StreamingEnv::StreamingEnv(const std::string& name, uint32_t port, NETWORK_PROTOCOL rxProtocol,
                           NETWORK_PROTOCOL txProtocol, bool hiLatency, unsigned granularityUs)
    : m_name(name), m_port(port), m_scheduler(WakeableScheduler::createNew(granularityUs)),
      m_env(BasicUsageEnvironment::createNew(*m_scheduler)), m_rtspServer(nullptr), m_addSessionTask(nullptr),
      m_closingPending(nullptr),
      m_rxProtocol(rxProtocol), m_txProtocol(txProtocol), m_hiLatency(hiLatency)
{
    scheduleNextWakeForAddSession();
}

StreamingEnv::~StreamingEnv()
{
    if (m_addSessionTask) {
        m_scheduler->unscheduleDelayedTask(m_addSessionTask);
        m_addSessionTask = nullptr;
    }
    // Pending sessions belong to us; closing one calls back into this
    // environment, which is whole until the end of this body.
    while (!m_pendingSessions.empty()) {
        RTSPServerSession* session = m_pendingSessions.front();
        // Off the list before it is closed, so that the list never holds a pointer to a destroyed
        // session.
        m_pendingSessions.pop_front();
        closePending(session);
    }
    // The server goes while the environment still exists: closing it destroys its sessions, whose
    // callbacks still erase names here. The scheduler is deleted last because the environment
    // refers to it.
    if (m_rtspServer) {
        Medium::close(m_rtspServer);
        m_rtspServer = nullptr;
    }
    m_env->reclaim();
    m_env = nullptr;
    delete m_scheduler;
    m_scheduler = nullptr;
    VELTORA_LOG_INFO(logger, "-- (RTSP/TS) SERVER DESTROYED --");
}

void StreamingEnv::createServer(unsigned reclamationSeconds)
{
    VELTORA_LOG_DEBUG(logger, "-- (RTSP/TS) CREATE RTSP SERVER AT PORT " << m_port);
    m_rtspServer = ReclaimingRTSPServer::createNew(*m_env, Port(static_cast<portNumBits>(m_port & 0xFFFF)),
                                                   reclamationSeconds, logger, "-- (RTSP/TS) ");
}

void StreamingEnv::scheduleNextWakeForAddSession()
{
    m_addSessionTask = m_scheduler->scheduleDelayedTask(scaledDelay(ADD_SESSION_CHECK_US), wakeUpForAddSession, this);
}

void StreamingEnv::wakeUpForAddSession(void* clientData)
{
    auto* self = static_cast<StreamingEnv*>(clientData);
    // The token of a task that has fired is no longer valid; scheduleNextWakeForAddSession stores
    // the next one.
    self->m_addSessionTask = nullptr;
    self->checkForSessionToAdd();
    self->scheduleNextWakeForAddSession();
}

void StreamingEnv::checkForSessionToAdd()
{
    VELTORA_LOG_DEBUG(logger, "-- (RTSP/TS) CHECK FOR SESSION TO ADD --");
    if (!m_rtspServer) {
        createServer(RECLAMATION_CHECK_SECONDS);
        // A failed creation leaves the pending sessions untouched; the next check tries again.
        if (!m_rtspServer) {
            VELTORA_LOG_ERROR(logger, "Failed to create RTSP server: " << m_env->getResultMsg());
            return;
        }
    }
    for (auto it = m_pendingSessions.begin(); it != m_pendingSessions.end();) {
        if (tryAddRTSPSession(*it))
            it = m_pendingSessions.erase(it);
        else
            ++it;
    }
}

bool StreamingEnv::addRTSPSession(const std::string& name, std::shared_ptr<RTPTarget> target)
{
    if (!m_rtspServer)
        createServer(RECLAMATION_RELAY_SECONDS);
    RTSPServerSession* session = RTSPServerSession::createNew(rtspSessionDestroy, this, *m_env, name.c_str(),
                                                              SESSION_INFO, SESSION_DESCRIPTION, False, nullptr);
    session->addSubsession(RTPServerMediaSubsession::createNew(*m_env, name, std::move(target)));
    // A session not accepted stays owned by this object until a later check hands it over, or
    // removeRTSPSession or the destructor closes it.
    if (!tryAddRTSPSession(session))
        m_pendingSessions.push_back(session);
    return false;
}

bool StreamingEnv::tryAddRTSPSession(RTSPServerSession* session)
{
    const std::string name = session->streamName();
    if (!m_rtspServer) {
        VELTORA_LOG_INFO(logger, "SESSION[" << name
                                            << "] -> (RTSP/TS) STILL WAITING TO ADD SESSION TO RTSP SERVER, SERVER NOT STARTED");
        return false;
    }
    for (const std::string& added : m_addedSessionNames) {
        if (added == name) {
            VELTORA_LOG_INFO(logger, "SESSION[" << name
                                                << "] -> (RTSP/TS) STILL WAITING TO ADD SESSION TO RTSP SERVER, SESSION NAME IS STILL TAKEN");
            return false;
        }
    }
    m_rtspServer->addServerMediaSession(session);
    m_addedSessionNames.push_back(name);
    VELTORA_LOG_INFO(logger, "SESSION[" << name << "] -> (RTSP/TS) SESSION ADDED TO SERVER");
    return true;
}

bool StreamingEnv::removeRTSPSession(const std::string& name)
{
    // The pending list is searched first, so with an old session still on the server and a new one
    // waiting under the same name, only the new one is cancelled by this call.
    for (auto it = m_pendingSessions.begin(); it != m_pendingSessions.end(); ++it) {
        if (name == (*it)->streamName()) {
            RTSPServerSession* session = *it;
            m_pendingSessions.erase(it);
            closePending(session);
            VELTORA_LOG_INFO(logger, "SESSION[" << name
                                                << "] -> (RTSP/TS) REMOVED SESSION FROM PENDING ADD LIST, ADD SESSION WAS CANCELLED");
            return true;
        }
    }
    if (m_rtspServer)
        m_rtspServer->deleteServerMediaSession(name.c_str());
    return true;
}

void StreamingEnv::closePending(RTSPServerSession* session)
{
    // The deletion callback runs inside Medium::close; m_closingPending lets deleteDeadSession
    // recognise this session there and keep the name of its namesake on the server.
    m_closingPending = session;
    Medium::close(session);
    m_closingPending = nullptr;
}

void StreamingEnv::rtspSessionDestroy(void* clientData, ServerMediaSession* session)
{
    if (clientData)
        static_cast<StreamingEnv*>(clientData)->deleteDeadSession(session);
}

void StreamingEnv::deleteDeadSession(ServerMediaSession* session)
{
    // A pending session never held its name: the name belongs to the older
    // session of that name that is still on the server.
    if (session == m_closingPending)
        return;
    const std::string name = session->streamName() ? session->streamName() : "";
    for (auto it = m_addedSessionNames.begin(); it != m_addedSessionNames.end(); ++it) {
        if (*it == name) {
            m_addedSessionNames.erase(it);
            VELTORA_LOG_INFO(logger, "SESSION[" << name << "] -> (RTSP/TS) DEAD SESSION WAS REMOVED");
            return;
        }
    }
}

} // namespace Veltora
