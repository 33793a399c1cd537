/*
 * Runs the live555 event loop on a worker thread of its own and serves relay sessions over RTSP,
 * either as elementary streams or as one transport stream. Other threads change the served set by
 * queueing a command, breaking the loop and waiting on the command's gate; the loop's thread
 * carries it out between two runs of the loop. An added session first waits in a pending list and
 * moves into the two maps keyed by relay id once its name is free. Those maps are guarded by
 * m_sessionsMutex, which also lets the statistics getters read them from other threads. live555
 * objects are created and closed on the loop's thread.
 */
#include "RTPEmissionThread.h"

#include "Logger4CXX.h"
#include "ESSubsessions.h"
#include "EmissionRTSPServer.h"
#include "OnDemandSessions/M2TServerMediaSubsession.h"
#include "OnDemandSessions/RTSPServerSession.h"
#include "StreamingGlobals.h"
#include "TimeScale.h"
#include "TimeOutException.h"
#include "createObject.h"

#include <RTSPServer.hh>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <stdexcept>

namespace Veltora {

std::shared_ptr<Logger> RTPEmissionThread::logger = Logger4CXX::create("Veltora.RTPEmissionThread");

namespace {

const unsigned DEFAULT_RTSP_PORT = 554;
// No scheduler tick: every raise of the break flag wakes the loop.
const unsigned SCHEDULER_GRANULARITY_US = 0;
// Periodic tasks (us, on the card's time scale).
const int64_t WAKE_UP_PERIOD_US = 1000000;
// Time between two passes of updateAllClientStats.
const int64_t STATS_PERIOD_US = 5000000;
// Time between two tries to serve sessions that are still pending, because the port was busy or
// their name taken.
const int64_t ADD_SESSION_PERIOD_US = 5000000;
// A command's poster waits this long (s); a popped command, at most this.
const uint32_t COMMAND_WAIT_SECONDS = 30;
const uint32_t COMMAND_POP_SECONDS = 1;
// The RTSP server forgets a silent client after this (s).
const unsigned CLIENT_RECLAMATION_SECONDS = 15;
const char* const SESSION_DESCRIPTION = "Session streamed by \"Veltora flowhost\"";
// The emission mode that is counted as transport streams but not served.
const int TS_MODE_UNSERVED = 1;

} // namespace

// The gate is shared by the poster, which waits on it, and the emission thread, which opens it
// once the command is dealt with or the work has failed.
RTPEmissionThread::RTPSessionCommand::RTPSessionCommand(int32_t action, std::shared_ptr<RTPSession> session)
    : m_action(action), m_session(std::move(session)), m_gate(std::make_shared<ThreadGate>())
{
}

// Starts nothing: environment and scheduler are created by threadDoWork on the emission thread.
// The queue and the loop wake exist from here on, so commands can be posted before the loop runs.
RTPEmissionThread::RTPEmissionThread(const std::string& name)
    : ThreadWorker(logger, name.c_str()), m_name(name), m_mode(RTP_EMISSION_MODE_ES), m_rtspPort(DEFAULT_RTSP_PORT),
      m_env(nullptr), m_watchVariable(0), m_rtspServer(nullptr),
      m_commands(createObject<ThreadQueue<RTPSessionCommand>>()), m_wakeUpTask(nullptr), m_statsTask(nullptr),
      m_addSessionTask(nullptr), m_scheduler(nullptr), m_loopWake(std::make_shared<WakeableScheduler::LoopWake>())
{
}

RTPEmissionThread::~RTPEmissionThread()
{
    // A work still running would outlive this part of the object: it is
    // ended here when its owner did not stop it.
    if (isWorking() && !onOwnThread()) {
        // An exception leaving a destructor would end the program, so a failed stop is only
        // logged.
        try {
            stop();
        } catch (const std::exception& failure) {
            VELTORA_LOG_ERROR(logger, "EMISSION THREAD -> not stopped before its end: " << failure.what());
        }
    }
}

// To be called before the work starts: the mode is checked when the work begins and read again at
// each add, and the port is read when the RTSP server is created.
void RTPEmissionThread::init(RTP_EMISSION_MODE mode, unsigned int rtspPort)
{
    m_rtspPort = rtspPort;
    m_mode = mode;
    setRealtimePriority();
    logPriority();
}

bool RTPEmissionThread::isOutputtingTS() const
{
    return m_mode == TS_MODE_UNSERVED || m_mode == RTP_EMISSION_MODE_TS;
}

void RTPEmissionThread::stop()
{
    // The STOP message is queued before the loop is broken, so that the loop
    // sees it when it looks for worker messages.
    auto message = createObject<ThreadMessage>(ThreadMessage::STOP);
    m_queue->push(message);
    // The flag makes doEventLoop return, and the wake gets the scheduler out of a wait so that the
    // flag is looked at without delay.
    m_watchVariable = 1;
    m_loopWake->wake();
    message->waitDone(COMMAND_WAIT_SECONDS);
}

// Hands a command to the loop and blocks until it is dealt with or the time is up. It must not run
// on the emission thread, which is the one that opens the gate. After a timeout the command stays
// queued and may still be carried out later; the shared pointer keeps it valid for that.
void RTPEmissionThread::post(const std::shared_ptr<RTPSessionCommand>& command, uint32_t seconds)
{
    m_commands->push(command);
    m_watchVariable = 1;
    m_loopWake->wake();
    command->m_gate->enter(seconds);
}

// A return means that the command was dealt with, not that the session is served: it may still be
// pending, and the loop tries it again periodically.
void RTPEmissionThread::addSession(std::shared_ptr<RTPSession> session)
{
    VELTORA_LOG_DEBUG(logger, "RTPEmissionThread::addSession -> SESSION(" << session->m_name << ")");
    post(std::make_shared<RTPSessionCommand>(RTPSessionCommand::ADD_SESSION, session), COMMAND_WAIT_SECONDS);
}

void RTPEmissionThread::removeSession(std::shared_ptr<RTPSession> session)
{
    VELTORA_LOG_DEBUG(logger, "RTPEmissionThread::removeSession -> SESSION(" << session->m_name << ")");
    post(std::make_shared<RTPSessionCommand>(RTPSessionCommand::REMOVE_SESSION, session), COMMAND_WAIT_SECONDS);
}

// Queues all the removals before waking the loop once, so that they are handled in one pass rather
// than one loop exit per session.
void RTPEmissionThread::removeSessions(const std::vector<std::shared_ptr<RTPSession>>& sessions)
{
    std::vector<std::shared_ptr<RTPSessionCommand>> commands;
    for (const auto& session : sessions) {
        VELTORA_LOG_DEBUG(logger, "RTPEmissionThread::removeSession -> SESSION(" << session->m_name << ")");
        commands.push_back(std::make_shared<RTPSessionCommand>(RTPSessionCommand::REMOVE_SESSION, session));
        m_commands->push(commands.back());
    }
    if (commands.empty())
        return;
    m_watchVariable = 1;
    m_loopWake->wake();
    // One deadline covers the whole batch, so the wait does not grow to 30 s for each session.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(COMMAND_WAIT_SECONDS);
    for (const auto& command : commands) {
        const auto left = std::chrono::duration_cast<std::chrono::seconds>(end - std::chrono::steady_clock::now());
        // Whole seconds are cut off: 2.7 s left waits for 2 s. Past the deadline each further
        // command still gets 1 s, since a zero or negative rest must not reach the unsigned
        // parameter.
        command->m_gate->enter(static_cast<uint32_t>(std::max<int64_t>(1, left.count())));
    }
}

// Sends a PING through the same queue as the other commands, so a true result shows that the loop
// really answers. There are two ways to fail: the gate was opened by the failure path of
// threadDoWork, which leaves m_handled false, or the wait ended in an exception.
bool RTPEmissionThread::isAlive(uint32_t seconds)
{
    VELTORA_LOG_DEBUG(logger, "RTPEmissionThread::isAlive - ENTER");
    auto command = std::make_shared<RTPSessionCommand>(RTPSessionCommand::PING, nullptr);
    bool alive = false;
    try {
        post(command, seconds);
        alive = command->m_handled;
        if (!alive)
            VELTORA_LOG_ERROR(logger, "RTPEmissionThread::isAlive - FAILED, THE EMISSION THREAD STOPPED ON AN ERROR");
    } catch (const std::exception&) {
        VELTORA_LOG_ERROR(logger, "RTPEmissionThread::isAlive - TIMEOUT!");
    }
    VELTORA_LOG_DEBUG(logger, "RTPEmissionThread::isAlive - DONE = " << (alive ? 1 : 0));
    return alive;
}

void RTPEmissionThread::threadDoWork(std::shared_ptr<ThreadMessage> message)
{
    // Signalled before the work begins, because the work lasts until the next message and whoever
    // sent this one would otherwise wait all that time.
    message->signalDone();
    VELTORA_LOG_DEBUG(logger, "EMISSION THREAD -> Entering...");
    // Seeds the rand() from which beginSession makes the CNAME suffix.
    srand(static_cast<unsigned>(time(nullptr)));
    try {
        // The scheduler shares the wake object made in the constructor, so posters never touch the
        // scheduler itself, which exists only during the work.
        m_scheduler = WakeableScheduler::createNew(SCHEDULER_GRANULARITY_US, m_loopWake);
        m_env = BasicUsageEnvironment::createNew(*m_scheduler);
        // Thrown inside the try, so a wrong mode takes the same path as other failures: posters
        // released, environment taken down.
        if (m_mode != RTP_EMISSION_MODE_ES && m_mode != RTP_EMISSION_MODE_TS)
            throw std::runtime_error("RTPEmissionThread::threadDoWork -> INVALID EMISSION MODE");
        doLiveRTSP();
        cleanUp();
    } catch (const std::exception& failure) {
        VELTORA_LOG_ERROR(logger, "EMISSION THREAD -> FAILED: " << failure.what());
        // Every waiting poster is released, its command not carried out.
        while (m_commands->size() != 0)
            m_commands->pop(COMMAND_POP_SECONDS)->m_gate->unlock();
        cleanUp();
        // The reason has been logged above; the caller only learns that the work failed.
        throw std::exception();
    }
    VELTORA_LOG_DEBUG(logger, "EMISSION THREAD -> DONE!");
}

// Serves until a thread message arrives, alternating between the live555 loop and the command
// queue. The message itself is not taken here, only noticed.
void RTPEmissionThread::doLiveRTSP()
{
    VELTORA_LOG_INFO(logger, "EMISSION THREAD -> MODE: LOCAL RTSP ES UNICAST, PORT: " << m_rtspPort);
    m_watchVariable = 0;
    // Commands posted before the loop existed are handled first. Their flag was just cleared, so
    // the loop would not have stopped for them.
    while (m_commands->size() != 0)
        handleCommand(m_commands->pop(COMMAND_POP_SECONDS));
    scheduleNextWakeUp();
    scheduleNextWakeForStats();
    scheduleNextWakeForAddSession();

    while (!hasMessage()) {
        VELTORA_LOG_DEBUG(logger, "EMISSION THREAD -> Starting Live555 event loop...");
        m_env->taskScheduler().doEventLoop(&m_watchVariable);
        // Cleared before the queue is emptied. Posters push first and raise the flag afterwards,
        // so a command that arrives during the draining is either popped now or ends the next run
        // at once. Clearing after the draining could wipe out the flag of a command just pushed.
        m_watchVariable = 0;
        while (m_commands->size() != 0)
            handleCommand(m_commands->pop(COMMAND_POP_SECONDS));
        VELTORA_LOG_DEBUG(logger, "EMISSION THREAD -> Exiting Live555 event loop!");
    }
    if (hasMessage())
        VELTORA_LOG_DEBUG(logger, "EMISSION THREAD -> Leaving for new thread message");
    else
        VELTORA_LOG_DEBUG(logger, "EMISSION THREAD -> Done! End of work");

    // Sessions that never got served are dropped with the work. The server pointer is set to null
    // after closing, so that cleanUp does not close it a second time.
    m_pendingSessions.clear();
    if (m_rtspServer != nullptr) {
        Medium::close(m_rtspServer);
        m_rtspServer = nullptr;
        VELTORA_LOG_INFO(logger, "-- (RTSP) SERVER DESTROYED --");
    }
}

// Runs on the emission thread between two runs of the event loop, so it may use live555 objects
// freely. The session is null for a PING, so only the ADD and REMOVE branches dereference it.
void RTPEmissionThread::handleCommand(const std::shared_ptr<RTPSessionCommand>& command)
{
    const std::shared_ptr<RTPSession>& session = command->m_session;
    switch (command->m_action) {
    case RTPSessionCommand::ADD_SESSION:
        VELTORA_LOG_INFO(logger, "SESSION[" << session->m_name << "] ID[" << session->m_relayId
                                            << "] -> (RTSP) ADD SESSION");
        // Queued even when it can be served at once; checkForSessionToAdd takes it off the list
        // again on success.
        m_pendingSessions.push_back(session);
        checkForSessionToAdd();
        break;
    case RTPSessionCommand::REMOVE_SESSION:
        VELTORA_LOG_INFO(logger, "SESSION[" << session->m_name << "] ID[" << session->m_relayId
                                            << "] -> (RTSP) REMOVE SESSION");
        removeSessionLiveRTSP(session);
        break;
    case RTPSessionCommand::PING:
        VELTORA_LOG_DEBUG(logger, "EMISSION THREAD -> PING!");
        break;
    default:
        VELTORA_LOG_ERROR(logger, "EMISSION THREAD -> INVALID COMMAND ACTION: " << command->m_action);
        break;
    }
    // Set before the gate opens, because isAlive reads it as soon as its wait ends. An unknown
    // action counts as handled too.
    command->m_handled = true;
    command->m_gate->unlock();
}

// Takes down whatever threadDoWork has built, after a normal end as well as after a failure half
// way, hence the null checks. The order matters: server first, then the tasks that carry this
// object as their data, then the environment, and last the scheduler it refers to.
void RTPEmissionThread::cleanUp()
{
    if (m_rtspServer != nullptr) {
        Medium::close(m_rtspServer);
        m_rtspServer = nullptr;
    }
    {
        // Taken only after the server is closed, since closing can run deleteDeadSession, which
        // locks the same mutex.
        std::lock_guard<std::mutex> lock(m_sessionsMutex);
        m_sessions.clear();
    }
    // The loop goes over pointers to the members because live555 sets the token it is given to
    // null, and that has to reach the member.
    if (m_scheduler != nullptr)
        for (TaskToken* task : {&m_wakeUpTask, &m_statsTask, &m_addSessionTask})
            if (*task != nullptr)
                m_scheduler->unscheduleDelayedTask(*task);
    // live555 refuses to reclaim an environment while objects are still registered in it; it is
    // then logged and left allocated.
    if (m_env != nullptr && !m_env->reclaim())
        VELTORA_LOG_ERROR(logger, "EMISSION THREAD -> live555 objects still open, environment left to the process");
    m_env = nullptr;
    delete m_scheduler;
    m_scheduler = nullptr;
}

// A delayed task of live555 fires once, so each of the three periodic tasks arms itself again from
// its own callback.
void RTPEmissionThread::scheduleNextWakeUp()
{
    m_wakeUpTask = m_env->taskScheduler().scheduleDelayedTask(scaledMicroseconds(WAKE_UP_PERIOD_US),
                                                              wakeUpScheduler, this);
}

void RTPEmissionThread::scheduleNextWakeForStats()
{
    m_statsTask = m_env->taskScheduler().scheduleDelayedTask(scaledMicroseconds(STATS_PERIOD_US), wakeUpForStats,
                                                             this);
}

void RTPEmissionThread::scheduleNextWakeForAddSession()
{
    m_addSessionTask = m_env->taskScheduler().scheduleDelayedTask(scaledMicroseconds(ADD_SESSION_PERIOD_US),
                                                                  wakeUpForAddSession, this);
}

void RTPEmissionThread::wakeUpScheduler(void* clientData)
{
    // Does no work of its own: it keeps the scheduler stepping about once a period, even when no
    // stream has anything to do.
    static_cast<RTPEmissionThread*>(clientData)->scheduleNextWakeUp();
}

void RTPEmissionThread::wakeUpForStats(void* clientData)
{
    auto* thread = static_cast<RTPEmissionThread*>(clientData);
    // The work comes before the next arming, so the period is counted from the end of one pass to
    // the start of the next.
    thread->updateAllClientStats();
    thread->scheduleNextWakeForStats();
}

void RTPEmissionThread::wakeUpForAddSession(void* clientData)
{
    auto* thread = static_cast<RTPEmissionThread*>(clientData);
    thread->checkForSessionToAdd();
    thread->scheduleNextWakeForAddSession();
}

void RTPEmissionThread::afterPlaying(void*)
{
    VELTORA_LOG_INFO(logger, "EMISSION THREAD -> afterPlaying called...");
}

// Deletion callback that beginSession gives to RTSPServerSession, with the thread as clientData;
// it leads from the C-style function back to the object.
void RTPEmissionThread::rtspSessionDestroy(void* clientData, ServerMediaSession* session)
{
    if (clientData != nullptr)
        static_cast<RTPEmissionThread*>(clientData)->deleteDeadSession(session);
}

// ---- serving the relays ---------------------------------------------------

void RTPEmissionThread::checkForSessionToAdd()
{
    // The server is created by the first add or periodic pass that gets the port. While the port
    // is busy the pending list is left as it is and the next pass tries again.
    if (m_rtspServer == nullptr) {
        m_rtspServer = EmissionRTSPServer::createNew(*m_env, Port(static_cast<portNumBits>(m_rtspPort)),
                                                     CLIENT_RECLAMATION_SECONDS, logger);
        if (m_rtspServer == nullptr) {
            VELTORA_LOG_WARN(logger, "EMISSION THREAD -> RTSP server port " << m_rtspPort << " busy");
            return;
        }
    }
    for (auto pending = m_pendingSessions.begin(); pending != m_pendingSessions.end();) {
        // A session that cannot be added keeps its place and does not hold up those behind it.
        // erase returns the following element, so the iterator stays valid in both cases.
        const bool added = m_mode == RTP_EMISSION_MODE_TS ? addSessionTS(*pending) : addSessionES(*pending);
        pending = added ? m_pendingSessions.erase(pending) : std::next(pending);
    }
}

ServerMediaSession* RTPEmissionThread::beginSession(const std::shared_ptr<RTPSession>& session, const char* mode,
                                                    std::string& cname)
{
    // The caller holds m_sessionsMutex. Clients find a session by its name, so two served relays
    // may not share one; an equal name means waiting until deleteDeadSession has removed the old
    // entry.
    for (const auto& served : m_sessions)
        if (served.second->m_name == session->m_name) {
            VELTORA_LOG_INFO(logger, "SESSION[" << session->m_name << "] -> (RTSP/" << mode
                                                << ") STILL WAITING TO ADD SESSION TO RTSP SERVER, SESSION NAME IS "
                                                   "STILL TAKEN");
            return nullptr;
        }
    m_sessions[session->m_relayId] = session;
    ServerMediaSession* rtspSession =
        RTSPServerSession::createNew(rtspSessionDestroy, this, *m_env, session->m_name.c_str(), programName,
                                     SESSION_DESCRIPTION, False, nullptr);
    // Session "cam" with a rand() of 12345 gets "RELAY_cam_12345", so a session added again under
    // its old name will normally have another CNAME.
    cname = "RELAY_" + session->m_name + "_" + std::to_string(rand());
    VELTORA_LOG_INFO(logger, "SESSION[" << session->m_name << "] -> (RTSP/" << mode
                                        << ") ADDING SESSION TO RTSP SERVER");
    return rtspSession;
}

void RTPEmissionThread::publishSession(const std::shared_ptr<RTPSession>& session, ServerMediaSession* rtspSession,
                                       const char* mode, const std::string& cname)
{
    // Called once the subsessions are in place and still under m_sessionsMutex. From here on
    // clients can ask for the session, and removal and statistics find it by its relay id.
    VELTORA_LOG_INFO(logger, "SESSION[" << session->m_name << "] -> (RTSP/" << mode << ") SESSION CNAME(" << cname
                                        << ")");
    m_rtspServer->addServerMediaSession(rtspSession);
    m_rtspSessions[session->m_relayId] = rtspSession;
}

bool RTPEmissionThread::addSessionES(std::shared_ptr<RTPSession> session)
{
    // Held through the whole build, so a statistics getter on another thread sees the session
    // either not at all or complete.
    std::lock_guard<std::mutex> lock(m_sessionsMutex);
    std::string cname;
    ServerMediaSession* rtspSession = beginSession(session, "ES", cname);
    if (rtspSession == nullptr)
        return false;

    // Streams that are gone or have no matching subsession are skipped one by one. The session is
    // published and true returned even if none remained, which takes it off the pending list.
    for (unsigned index = 0; index < session->getStreamCount(); ++index) {
        std::shared_ptr<RTPSourceWrap> wrap = session->getSourceWrap(index);
        std::shared_ptr<RTPDataQueue> queue = session->getDataQueue(index);
        if (!wrap || !queue) {
            // The relay went while its session waited: nothing to serve.
            VELTORA_LOG_WARN(logger, "SESSION[" << session->m_name << "] -> (RTSP/ES) STREAM " << index
                                                << " IS GONE, NOT SERVED");
            continue;
        }
        const char* what = nullptr;
        StreamServerMediaSubsession* subsession = createSubsessionES(*m_env, wrap, queue, session->m_name, cname, what);
        if (subsession == nullptr) {
            VELTORA_LOG_DEBUG(logger, "---> codec info :" << wrap->m_codecName);
            continue;
        }
        rtspSession->addSubsession(subsession);
        VELTORA_LOG_INFO(logger, "SESSION[" << session->m_name << "] -> (RTSP/ES) Adding " << what << " subsession");
    }
    publishSession(session, rtspSession, "ES", cname);
    return true;
}

bool RTPEmissionThread::addSessionTS(std::shared_ptr<RTPSession> session)
{
    std::lock_guard<std::mutex> lock(m_sessionsMutex);
    std::string cname;
    ServerMediaSession* rtspSession = beginSession(session, "TS", cname);
    if (rtspSession == nullptr)
        return false;

    // One video and one audio queue at most go into the transport stream: the first H264 stream
    // and the first with a known audio codec. With H264 at 4000 kbps, MPA at 192 and a later AC3
    // at 384, bitRate is 4192 and the AC3 stream is left out.
    std::shared_ptr<RTPDataQueue> video;
    std::shared_ptr<RTPDataQueue> audio;
    uint32_t bitRate = 0;
    // First the codec name as the wrap gives it, then the label for the log.
    static const std::pair<const char*, const char*> AUDIO_CODECS[] = {
        {"MPEG4-GENERIC", "AAC"}, {"MPA", "MPA"}, {"AC3", "AC3"}, {"L16", "L16"}};
    for (unsigned index = 0; index < session->getStreamCount(); ++index) {
        std::shared_ptr<RTPSourceWrap> wrap = session->getSourceWrap(index);
        std::shared_ptr<RTPDataQueue> queue = session->getDataQueue(index);
        if (!wrap || !queue)
            continue; // the relay went while its session waited
        if (wrap->m_codecName == "H264") {
            if (!video) {
                video = queue;
                bitRate += wrap->m_bitRateKbps;
                VELTORA_LOG_INFO(logger, "SESSION[" << session->m_name << "] -> (RTSP/TS) Adding H264 source");
            }
            continue;
        }
        bool known = false;
        for (const auto& codec : AUDIO_CODECS)
            if (wrap->m_codecName == codec.first) {
                known = true;
                if (!audio) {
                    audio = queue;
                    bitRate += wrap->m_bitRateKbps;
                    VELTORA_LOG_INFO(logger, "SESSION[" << session->m_name << "] -> (RTSP/TS) Adding " << codec.second
                                                        << " source");
                }
            }
        if (!known)
            VELTORA_LOG_DEBUG(logger, "---> codec info :" << wrap->m_codecName);
    }
    // Either queue may be empty here when the relay has no such stream.
    rtspSession->addSubsession(M2TServerMediaSubsession::createNew(*m_env, video, audio, session->m_name,
                                                                   session->m_relayId, bitRate, cname,
                                                                   firstListener()));
    publishSession(session, rtspSession, "TS", cname);
    return true;
}

std::weak_ptr<EventListener> RTPEmissionThread::firstListener()
{
    // addSessionTS calls this with m_sessionsMutex held, so the lock order is m_sessionsMutex,
    // then m_mutex. Taking them the other way round elsewhere could deadlock.
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_listeners.empty() ? std::weak_ptr<EventListener>() : m_listeners.front();
}

void RTPEmissionThread::removeSessionLiveRTSP(std::shared_ptr<RTPSession> session)
{
    // The pending list is searched first: a session still waiting there has no entry in the
    // server, so dropping it cancels the add and nothing has to be closed.
    for (auto pending = m_pendingSessions.begin(); pending != m_pendingSessions.end(); ++pending)
        if ((*pending)->m_relayId == session->m_relayId) {
            m_pendingSessions.erase(pending);
            VELTORA_LOG_INFO(logger, "SESSION[" << session->m_name
                                                << "] -> (RTSP) REMOVED SESSION FROM PENDING ADD LIST, ADD SESSION "
                                                   "WAS CANCELLED");
            return;
        }

    std::string streamName;
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(m_sessionsMutex);
        auto served = m_rtspSessions.find(session->m_relayId);
        if (served != m_rtspSessions.end()) {
            found = true;
            // Copied, because the media session that owns the text may be deleted by the call
            // below.
            streamName = served->second->streamName();
            ServerMediaSubsessionIterator subsessions(*served->second);
            while (ServerMediaSubsession* subsession = subsessions.next())
                if (auto* stream = dynamic_cast<StreamServerMediaSubsession*>(subsession))
                    stream->endOfSession();
        }
    }
    if (found && m_rtspServer != nullptr) {
        // Deleting may run the deletion callback at once, which takes the
        // mutex. The clients, told by RTCP BYE above, lose their connections.
        m_rtspServer->endServerMediaSession(streamName.c_str());
        return;
    }
    VELTORA_LOG_ERROR(logger, "SESSION[" << session->m_name
                                         << "] -> (RTSP) REMOVED SESSION FAILED, SESSION NOT FOUND IN BOTH RTSP "
                                            "SERVER AND PENDING ADD LIST");
}

