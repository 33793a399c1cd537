#pragma once
// The elementary-stream manager. Every relay command and every event that
// reaches it (relay errors and statistics, emission-thread errors, retry
// timers) is decided by one command thread, "Streaming manager", in queue
// order: it adds and removes relays, has them connected, started and
// stopped, hands each started relay's RTPSession to the RTPEmissionThread
// (which serves it from the library's RTSP server) and takes it back, starts
// and stops that server together with the streaming watchdog, and retries a
// failed relay with a 5 s timer ("Streaming Manager Timer", checked every
// second) until it is connected again.
//
// A relay's RTSP exchanges (DESCRIBE, SETUP, PLAY; its stop with TEARDOWN)
// run on an exchange thread of its own, one job at a time in the order the
// command thread posts them; each job's end comes back to the command
// thread as an event. So a source that does not answer, answers garbage or
// floods its relay holds up its own relay only: commands are answered from
// the relay list and states (a connect under way counts as a relay past
// idle, a stop under way as a stop done), no command waits for a relay's
// I/O, and the watchdog's ping is never queued behind it.
//
// Threads:
// - host threads call any operation; each command posts a ThreadMsgEvent
//   and blocks up to 30 s for the command thread (TimeOutException
//   "ThreadGate::enter, timeout reached" after that; the command stays
//   queued and may still run).
// - each relay's exchange thread runs its connect and stop, each RTSP
//   request bounded by RTSPClientForES::ANSWER_LIMIT_SECONDS.
// - receive() is called by the timer, emission, exchange and relays'
//   threads; it only queues.
// - the watchdog thread calls isAlive(10).
// - statistics queries read the relay list under m_mutex and ask the
//   emission thread directly.
//
// Locks: m_mutex (the relay list, StreamingControl) is held by the command
// thread around every handler that reads or changes the relays, and around
// the emission thread's addSession/removeSession; never during a relay's
// exchange, never taken inside receive().
//
// Create it with createObject, init once, then commands; kill() before the
// last reference goes (the destructor stops a running server itself).

#include "Emission/RTPEmissionThread.h"
#include "EventListener.h"
#include "Management/StreamingControl.h"
#include "ThreadWorker.h"
#include "TimerThread.h"

#include <atomic>
#include <map>
#include <memory>
#include <string>

namespace Veltora {

class RTPRelayForES;
class WatchDogThread;

class StreamingManagerForES : public StreamingControl, public ThreadWorker, public EventListener {
public:
    using StreamingControl::m_mutex;
    using StreamingControl::m_name;

    static constexpr uint32_t RETRY_MS = 5000;
    static constexpr uint32_t TIMER_PERIOD_MS = 1000;
    static constexpr uint32_t COMMAND_WAIT_SECONDS = 30;
    static constexpr uint32_t KILL_PAUSE_MS = 16000;
    static constexpr uint32_t WATCHDOG_PERIOD_SECONDS = 10;

    // Starts the command thread and the timer thread (each up to 5 s).
    explicit StreamingManagerForES(const char* name);
    // Clears the timers, stops a server still running, drops the watchdog,
    // sets the relay-id counter back to 0, ends the threads (up to 30 s each).
    ~StreamingManagerForES() override;

    // Creates the emission thread (RTSP server on `rtspPort`, one transport
    // stream per relay when tx is NETWORK_PROTOCOL_TCP, else elementary
    // streams) and keeps the protocols. Once; false ("Streaming manager is
    // already initialized") after that. Host thread, no wait beyond the
    // emission thread's start (5 s).
    bool init(uint32_t rtspPort, NETWORK_PROTOCOL rxProtocol, NETWORK_PROTOCOL txProtocol, bool hiLatency) override;

    // The commands: host threads, blocking up to 30 s each. addRelay builds
    // the relay (and its reception thread) in the caller's thread.
    bool addRelay(const std::string& link, const std::string& name) override;
    bool addRelayDestinationIP(const std::string& name, const std::string& ip, uint32_t port) override;
    // Always false: ES relays have no mux ("Setting mux mode is not
    // supported in ES mode").
    bool setRelayMuxMode(const std::string& name, uint32_t mode, uint32_t rate) override;
    bool startRelay(const std::string& name) override;
    bool stopRelay(const std::string& name) override;
    bool removeRelay(const std::string& name) override;
    bool startServer() override;
    bool stopServer() override;
    bool stopAllRelays() override;

    // Stops every relay, waits until they are all idle (at most 16 s),
    // empties the list, stops the server, clears the timers and drops the
    // watchdog. Host thread.
    void kill() override;
    // The emission thread, then the command thread, each within `seconds`;
    // never throws. Up to twice `seconds`.
    bool isAlive(uint32_t seconds) override;
    // Whether there are relays and all are connected, started or streaming.
    bool isAllConnected();
    // The relays the manager holds: those in its list and those removed
    // whose stop is still under way (each has a reception thread and an
    // exchange thread). Any thread.
    uint32_t relaysHeld() const { return m_relaysHeld.load(); }

