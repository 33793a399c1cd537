#pragma once
// The ES mode's serving thread: its own live555 scheduler and environment,
// its RTSP server (created on first need, port given to init), one RTSP
// session per relay and the per-client statistics of the served
// subsessions.
//
// A relay's RTPSession comes through addSession, waits on a pending list and
// is published, at once and every 5 s after while it waits, as one RTSP
// session named after the relay: in ES mode one on-demand subsession per
// received elementary stream, in TS mode one M2T subsession multiplexing
// the relay's video and audio. removeSession cancels a pending add or
// deletes the RTSP session (its clients get RTCP BYE, and their RTSP
// connections are closed); the session leaves the thread's books only when
// live555 has really deleted it (its deletion callback). Every 5 s the
// client statistics of every served subsession are refreshed.
//
// Threads: the ES manager calls init, work, stop, addSession, removeSession
// and isAlive from its command and watchdog threads, and the statistics
// getters from the host's threads. Everything that touches live555 runs on
// the emission thread: a caller posts an RTPSessionCommand, raises the
// break flag and wakes the loop (which otherwise sleeps until its next task
// or socket), and waits on the command's gate. Lock order: m_sessionsMutex,
// then a subsession's own mutex. m_sessionsMutex is never held while live555
// deletes a session (the deletion callback takes it).
//
// Ownership: made with createObject; the owner stops the work (stop())
// before it drops the last reference.

#include "DataQueues/RTPDataQueue.h"
#include "Emission/RTPSession.h"
#include "Logger.h"
#include "ThreadGate.h"
#include "ThreadQueue.h"
#include "ThreadWorker.h"
#include "WakeableScheduler.h"

#include <BasicUsageEnvironment.hh>

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class ServerMediaSession;

namespace Veltora {

class EmissionRTSPServer;
class StreamServerMediaSubsession;

enum RTP_EMISSION_MODE {
    RTP_EMISSION_MODE_ES = 0, // one subsession per elementary stream
    RTP_EMISSION_MODE_TS = 3, // one MPEG-2 transport stream per relay
};

class RTPEmissionThread : public ThreadWorker {
public:
    struct RTPSessionCommand {
        enum ACTION { ADD_SESSION = 0, REMOVE_SESSION = 1, PING = 2 };
        RTPSessionCommand(int32_t action, std::shared_ptr<RTPSession> session);
        int32_t m_action;
        std::shared_ptr<RTPSession> m_session; // empty for PING
        std::shared_ptr<ThreadGate> m_gate;    // created locked; opened once the command was handled
        bool m_handled = false;                // set before the gate opens: carried out, not released by a failure
    };

    // Starts the worker thread (ThreadWorker: waits for it up to 5 s).
    explicit RTPEmissionThread(const std::string& name);
    // Stops a work still running (as stop()), then ThreadWorker's exit
    // handshake.
    ~RTPEmissionThread() override;

    // Mode and RTSP port, then SCHED_FIFO at the highest priority for the
    // thread. Once, before work().
    void init(RTP_EMISSION_MODE mode, unsigned int rtspPort);
    // Whether relays are served as transport streams (mode 1 or 3).
    bool isOutputtingTS() const;

    // Breaks the event loop and ends the work: pending sessions are dropped,
    // the server is closed (every served session is deleted). Blocks up to
    // 30 s (TimeOutException).
    void stop() override;

    // Hands a relay's session to the thread and returns once it is pending
    // and its first publication was tried. Blocks up to 30 s
    // (TimeOutException; the command then stays queued).
    void addSession(std::shared_ptr<RTPSession> session);
    // Cancels a pending add, or deletes the relay's RTSP session (its
    // clients get the end of their streams first). Blocks up to 30 s.
    void removeSession(std::shared_ptr<RTPSession> session);
    // removeSession of several sessions at once: their commands are queued
    // together and the loop is broken once (a relay stop of many relays does
    // not wait for a turn of the loop per relay). Returns when all are
    // handled; blocks up to 30 s (TimeOutException).
    void removeSessions(const std::vector<std::shared_ptr<RTPSession>>& sessions);
    // Whether the thread handles a command within `seconds`. False on a
    // time-out, and when the thread's work failed (the commands a failure
    // releases count as not handled), so that the watchdog sees it.
    bool isAlive(uint32_t seconds);