// Runs when live555 deletes a media session, and takes it out of both maps. This frees its name,
// so a pending session of the same name can be served at the next pass.
void RTPEmissionThread::deleteDeadSession(ServerMediaSession* rtspSession)
{
    std::lock_guard<std::mutex> lock(m_sessionsMutex);
    std::shared_ptr<RTPSession> dead;
    // The callback brings only the media session, so the relay is found by name; beginSession
    // keeps names unique among the served ones.
    for (auto served = m_sessions.begin(); served != m_sessions.end(); ++served)
        if (served->second->m_name == rtspSession->streamName()) {
            // Keeps the session alive past the erase, as its relay id and name are still needed.
            // It is declared after the lock and so released before the mutex is: a session that
            // ends here is destroyed with the mutex held.
            dead = served->second;
            m_sessions.erase(served);
            break;
        }
    if (!dead)
        return;
    m_rtspSessions.erase(dead->m_relayId);
    VELTORA_LOG_INFO(logger, "SESSION[" << dead->m_name
                                        << "] -> (RTSP/ES) REMOVED SESSION FROM RTSP SERVER, ALL CLIENTS ARE NOW GONE");
}

void RTPEmissionThread::updateAllClientStats()
{
    // Needed on the loop's thread too, since the getters read the same subsessions from other
    // threads.
    std::lock_guard<std::mutex> lock(m_sessionsMutex);
    for (const auto& served : m_rtspSessions) {
        ServerMediaSubsessionIterator subsessions(*served.second);
        while (ServerMediaSubsession* subsession = subsessions.next())
            if (auto* stream = dynamic_cast<StreamServerMediaSubsession*>(subsession))
                stream->updateStats();
    }
}

