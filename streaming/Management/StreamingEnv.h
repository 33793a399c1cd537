#pragma once
// The live555 world of TS mode: one task scheduler and environment on which
// every TS relay, its RTSP client, multiplexor and framers run, the settings
// the manager's init was given, and the local RTSP server through which
// network clients play a relay's RTP/TS output.
//
// A relay in RTP/TS output registers its session here when every source has
// delivered a frame (addRTSPSession) and withdraws it when it stops
// (removeRTSPSession). A session that cannot go onto the server yet (no
// server, or an older session of that name not yet destroyed) waits in a
// pending list; a task retries it every 5 s. The same task creates the
// server on its first run, so the server exists 5 s after construction even
// when no relay asked for it. The server closes the connection of an
// interleaved client whose session it reclaims, and bounds the connections
// that serve no one (ReclaimingRTSPServer).
//
// Thread: construction in the thread of the manager's init, before the
// streaming thread runs the loop; destruction in whichever thread drops the
// last shared pointer, after the loop has ended. Every other operation runs
// on the TS streaming thread, which alone runs the scheduler's loop. No lock.

#include "Logger.h"
#include "Management/NetworkProtocol.h"
#include "ObjectBase.h"
#include "WakeableScheduler.h"

#include <BasicUsageEnvironment.hh>

#include <cstdint>
#include <list>
#include <memory>
#include <string>

class RTSPServer;
class ServerMediaSession;

namespace Veltora {

class RTPTarget;
class RTSPServerSession;

class StreamingEnv : public ObjectBase {
public:
    // Makes the scheduler and the environment and schedules the first
    // pending check. `name` is kept and not read. `granularityUs` is the
    // longest the loop sleeps before it looks at a watch variable raised
    // without a wake (live555's tick, µs); 0 for none, for an owner that
    // wakes the loop itself (wakeLoop).
    StreamingEnv(const std::string& name, uint32_t port, NETWORK_PROTOCOL rxProtocol, NETWORK_PROTOCOL txProtocol,
                 bool hiLatency, unsigned granularityUs = 10000);
    // Closes the server (its sessions' deletion callbacks run against this
    // environment), destroys pending sessions, reclaims the environment and
    // deletes the scheduler. The loop must have ended.
    ~StreamingEnv() override;

    // Owned by this object; valid for its life.
    BasicUsageEnvironment* env() const { return m_env; }
    TaskScheduler* scheduler() const { return m_scheduler; }
    // Any thread, never blocks: the loop's select() returns now, so that it
    // looks at its watch variable.
    void wakeLoop() { m_scheduler->wake(); }
    uint32_t port() const { return m_port; }
    NETWORK_PROTOCOL rxProtocol() const { return m_rxProtocol; }
    NETWORK_PROTOCOL txProtocol() const { return m_txProtocol; }
    bool hiLatency() const { return m_hiLatency; }
    // The server, or null before it was made (or while it cannot be).
    RTSPServer* rtspServer() const { return m_rtspServer; }

    // Builds the relay's session ("QRD-6x94", "Session streamed by
    // \"Quarnell Streaming Manager\"") with one RTP server subsession over
    // `target`, and puts it on the server at once or in the pending list.
    // Makes the server first when there is none. Always false: the caller
    // does not learn which way the session went.
    bool addRTSPSession(const std::string& name, std::shared_ptr<RTPTarget> target);

    // Withdraws the session of that name: destroys the first pending one of
    // that name, or else asks the server to delete it (live555 then closes
    // its clients and the session). Always true.
    bool removeRTSPSession(const std::string& name);

    // Puts `session` on the server unless there is no server or its name is
    // still taken by a session on it. True when it is now the server's.
    bool tryAddRTSPSession(RTSPServerSession* session);

    // The pending check: makes the server when there is none, then offers
    // every pending session to it, oldest first.
    void checkForSessionToAdd();
    void scheduleNextWakeForAddSession();
    static void wakeUpForAddSession(void* clientData);

    // The deletion callback of every session built here (clientData: the
    // environment): frees the session's name.
    static void rtspSessionDestroy(void* clientData, ServerMediaSession* session);
    void deleteDeadSession(ServerMediaSession* session);

    // A live555 delay in microseconds on the card's time scale
    // (QRD_TIME_SCALE; unscaled on the card). For the periods of TS mode:
    // checks, retries, announcements, wake-ups.
    static int64_t scaledDelay(int64_t microseconds);

    static std::shared_ptr<Logger> logger; // "Veltora.StreamingEnv"

private:
    // Makes the server with the given client-session reclamation time.
    void createServer(unsigned reclamationSeconds);
    // Destroys a session that never went onto the server.
    void closePending(RTSPServerSession* session);

    std::string m_name;
    uint32_t m_port;
    WakeableScheduler* m_scheduler;
    BasicUsageEnvironment* m_env;
    RTSPServer* m_rtspServer;
    std::list<std::string> m_addedSessionNames;
    std::list<RTSPServerSession*> m_pendingSessions;
    TaskToken m_addSessionTask;
    RTSPServerSession* m_closingPending; // the pending session closePending is destroying
    NETWORK_PROTOCOL m_rxProtocol;
    NETWORK_PROTOCOL m_txProtocol;
    bool m_hiLatency;
};

} // namespace Veltora