    // Statistics of a served relay (any thread; m_sessionsMutex for the
    // walk over the relay's subsessions). Bit rates in kbit/s (1 kbit =
    // 1,024 bits). A relay that is not served reads 0 (1000000 for the
    // minimum, an empty text, an untouched vector).
    int32_t getPacketLostVideoOut(unsigned relayId);
    int32_t getPacketLostAudioOut(unsigned relayId);
    int32_t getBitRateAvgVideoOut(unsigned relayId);
    int32_t getBitRateAvgAudioOut(unsigned relayId);
    int32_t getNumberOfClients(unsigned relayId);
    void getClientIds(unsigned relayId, std::vector<int>& ids);
    void getClientIPs(unsigned relayId, std::vector<std::string>& ips);
    // A copy of the client's address text (empty when unknown): the text of
    // a subsession may go with its client at any time.
    std::string getClientIP(unsigned relayId, unsigned clientId);
    int32_t getClientPacketLost(unsigned relayId, unsigned clientId);
    int32_t getClientBitRateAvg(unsigned relayId, unsigned clientId);
    int32_t getClientBitRateMax(unsigned relayId, unsigned clientId);
    int32_t getClientBitRateMin(unsigned relayId, unsigned clientId);
    double getClientClockDrift(unsigned relayId, unsigned clientId);
    double getClientClockCorrection(unsigned relayId, unsigned clientId);

    // live555 callbacks; clientData is the thread.
    static void wakeUpScheduler(void* clientData);
    static void wakeUpForStats(void* clientData);
    static void wakeUpForAddSession(void* clientData);
    static void rtspSessionDestroy(void* clientData, ServerMediaSession* session);
    static void afterPlaying(void* clientData);

    static std::shared_ptr<Logger> logger; // "Veltora.RTPEmissionThread"

protected:
    // The WORK message: runs the server until a worker message is pending.
    void threadDoWork(std::shared_ptr<ThreadMessage> message) override;

    // All of the following run on the emission thread.
    void doLiveRTSP();
    void handleCommand(const std::shared_ptr<RTPSessionCommand>& command);
    void checkForSessionToAdd();
    bool addSessionES(std::shared_ptr<RTPSession> session);
    bool addSessionTS(std::shared_ptr<RTPSession> session);
    void removeSessionLiveRTSP(std::shared_ptr<RTPSession> session);
    void deleteDeadSession(ServerMediaSession* rtspSession);
    void updateAllClientStats();
    void scheduleNextWakeUp();
    void scheduleNextWakeForStats();
    void scheduleNextWakeForAddSession();
    // Closes the server, forgets the sessions, unschedules the tasks and
    // deletes the environment and scheduler.
    void cleanUp();

    std::string m_name;
    RTP_EMISSION_MODE m_mode;
    unsigned int m_rtspPort;
    std::map<uint32_t, std::shared_ptr<RTPSession>> m_sessions; // served or being deleted, by relay id
    UsageEnvironment* m_env;
    EventLoopWatchVariable m_watchVariable; // non-zero: the event loop returns
    EmissionRTSPServer* m_rtspServer;
    std::shared_ptr<ThreadQueue<RTPSessionCommand>> m_commands;
    std::mutex m_sessionsMutex;                         // m_sessions, m_rtspSessions
    std::map<uint32_t, ServerMediaSession*> m_rtspSessions; // the served RTSP session of each relay
    TaskToken m_wakeUpTask;
    TaskToken m_statsTask;
    TaskToken m_addSessionTask;
    std::list<std::shared_ptr<RTPSession>> m_pendingSessions; // in arrival order
    TaskScheduler* m_scheduler;
    // The wake of the emission loop, for the threads that post to it; made
    // with the thread object, so that it outlives every scheduler.
    std::shared_ptr<WakeableScheduler::LoopWake> m_loopWake;

private:
    // Posts a command, breaks the loop and waits for it at most `seconds`.
    void post(const std::shared_ptr<RTPSessionCommand>& command, uint32_t seconds);
    // The start of a publication (m_sessionsMutex held): null while a served
    // session holds the name; else the relay enters m_sessions and a new RTSP
    // session named after it is returned (the description texts of ES mode),
    // `cname` set to its CNAME text. `mode`: "ES" or "TS" in the messages.
    ServerMediaSession* beginSession(const std::shared_ptr<RTPSession>& session, const char* mode,
                                     std::string& cname);
    // Its end: the session goes onto the server and into m_rtspSessions.
    void publishSession(const std::shared_ptr<RTPSession>& session, ServerMediaSession* rtspSession,
                        const char* mode, const std::string& cname);
    // Calls `visit` on each StreamServerMediaSubsession of the relay's served
    // session, under m_sessionsMutex; false when the relay is not served.
    template <typename Visit>
    bool forEachSubsession(unsigned relayId, Visit visit);
    // `fold`(result, subsession) over the relay's subsessions from `initial`,
    // under m_sessionsMutex.
    template <typename Value, typename Fold>
    Value foldOver(unsigned relayId, Value initial, Fold fold);
    // The sum of `read` over the relay's subsessions, under m_sessionsMutex.
    template <typename Value, typename Read>
    Value sumOver(unsigned relayId, Read read);
    // `visit` of the relay's first subsession, under m_sessionsMutex.
    template <typename Visit>
    void onFirstSubsession(unsigned relayId, Visit visit);
    // The first listener registered on the thread (the ES manager), weakly.
    std::weak_ptr<EventListener> firstListener();
};

} // namespace Veltora