// ---- statistics -----------------------------------------------------------

template <typename Visit>
bool RTPEmissionThread::forEachSubsession(unsigned relayId, Visit visit)
{
    // Takes no lock itself; the caller must hold m_sessionsMutex during the whole walk. False
    // means that no session is published under this id, and visit was not called.
    auto served = m_rtspSessions.find(relayId);
    if (served == m_rtspSessions.end())
        return false;
    ServerMediaSubsessionIterator subsessions(*served->second);
    while (ServerMediaSubsession* subsession = subsessions.next())
        if (auto* stream = dynamic_cast<StreamServerMediaSubsession*>(subsession))
            visit(*stream);
    return true;
}

namespace {

// The fold of signed clock figures: the value furthest from 0 on its side,
// a later negative one only when below the result, a later positive one only
// when above it.
double foldExtreme(double result, double value)
{
    // On one side the extreme wins: -2, -5, -3 from 0 gives -5. With mixed signs the order counts:
    // 5 then -1 gives -1, while -1 then 5 gives 5. A value of 0 changes nothing.
    if (value < 0.0 && value < result)
        return value;
    if (value > 0.0 && value > result)
        return value;
    return result;
}

} // namespace

// Base of the statistics getters that combine subsessions. An unknown relay id, or a session
// without subsessions, returns initial unchanged. fold runs under m_sessionsMutex and must not
// call anything that locks it again.
template <typename Value, typename Fold>
Value RTPEmissionThread::foldOver(unsigned relayId, Value initial, Fold fold)
{
    std::lock_guard<std::mutex> lock(m_sessionsMutex);
    Value result = initial;
    forEachSubsession(relayId, [&](StreamServerMediaSubsession& s) { result = fold(result, s); });
    return result;
}

