#pragma once
// The transport-stream manager: one streaming thread ("Streaming Manager
// Thread") runs the live555 loop of its StreamingEnv, and with it every TS
// relay, RTSP client, multiplexor, framer and the TS-mode RTSP server.
//
// Host threads never touch a relay: each command builds a command event,
// appends it to m_eventQueue under m_eventMutex, sets m_watchVariable and
// wakes the loop (which otherwise sleeps until its next task), and waits for the
// streaming thread's answer at most 5 s (false after that; the command is
// still carried out later). The 5 s, like every answer limit, is exact
// whatever the time scale. Between two runs of the loop the streaming
// thread drains the queue in order and handles each event. At most one
// relay connect exchange (DESCRIBE, SETUP, PLAY) and one stop exchange
// (TEARDOWN) run at a time; the others wait in the transaction lists. A
// relay stopped by an error or a failed connect is connected again 5 s after
// its teardown; a relay the host stopped stays stopped until the host
// starts it; only removal ends a relay.
//
// Locks: m_eventMutex guards m_eventQueue (and the posters' writes of
// m_watchVariable); it is held while a command is built and posted, never
// together with m_mutex. m_mutex (the relay list, StreamingControl) is
// held by the streaming thread around every event that reads or changes
// the relays or m_lastError, including the relay calls made from there;
// completions that arrive synchronously from such a call run under that
// same hold. The transaction lists are the streaming thread's alone.
//
// Create it with createObject (it hands shared pointers to itself to its
// relays), call init, the commands, kill, then drop it. Commands before
// init or after kill are refused at once (false, m_lastError).

#include "EventListener.h"
#include "Management/RTPRelayPlayCompletion.h"
#include "Management/StreamingControl.h"
#include "ThreadWorker.h"

#include <UsageEnvironment.hh>

#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace Veltora {

class RTPCommand;
class StreamingEnv;