    // The emission thread's statistics of the named relay; 0, 0.0, null or
    // an untouched vector when there is none (or no emission thread).
    int getPacketLostVideoOut(const char* name) override;
    int getBitRateAvgVideoOut(const char* name) override;
    int getPacketLostAudioOut(const char* name) override;
    int getBitRateAvgAudioOut(const char* name) override;
    int getNumberOfClients(const char* name) override;
    void getClientIds(const char* name, std::vector<int>& ids) override;
    void getClientIPs(const char* name, std::vector<std::string>& ips) override;
    // Valid until the next getClientIP on this manager.
    const char* getClientIP(const char* name, uint32_t clientId) override;
    int getClientPacketLost(const char* name, uint32_t clientId) override;
    int getClientBitRateAvg(const char* name, uint32_t clientId) override;
    int getClientBitRateMin(const char* name, uint32_t clientId) override;
    int getClientBitRateMax(const char* name, uint32_t clientId) override;
    double getClientClockDrift(const char* name, uint32_t clientId) override;
    double getClientClockCorrection(const char* name, uint32_t clientId) override;

    // Queues any event but a bye for the command thread; never waits.
    void receive(std::shared_ptr<Event> event) override;
    // The command thread's dispatcher of one message.
    void threadDoWork(std::shared_ptr<ThreadMessage> message) override;

    // Tests: the emission thread (empty before init) and the watchdog.
    std::shared_ptr<RTPEmissionThread> emissionThread() const { return m_emissionThread; }
    std::shared_ptr<WatchDogThread> watchDog() const { return m_watchDog; }

private:
    class RelayExchanges;
    class RelayExchangeDone;
    struct RelayWork;

    // kill's pause: until no relay is past RELAY_STATE_IDLE and no relay's
    // exchange is under way, at most 16 s.
    void waitForStops();
    // Posts `event` to the command thread and waits for its answer (30 s at
    // most: TimeOutException); records the calling thread's outcome of the
    // command `name` ("StartRelay" ...).
    bool sendCommandFromEvent(std::shared_ptr<Event> event, const char* name);
    bool serverRunning();
    // A relay's connect and start (PLAY), on its exchange thread: true when
    // the relay ends started; otherwise it is stopped again.
    static bool connectAndStart(const std::shared_ptr<RTPRelay>& relay);
    // Command thread, m_mutex held by the caller.
    RelayWork* workOf(const std::shared_ptr<RTPRelay>& relay);
    void postJob(RelayWork& work, bool stop);
    // Posts the relay's connect and start; its failure arms a retry (logged
    // at WARN when the start came from StartRelay).
    void doConnect(RelayWork& work, bool warnOnFailure);
    // Takes the relay's session off the emission server, then posts its stop.
    void doStop(RelayWork& work);
    // doStop of several relays: their sessions go off the emission server
    // together, then their stops are posted.
    void doStops(const std::vector<RelayWork*>& works);
    void exchangeDone(const RelayExchangeDone& done);
    // Forgets the removed relays whose jobs are done, and takes as removed
    // (stopping them) the relays the list lost otherwise.
    void retireWork();
    void addSessionOf(RelayWork& work);
    void armRetry(uint32_t relayId);
    std::shared_ptr<RTPRelay> findRelayById(uint32_t relayId);
    // Handlers: return the failure text, empty on success.
    std::string handleEvent(const std::shared_ptr<Event>& event);
    void handleError(uint32_t code, const std::string& description, bool fromRelay);
    template <typename Read>
    auto onRelay(const char* name, Read read, decltype(read(0u)) none) -> decltype(read(0u));

    std::shared_ptr<RTPEmissionThread> m_emissionThread;
    std::shared_ptr<TimerThread> m_timerThread;
    std::shared_ptr<WatchDogThread> m_watchDog;
    NETWORK_PROTOCOL m_rxProtocol;
    NETWORK_PROTOCOL m_txProtocol;
    uint32_t m_rtspPort;
    std::atomic<bool> m_closing{false}; // set by the destructor: the command thread only completes messages
    std::mutex m_clientIpMutex;
    std::string m_clientIp; // what getClientIP returned last
    // Every relay's exchanges by relay id, a removed relay's until they end
    // (command thread, m_mutex).
    std::map<uint32_t, std::shared_ptr<RelayWork>> m_work;
    std::atomic<uint32_t> m_relaysHeld{0};       // m_work's size
    std::atomic<uint32_t> m_exchangesUnderWay{0}; // relays whose jobs are not all done

    static std::atomic<uint32_t> s_nextRelayId;
};

} // namespace Veltora