template <typename Value, typename Read>
Value RTPEmissionThread::sumOver(unsigned relayId, Read read)
{
    return foldOver<Value>(relayId, 0, [&](Value sum, StreamServerMediaSubsession& s) { return sum + read(s); });
}

// Adds up the figures of the video subsessions and counts the others as 0, so 0 can also mean that
// the relay has no video or is not served.
int32_t RTPEmissionThread::getPacketLostVideoOut(unsigned relayId)
{
    return sumOver<int32_t>(relayId, [](StreamServerMediaSubsession& s) {
        return s.m_isVideo ? s.getClientPacketLostAll() : 0;
    });
}

int32_t RTPEmissionThread::getPacketLostAudioOut(unsigned relayId)
{
    return sumOver<int32_t>(relayId, [](StreamServerMediaSubsession& s) {
        return s.m_isAudio ? s.getClientPacketLostAll() : 0;
    });
}

int32_t RTPEmissionThread::getBitRateAvgVideoOut(unsigned relayId)
{
    return sumOver<int32_t>(relayId, [](StreamServerMediaSubsession& s) {
        return s.m_isVideo ? s.getClientBitRateAvgAll() : 0;
    });
}

int32_t RTPEmissionThread::getBitRateAvgAudioOut(unsigned relayId)
{
    return sumOver<int32_t>(relayId, [](StreamServerMediaSubsession& s) {
        return s.m_isAudio ? s.getClientBitRateAvgAll() : 0;
    });
}