class StreamingManagerForTS : public StreamingControl,
                              public ThreadWorker,
                              public EventListener,
                              public RTPRelayPlayCompletion {
public:
    using StreamingControl::m_mutex;
    using StreamingControl::m_name;

    // Builds one relay for addRelay, in the caller's thread: (control name,
    // relay id, source link, relay name, interfaces, environment, the
    // manager as completion). By default an RTPRelayForTS with its
    // RTSPClientForTS in RELAY_STATE_IDLE.
    using RelayFactory = std::function<std::shared_ptr<RTPRelay>(
        const std::string& controlName, uint32_t relayId, const std::string& link, const std::string& name,
        std::shared_ptr<NicEnum> nicEnum, std::shared_ptr<StreamingEnv> env,
        std::shared_ptr<RTPRelayPlayCompletion> completion)>;

    // Starts the streaming thread (waits up to 5 s for it); no environment yet.
    explicit StreamingManagerForTS(const char* name);
    // Sets the relay-id counter back to 0. The streaming thread's loop keeps
    // the manager alive while it runs; a manager that the host drops without
    // kill is noticed by the loop's wake-up (within a second), which drops
    // its relays, ends the loop and lets the manager go on the streaming
    // thread. After kill the last owner may let go on any thread.
    ~StreamingManagerForTS() override;

    // Creates the StreamingEnv, waits 30 s and removes the crash flag when
    // it exists, then sets the streaming thread working. Refused (false,
    // m_lastError "Failed Init, already initialized") while the streaming
    // thread runs an environment: kill first. Host thread; blocks up to 30 s
    // (plus the crash-flag wait).
    bool init(uint32_t rtspPort, NETWORK_PROTOCOL rxProtocol, NETWORK_PROTOCOL txProtocol, bool hiLatency) override;

    // The relay commands. Host threads; each blocks up to 5 s for the
    // streaming thread's answer. addRelay builds the relay in the caller's
    // thread (between init and kill only).
    bool addRelay(const std::string& link, const std::string& name) override;
    bool addRelayDestinationIP(const std::string& name, const std::string& ip, uint32_t port) override;
    bool setRelayMuxMode(const std::string& name, uint32_t mode, uint32_t rate) override;
    bool startRelay(const std::string& name) override;
    bool stopRelay(const std::string& name) override;
    bool removeRelay(const std::string& name) override;
    bool startServer() override;
    bool stopServer() override;
    bool stopAllRelays() override;

    // Has the streaming thread remove every relay (5 s limit), waits until
    // their stops have completed (at most 16 s), then ends the loop with a
    // bye (30 s limit) and returns once the streaming thread has left it.
    // The loop ends whatever the relays do: when the removal is not answered
    // the bye follows at once, and the loop's end drops what is left. Without
    // a running loop it does nothing. Host thread; blocks at most about 81 s.
    void kill() override;
    // Pings the streaming thread; false when it does not answer in time.
    bool isAlive(uint32_t seconds) override;

    // The relay's mux mode; 0xFFFFFFFF when no relay has the name.
    uint32_t getRelayMuxMode(const char* name) override;

    // No output statistics in TS mode: 0, 0.0, null or untouched vectors.
    int getPacketLostVideoOut(const char* name) override;
    int getBitRateAvgVideoOut(const char* name) override;
    int getPacketLostAudioOut(const char* name) override;
    int getBitRateAvgAudioOut(const char* name) override;
    int getNumberOfClients(const char* name) override;
    void getClientIds(const char* name, std::vector<int>& ids) override;
    void getClientIPs(const char* name, std::vector<std::string>& ips) override;
    const char* getClientIP(const char* name, uint32_t clientId) override;
    int getClientPacketLost(const char* name, uint32_t clientId) override;
    int getClientBitRateAvg(const char* name, uint32_t clientId) override;
    int getClientBitRateMin(const char* name, uint32_t clientId) override;
    int getClientBitRateMax(const char* name, uint32_t clientId) override;
    double getClientClockDrift(const char* name, uint32_t clientId) override;
    double getClientClockCorrection(const char* name, uint32_t clientId) override;

    // Queues any event for the streaming thread (relay errors, statistics).
    // Any thread, the streaming thread included; never blocks but for
    // m_eventMutex.
    void receive(std::shared_ptr<Event> event) override;

    // RTPRelayPlayCompletion: the streaming thread.
    void handlePlayCompletion(const std::string& name, bool ok) override;
    void handleTeardownCompletion(const std::string& name, bool ok) override;
    void retryConnection(const std::string& name) override;

    // The streaming thread's body, started by init's WORK message; returns
    // after a bye (or a worker message, read when an event wakes the loop).
    void threadDoWork(std::shared_ptr<ThreadMessage> message) override;

    // The streaming thread's dispatcher of one event.
    bool handleEvent(std::shared_ptr<Event> event);

    void scheduleNextWakeUp();
    static void wakeUpScheduler(void* clientData);

    // Replaces the relay factory (before init). Tests use it for relays of
    // their own; the host never needs it.
    void setRelayFactory(RelayFactory factory) { m_relayFactory = std::move(factory); }

private:
    // Appends `event` to the queue and makes the loop return; the caller
    // holds m_eventMutex.
    void queueLocked(std::shared_ptr<Event> event);
    // Queues `command` for the loop; false (nothing queued) when no loop runs.
    bool post(const std::shared_ptr<RTPCommand>& command);
    // Posts and waits up to `seconds`; false at once when no loop runs.
    // TimeOutException passes through.
    bool postAndWait(const std::shared_ptr<RTPCommand>& command, uint32_t seconds);
    // A command given while no loop runs (before init, after kill): logged,
    // m_lastError "Failed <command>, streaming manager is not initialized",
    // false.
    bool refuseWithoutLoop(const char* command);
    struct CommandLog;
    // Waits for the streaming thread's answer to `command` (named `name`,
    // "StartRelay" ...), logs it with `lines` and records the calling
    // thread's outcome (callError). Host thread.
    bool awaitCommand(const std::shared_ptr<RTPCommand>& command, const char* name, const CommandLog& lines);
    // A refusal of the streaming thread: `reason` into m_lastError and into
    // the command `event` (when it is one). m_mutex held.
    void refuse(const std::shared_ptr<Event>& event, const std::string& reason);
    // kill's pause: until every relay is removed, at most 16 s. Host thread.
    void waitForRemovals();
    // The loop's last step: refuses what is still queued, drops every relay
    // and transaction left, the wake-up and the environment. Streaming thread.
    void endLoop();

    // Transactions of one relay (streaming thread).
    bool doConnect(std::shared_ptr<RTPRelay> relay);
    void doStop(std::shared_ptr<RTPRelay> relay);
    void doRemove(std::shared_ptr<RTPRelay> relay);
    void removeNow(std::shared_ptr<RTPRelay> relay);
    // Puts the relay into m_stopList and stops it, or into m_stopDelayList
    // when a stop runs.
    void stopOrQueue(const std::shared_ptr<RTPRelay>& relay, const char* prefix);
    // What doStop and doRemove do with a relay that does not wait to
    // connect: cancel a running connect, leave a running or waiting stop,
    // stop it otherwise (a streaming relay leaves the play list).
    void stopUnlessBusy(const std::shared_ptr<RTPRelay>& relay, const char* prefix);

    std::shared_ptr<StreamingEnv> m_streamingEnv;
    EventLoopWatchVariable m_watchVariable;
    std::deque<std::shared_ptr<Event>> m_eventQueue;
    std::mutex m_eventMutex;
    TaskToken m_wakeUpTask;
    std::list<std::shared_ptr<RTPRelay>> m_connectWaitList;
    std::list<std::shared_ptr<RTPRelay>> m_connectList;
    std::list<std::shared_ptr<RTPRelay>> m_playList;
    std::list<std::shared_ptr<RTPRelay>> m_stopDelayList;
    std::list<std::shared_ptr<RTPRelay>> m_stopList;
    std::list<std::shared_ptr<RTPRelay>> m_removeList;

    // Relays the host stopped: their teardown cues no retry, a retry still
    // pending is dropped, until the host starts them again (connected
    // again, a stopped relay would go on sending the stream its host turned
    // off). Errors still retry. Streaming thread.
    std::set<std::string> m_stoppedByHost;
    // Whether the streaming thread holds m_mutex now (handleEvent), so that
    // a completion reached from there does not take it again.
    bool m_relayListLocked;
    // Whether the loop runs: set and cleared by the streaming thread under
    // m_eventMutex, so that a command is either queued for a running loop or
    // refused.
    std::atomic<bool> m_looping;
    // Set by the wake-up when only the loop still holds the manager.
    std::atomic<bool> m_abandoned{false};
    // Notified (under no lock) when a relay leaves m_relays; kill waits on it
    // with m_mutex.
    std::condition_variable m_relaysChanged;
    RelayFactory m_relayFactory;
};

} // namespace Veltora