// The largest count, not the sum, since a client that plays video and audio is counted in both
// subsessions: 3 on video and 2 on audio gives 3, not 5.
int32_t RTPEmissionThread::getNumberOfClients(unsigned relayId)
{
    return foldOver<int32_t>(relayId, 0, [](int32_t most, StreamServerMediaSubsession& s) {
        return std::max(most, static_cast<int32_t>(s.getNumberOfClients()));
    });
}

// For answers that one subsession can give for the whole session. The walk goes on to the end, but
// visit runs for the first one only, and not at all for an unknown relay, so the caller's output
// then stays as it was.
template <typename Visit>
void RTPEmissionThread::onFirstSubsession(unsigned relayId, Visit visit)
{
    std::lock_guard<std::mutex> lock(m_sessionsMutex);
    bool first = true;
    forEachSubsession(relayId, [&](StreamServerMediaSubsession& s) {
        if (first)
            visit(s);
        first = false;
    });
}

void RTPEmissionThread::getClientIds(unsigned relayId, std::vector<int>& ids)
{
    onFirstSubsession(relayId, [&](StreamServerMediaSubsession& s) { s.getClientIds(ids); });
}

void RTPEmissionThread::getClientIPs(unsigned relayId, std::vector<std::string>& ips)
{
    onFirstSubsession(relayId, [&](StreamServerMediaSubsession& s) { s.getClientIPs(ips); });
}

// Empty when the relay is not served.
std::string RTPEmissionThread::getClientIP(unsigned relayId, unsigned clientId)
{
    std::string ip;
    onFirstSubsession(relayId, [&](StreamServerMediaSubsession& s) { ip = s.getClientIP(clientId); });
    return ip;
}

// Adds the client's losses over all subsessions of the relay, audio and video together.
int32_t RTPEmissionThread::getClientPacketLost(unsigned relayId, unsigned clientId)
{
    return sumOver<int32_t>(relayId, [=](StreamServerMediaSubsession& s) { return s.getClientPacketLost(clientId); });
}

int32_t RTPEmissionThread::getClientBitRateAvg(unsigned relayId, unsigned clientId)
{
    return sumOver<int32_t>(relayId, [=](StreamServerMediaSubsession& s) { return s.getClientBitRateAvg(clientId); });
}

// The highest single subsession peak, not a peak of the total: 4000 on video and 128 on audio
// gives 4000.
int32_t RTPEmissionThread::getClientBitRateMax(unsigned relayId, unsigned clientId)
{
    return foldOver<int32_t>(relayId, 0, [=](int32_t most, StreamServerMediaSubsession& s) {
        return std::max(most, s.getClientBitRateMax(clientId));
    });
}

// Starts from 1000000 so that lower figures replace it: 3000 and 96 give 96. The same 1000000
// comes back when the relay is not served, so callers have to expect it as the value for no
// figure.
int32_t RTPEmissionThread::getClientBitRateMin(unsigned relayId, unsigned clientId)
{
    return foldOver<int32_t>(relayId, 1000000, [=](int32_t least, StreamServerMediaSubsession& s) {
        return std::min(least, s.getClientBitRateMin(clientId));
    });
}

// Signed result, folded by foldExtreme over the subsessions; 0.0 when the relay is not served or
// no figure differs from 0.
double RTPEmissionThread::getClientClockDrift(unsigned relayId, unsigned clientId)
{
    return foldOver<double>(relayId, 0.0, [=](double result, StreamServerMediaSubsession& s) {
        return foldExtreme(result, s.getClientClockDrift(clientId));
    });
}

// Folded in the same way as the drift, so its sign is kept as well.
double RTPEmissionThread::getClientClockCorrection(unsigned relayId, unsigned clientId)
{
    return foldOver<double>(relayId, 0.0, [=](double result, StreamServerMediaSubsession& s) {
        return foldExtreme(result, s.getClientClockCorrection(clientId));
    });
}

} // namespace Veltora
