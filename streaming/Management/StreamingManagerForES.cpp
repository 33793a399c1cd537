/*
 * Relays elementary streams by passing each host command as an event to one command thread, which
 * takes the decisions, while the slow RTSP exchanges run on a thread per relay. A command goes
 * through sendCommandFromEvent, threadDoWork and handleEvent; starts and stops are posted as jobs,
 * whose RelayExchangeDone comes back through receive to exchangeDone. Timer, error and statistics
 * events take the same road, so they are handled one after another with the commands. m_relays is
 * the list the host sees, m_work the bookkeeping of jobs, and m_work may keep a relay after the
 * list has lost it. init must come before the other commands.
 */
#include "Management/StreamingManagerForES.h"
#include "TimeScale.h"

#include <algorithm>

#include "CancelException.h"
#include "EventBye.h"
#include "EventError.h"
#include "Exception.h"
#include "Management/RTPRelayForES.h"
#include "Management/WatchDogThread.h"
#include "PingEvent.h"
#include "RTPEventAddDestIP.h"
#include "RTPEventAddRelay.h"
#include "RTPEventRemoveRelay.h"
#include "RTPEventStartRelay.h"
#include "RTPEventStartServer.h"
#include "RTPEventStopAllRelays.h"
#include "RTPEventStopRelay.h"
#include "RTPEventStopServer.h"
#include "Reception/RTPEventSrcStats.h"
#include "ThreadMsgEvent.h"
#include "TimeOutException.h"
#include "TimeScale.h"
#include "TimerEvent.h"
#include "createObject.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

namespace Veltora {

// Ids start at 0, so 0 is a valid relay id; handleError has to tell it from the code 0 of a worker
// failure.
std::atomic<uint32_t> StreamingManagerForES::s_nextRelayId{0};

namespace {

std::string tag(const std::shared_ptr<RTPRelay>& relay)
{
    return "SESSION[" + relay->m_name + "]";
}

bool running(const std::shared_ptr<RTPRelay>& relay)
{
    const RELAY_STATE state = relay->getState();
    return state == RELAY_STATE_STARTED || state == RELAY_STATE_STREAMING;
}

std::shared_ptr<RTPSession> sessionOf(const std::shared_ptr<RTPRelay>& relay)
{
    auto es = std::dynamic_pointer_cast<RTPRelayForES>(relay);
    return es ? es->getRTPSession() : nullptr;
}

// One job of a relay's exchange thread.
class RelayJob : public ThreadMessage {
public:
    explicit RelayJob(std::function<void()> job) : ThreadMessage(WORK), m_job(std::move(job)) {}
    std::function<void()> m_job;
};

} // namespace

// The end of a relay's exchange, from its exchange thread to the command
// thread (through receive).
class StreamingManagerForES::RelayExchangeDone : public Event {
public:
    RelayExchangeDone(uint32_t relayId, bool stop, bool ok) : m_relayId(relayId), m_stop(stop), m_ok(ok) {}
    const char* getDescription() const override { return "Relay exchange done"; }
    const uint32_t m_relayId;
    const bool m_stop; // a stop, else a connect and start
    const bool m_ok;   // a connect that left the relay started
};

// The thread on which one relay's RTSP exchanges run, one job at a time in
// the order posted: its connect and start, its stop. What a source does to
// its exchanges (no answer, garbage, a flood) holds up this thread only.
class StreamingManagerForES::RelayExchanges : public ThreadWorker {
public:
    explicit RelayExchanges(const std::string& relayName)
        : ThreadWorker(StreamingControl::logger, ("Relay exchanges - " + relayName).c_str())
    {
    }
    // Waits up to 30 s for the job under way; the jobs still queued are
    // dropped (the relays' own ends stop what they would have stopped). A
    // job that runs on touches the relay and the manager's weak reference
    // only, never this object.
    ~RelayExchanges() override
    {
        // Set before the wait, so that threadDoWork drops the queued jobs and only the running one
        // is waited for: 3000 rounds of 10 ms make the 30 s. On its own thread the wait is
        // skipped, because that thread would be waiting for itself.
        m_closing = true;
        for (int i = 0; i < 3000 && !onOwnThread() && (hasMessage() || isWorking()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    void post(std::function<void()> job) { queueMessage(std::make_shared<RelayJob>(std::move(job)), false); }

    void threadDoWork(std::shared_ptr<ThreadMessage> message) override
    {
        message->signalDone();
        if (m_closing)
            return;
        if (auto job = std::dynamic_pointer_cast<RelayJob>(message)) {
            std::function<void()> run = std::move(job->m_job);
            run();
        }
    }

private:
    std::atomic<bool> m_closing{false};
};

// What the command thread knows of one relay's exchanges.
struct StreamingManagerForES::RelayWork {
    std::shared_ptr<RTPRelay> relay;
    std::shared_ptr<RelayExchanges> exchanges;
    uint64_t posted = 0;   // jobs posted
    uint64_t done = 0;     // their completions handled
    // Read together with busy(): it tells what the relay is heading for once its queue is empty,
    // not what is running now.
    bool stopLast = false; // the last job posted is a stop
    bool warnOnFailure = false; // the last connect came from StartRelay
    bool removed = false;  // out of the relay list: goes once its jobs are done
    // Kept so that the very session handed over is the one withdrawn later, and so that
    // addSessionOf does not add it twice.
    std::shared_ptr<RTPSession> served; // what the emission server was given

    // With a connect and a stop queued, posted is 2; the first completion makes done 1, still
    // busy, and the second makes it 2, no longer busy. Counters rather than a flag are needed
    // because jobs can be queued behind one another.
    bool busy() const { return posted != done; }
};

StreamingManagerForES::StreamingManagerForES(const char* name)
    : StreamingControl(name), ThreadWorker(StreamingControl::logger, "Streaming manager"),
      m_rxProtocol(NETWORK_PROTOCOL_RTP), m_txProtocol(NETWORK_PROTOCOL_RTP), m_rtspPort(0)
{
    // Listeners are attached in init and not here: registering needs a shared pointer to the
    // manager, which does not exist until construction has finished.
    m_timerThread = createObject<TimerThread>(StreamingControl::logger, "Streaming Manager Timer", TIMER_PERIOD_MS);
}

StreamingManagerForES::~StreamingManagerForES()
{
    // Nobody posts any more (the notifiers hold the manager weakly, the
    // host let go): the command thread drains what is queued without
    // handling it, while this part of the object still exists.
    m_closing = true;
    // Polls for at most 30 s (3000 times 10 ms), and not at all when the last reference was
    // dropped on the command thread itself, which could never see itself idle.
    for (int i = 0; i < 3000 && !onOwnThread() && (hasMessage() || isWorking()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    waitForWorkCompletion();
    m_timerThread->clearAllTimers();
    // A host that did not kill: the server stops as StopServer would stop it.
    if (m_emissionThread && m_emissionThread->isWorking()) {
        try {
            m_emissionThread->stop();
        } catch (const std::exception& e) {
            VELTORA_LOG_ERROR(StreamingControl::logger,
                              "StreamingManagerForES -> emission thread did not stop: " << e.what());
        }
    }
    m_watchDog.reset();
    s_nextRelayId = 0;
    m_timerThread.reset();
    m_emissionThread.reset();
    // The exchange threads end their jobs under way first (each bounded by
    // the answer limits); then the relays go, before the command thread's
    // end: their threads and clients never outlive the manager's.
    m_work.clear();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_relays.clear();
}

// ---------------------------------------------------------------- host side

bool StreamingManagerForES::init(uint32_t rtspPort, NETWORK_PROTOCOL rx, NETWORK_PROTOCOL tx, bool /*hiLatency*/)
{
    // m_emissionThread doubles as the mark that init has run, so a second call is refused before
    // it changes a setting.
    if (m_emissionThread) {
        VELTORA_LOG_ERROR(StreamingControl::logger, "StreamingManagerForES::init -> ERROR! Already initialized");
        return refuseCall("Streaming manager is already initialized");
    }
    auto emission = createObject<RTPEmissionThread>(m_name);
    emission->init(tx == NETWORK_PROTOCOL_TCP ? RTP_EMISSION_MODE_TS : RTP_EMISSION_MODE_ES, rtspPort);
    m_rxProtocol = rx;
    m_txProtocol = tx;
    m_rtspPort = rtspPort;
    auto self = std::dynamic_pointer_cast<StreamingManagerForES>(m_self.lock());
    emission->registerListener(self);
    m_timerThread->registerListener(self);
    // Stored last, once the port, protocols and listeners are in place, because addRelay takes a
    // non-null pointer as leave to build relays from them.
    m_emissionThread = emission;
    setCallError("");
    return true;
}

// Queues the event as a message and blocks the host's thread until threadDoWork signals it, then
// reads m_result and m_error, which the command thread filled before signalling. A refusal ends in
// both the shared last error and this thread's call outcome; a time-out changes only the call
// outcome and travels on as an exception.
bool StreamingManagerForES::sendCommandFromEvent(std::shared_ptr<Event> event, const char* name)
{
    auto message = createObject<ThreadMsgEvent>(event);
    try {
        queueMessage(message, true);
    } catch (const TimeOutException&) {
        setCallError(std::string("Failed ") + name + ", no answer from the streaming manager within " +
                     std::to_string(COMMAND_WAIT_SECONDS) + " s");
        throw; // the caller gets the time-out
    }
    if (!message->m_result)
        return refuseCall(message->m_error);
    setCallError("");
    return true;
}

bool StreamingManagerForES::addRelay(const std::string& link, const std::string& name)
{
    if (!m_emissionThread) {
        VELTORA_LOG_ERROR(StreamingControl::logger, "StreamingManagerForES::addRelay -> ERROR! Not initialized");
        return refuseCall("Streaming manager is not initialized properly");
    }
    // The id is used up even when the command is refused: adding "a" gets 0, a second "a" gets 1
    // and is refused, and "b" gets 2. Gaps in the ids are therefore normal.
    const uint32_t id = s_nextRelayId.fetch_add(1);
    auto relay = createObject<RTPRelayForES>(m_name, id, link, name, m_nicEnum, m_rtspPort,
                                             m_rxProtocol == NETWORK_PROTOCOL_TCP,
                                             m_txProtocol == NETWORK_PROTOCOL_TCP);
    relay->registerListener(std::dynamic_pointer_cast<StreamingManagerForES>(m_self.lock()));
    return sendCommandFromEvent(createObject<RTPEventAddRelay>(relay), "AddRelay");
}

bool StreamingManagerForES::addRelayDestinationIP(const std::string& name, const std::string& ip, uint32_t port)
{
    if (!m_emissionThread) {
        VELTORA_LOG_ERROR(StreamingControl::logger,
                          "StreamingManagerForES::addRelayDestinationIP -> ERROR! Not initialized");
        return refuseCall("Streaming manager is not initialized properly");
    }
    return sendCommandFromEvent(createObject<RTPEventAddDestIP>(name, createObject<StreamTarget>(name, ip, port)),
                                "AddDestinationIP");
}

bool StreamingManagerForES::setRelayMuxMode(const std::string& /*name*/, uint32_t /*mode*/, uint32_t /*rate*/)
{
    VELTORA_LOG_WARN(StreamingControl::logger, "StreamingManagerForES::setRelayMuxMode -> WARNING! Not supported");
    return refuseCall("Setting mux mode is not supported in ES mode");
}

// True means that the connect was queued, not that the source answered. A failed connect is logged
// and retried; the host follows progress through the relay's state.
bool StreamingManagerForES::startRelay(const std::string& name)
{
    return sendCommandFromEvent(createObject<RTPEventStartRelay>(name), "StartRelay");
}

bool StreamingManagerForES::stopRelay(const std::string& name)
{
    return sendCommandFromEvent(createObject<RTPEventStopRelay>(name), "StopRelay");
}

// A relay still running is stopped first. The name has left the list when this returns true, while
// the stop itself may still be running.
bool StreamingManagerForES::removeRelay(const std::string& name)
{
    return sendCommandFromEvent(createObject<RTPEventRemoveRelay>(name), "RemoveRelay");
}

bool StreamingManagerForES::startServer()
{
    return sendCommandFromEvent(createObject<RTPEventStartServer>(), "StartServer");
}

bool StreamingManagerForES::stopServer()
{
    return sendCommandFromEvent(createObject<RTPEventStopServer>(), "StopServer");
}

bool StreamingManagerForES::stopAllRelays()
{
    return sendCommandFromEvent(createObject<RTPEventStopAllRelays>(), "StopAllRelays");
}

// Relays stop before the server so that doStops can still withdraw their sessions from a running
// emission thread. The stops are awaited because stopAllRelays only queues them, and the list is
// emptied after that, so that waitForStops still sees the relays it counts.
void StreamingManagerForES::kill()
{
    const std::shared_ptr<Logger>& log = StreamingControl::logger;
    // Each step goes on whatever the one before answered.
    try {
        stopAllRelays();
    } catch (const std::exception& e) {
        VELTORA_LOG_ERROR(log, "StreamingManagerForES::kill -> stopping the relays failed: " << e.what());
    }
    waitForStops();
    removeAllRelays();
    try {
        stopServer();
    } catch (const std::exception& e) {
        VELTORA_LOG_ERROR(log, "StreamingManagerForES::kill -> stopping the server failed: " << e.what());
    }
    m_timerThread->clearAllTimers();
    m_watchDog.reset();
}

void StreamingManagerForES::waitForStops()
{
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + scaledMilliseconds(KILL_PAUSE_MS);
    // Both terms must reach zero. The first counts relays on the list that are not idle; the
    // second, which retireWork keeps up to date, counts relays with a job whose completion is not
    // yet handled, including those already off the list. Only zero matters to the loop: one relay
    // that is not idle and has a job under way adds 2.
    auto stopping = [this] {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::count_if(m_relays.begin(), m_relays.end(),
                             [](const std::shared_ptr<RTPRelay>& relay) { return relay->getState() != RELAY_STATE_IDLE; }) +
               static_cast<long>(m_exchangesUnderWay.load());
    };
    long left = stopping();
    if (left == 0)
        return;
    VELTORA_LOG_INFO(StreamingControl::logger, "StreamingManagerForES::kill -> waiting up to " << KILL_PAUSE_MS / 1000
                                                   << " s for the stops of " << left << " relay(s)");
    while (left != 0 && std::chrono::steady_clock::now() < end) {
        // Slept without m_mutex: the command thread needs that lock to handle the completions
        // awaited here.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        left = stopping();
    }
    if (left != 0)
        VELTORA_LOG_ERROR(StreamingControl::logger, "StreamingManagerForES::kill -> " << left
                                                        << " relay(s) still stopping, removed anyway");
}

// Asks the emission thread first and the command thread only if that one answered. Each is given
// the full `seconds`, so an answer can take about twice as long.
bool StreamingManagerForES::isAlive(uint32_t seconds)
{
    const std::shared_ptr<Logger>& log = StreamingControl::logger;
    VELTORA_LOG_DEBUG(log, "StreamingManagerForES::isAlive - ENTER");
    bool alive = false;
    std::shared_ptr<RTPEmissionThread> emission = m_emissionThread;
    if (!emission || !emission->isAlive(seconds)) {
        VELTORA_LOG_ERROR(log, "StreamingManagerForES::isAlive - TIMEOUT ON EMISSION THREAD");
    } else {
        try {
            // The ping passes through threadDoWork like a command, m_mutex included, so a command
            // thread stuck on that lock is found too.
            auto message = createObject<ThreadMsgEvent>(createObject<PingEvent>());
            m_queue->push(message); // not queueMessage: its wait is a fixed 30 s
            message->waitDone(seconds);
            alive = true;
        } catch (const Exception&) {
            VELTORA_LOG_ERROR(log, "StreamingManagerForES::isAlive - TIMEOUT ON COMMAND THREAD");
        }
    }
    VELTORA_LOG_DEBUG(log, "StreamingManagerForES::isAlive - DONE = " << (alive ? 1 : 0));
    return alive;
}

bool StreamingManagerForES::isAllConnected()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_relays.empty())
        return false;
    for (const auto& relay : m_relays) {
        const RELAY_STATE state = relay->getState();
        if (state != RELAY_STATE_CONNECTED && state != RELAY_STATE_STARTED && state != RELAY_STATE_STREAMING)
            return false;
    }
    return true;
}

// Called on the threads of the notifiers, among them the exchange threads. It queues without
// waiting for the handling, so that a notifier is not held up by the command thread; nobody reads
// the message's result.
void StreamingManagerForES::receive(std::shared_ptr<Event> event)
{
    if (!event || std::dynamic_pointer_cast<EventBye>(event))
        return;
    try {
        queueMessage(createObject<ThreadMsgEvent>(event), false);
    } catch (const CancelException&) {
        // The command thread is ending: nobody handles the event any more.
    }
}

// ---------------------------------------------------------------- statistics

template <typename Read>
auto StreamingManagerForES::onRelay(const char* name, Read read, decltype(read(0u)) none) -> decltype(read(0u))
{
    // Held across read, so the relay cannot leave the list while its numbers are fetched; read
    // must therefore not take m_mutex, which is not recursive. `none` is the answer for an unknown
    // name and before init.
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto relay = findRelay(name ? name : "");
    if (!relay || !m_emissionThread)
        return none;
    return read(relay->m_relayId);
}

// `method` names both the function defined here and the one called on the emission thread, which
// takes the relay's id in place of its name; the two names have to stay the same.
#define ES_OUT_STAT(method, Type, none)                                                                              \
    Type StreamingManagerForES::method(const char* name)                                                             \
    {                                                                                                                \
        return onRelay(                                                                                              \
            name, [this](unsigned id) -> Type { return m_emissionThread->method(id); }, none);                        \
    }
ES_OUT_STAT(getPacketLostVideoOut, int, 0)
ES_OUT_STAT(getBitRateAvgVideoOut, int, 0)
ES_OUT_STAT(getPacketLostAudioOut, int, 0)
ES_OUT_STAT(getBitRateAvgAudioOut, int, 0)
ES_OUT_STAT(getNumberOfClients, int, 0)
#undef ES_OUT_STAT

#define ES_CLIENT_STAT(method, Type, none)                                                                           \
    Type StreamingManagerForES::method(const char* name, uint32_t clientId)                                          \
    {                                                                                                                \
        return onRelay(                                                                                              \
            name, [this, clientId](unsigned id) -> Type { return m_emissionThread->method(id, clientId); }, none);    \
    }
ES_CLIENT_STAT(getClientPacketLost, int, 0)
ES_CLIENT_STAT(getClientBitRateAvg, int, 0)
ES_CLIENT_STAT(getClientBitRateMin, int, 0)
ES_CLIENT_STAT(getClientBitRateMax, int, 0)
ES_CLIENT_STAT(getClientClockDrift, double, 0.0)
ES_CLIENT_STAT(getClientClockCorrection, double, 0.0)
#undef ES_CLIENT_STAT

void StreamingManagerForES::getClientIds(const char* name, std::vector<int>& ids)
{
    // The comma gives the lambda an int result: onRelay needs a value type for `none`, which a
    // void call could not supply. An unknown name leaves the vector untouched.
    onRelay(name, [this, &ids](unsigned id) { return m_emissionThread->getClientIds(id, ids), 0; }, 0);
}

void StreamingManagerForES::getClientIPs(const char* name, std::vector<std::string>& ips)
{
    onRelay(name, [this, &ips](unsigned id) { return m_emissionThread->getClientIPs(id, ips), 0; }, 0);
}

const char* StreamingManagerForES::getClientIP(const char* name, uint32_t clientId)
{
    // Separates two cases: null comes back only when there is no such relay or init has not run,
    // while a found relay yields whatever text the emission thread gave, even an empty one.
    bool found = false;
    std::string ip = onRelay(
        name, [&](unsigned id) { return found = true, m_emissionThread->getClientIP(id, clientId); }, std::string());
    if (!found)
        return nullptr;
    // The pointer handed out refers to m_clientIp, so its text lasts until the next call that
    // finds a relay replaces it.
    std::lock_guard<std::mutex> lock(m_clientIpMutex);
    m_clientIp = ip;
    return m_clientIp.c_str();
}

// ---------------------------------------------------------------- command thread

bool StreamingManagerForES::serverRunning()
{
    return m_emissionThread && m_emissionThread->isWorking();
}

// The caller holds m_mutex. A relay that was removed is not found even while its jobs are still
// running, because m_relays and not m_work is searched.
std::shared_ptr<RTPRelay> StreamingManagerForES::findRelayById(uint32_t relayId)
{
    for (const auto& relay : m_relays)
        if (relay->m_relayId == relayId)
            return relay;
    return nullptr;
}

// The relay id serves as the timer's id and comes back in a TimerEvent, where handleEvent looks
// the relay up afresh; no pointer is kept, so the relay may be gone by then.
void StreamingManagerForES::armRetry(uint32_t relayId)
{
    m_timerThread->addTimer(createObject<TimerEvent>(relayId, RETRY_MS));
}

void StreamingManagerForES::addSessionOf(RelayWork& work)
{
    if (!serverRunning() || work.served)
        return; // StartServer hands it over
    std::shared_ptr<RTPSession> session = sessionOf(work.relay);
    if (!session)
        return;
    VELTORA_LOG_INFO(StreamingControl::logger, tag(work.relay) << " Adding session to emission server");
    m_emissionThread->addSession(session);
    work.served = session;
}

bool StreamingManagerForES::connectAndStart(const std::shared_ptr<RTPRelay>& relay)
{
    const std::shared_ptr<Logger>& log = StreamingControl::logger;
    // Success is read from the relay's state after each step, not from a return value. Both
    // failures end in stop, because the TimerEvent branch reconnects only a relay that is idle.
    relay->connect();
    if (relay->getState() == RELAY_STATE_CONNECTED) {
        VELTORA_LOG_INFO(log, "StreamingManagerForES::doConnect -> CONNECTED " << relay->m_link << " WITH SUCCESS");
        relay->start();
        if (running(relay))
            return true;
        // PLAY was not answered: the connection is given up, so that the
        // retry finds the relay idle.
        relay->stop();
        return false;
    }
    VELTORA_LOG_DEBUG(log, "StreamingManagerForES::doConnect -> CONNECTION TO " << relay->m_link << " FAILED!");
    relay->stop();
    return false;
}

StreamingManagerForES::RelayWork* StreamingManagerForES::workOf(const std::shared_ptr<RTPRelay>& relay)
{
    const auto found = m_work.find(relay->m_relayId);
    // The relay itself is compared as well as the id, so an entry of another relay under the same
    // id is not taken for it. The pointer returned stays valid until the entry is erased from
    // m_work.
    return found != m_work.end() && found->second->relay == relay ? found->second.get() : nullptr;
}

void StreamingManagerForES::postJob(RelayWork& work, bool stop)
{
    std::weak_ptr<EventListener> manager = std::dynamic_pointer_cast<EventListener>(m_self.lock());
    std::shared_ptr<RTPRelay> relay = work.relay;
    ++work.posted;
    work.stopLast = stop;
    work.exchanges->post([manager, relay, stop]() mutable {
        // Even when the exchange throws a std::exception, the job goes on to report one
        // RelayExchangeDone. A job that ended without it would leave posted ahead of done, and the
        // relay busy for good.
        bool ok = true;
        try {
            if (stop) {
                relay->stop();
                relay->reset();
            } else {
                ok = connectAndStart(relay);
            }
        } catch (const std::exception& e) {
            VELTORA_LOG_ERROR(StreamingControl::logger, tag(relay) << (stop ? " STOP" : " CONNECT") << " FAILED: "
                                                                   << e.what());
            ok = false;
        }
        const uint32_t id = relay->m_relayId;
        relay.reset(); // the command thread may drop the relay once it hears of this
        // The lock fails once the manager is being destroyed; the completion is then dropped, as
        // nobody counts it any more.
        if (auto listener = manager.lock())
            listener->receive(createObject<RelayExchangeDone>(id, stop, ok));
    });
}

void StreamingManagerForES::doConnect(RelayWork& work, bool warnOnFailure)
{
    VELTORA_LOG_DEBUG(StreamingControl::logger, tag(work.relay) << " Starting RTP relay for " << work.relay->m_link);
    work.warnOnFailure = warnOnFailure;
    postJob(work, false);
}

void StreamingManagerForES::doStop(RelayWork& work)
{
    doStops({&work});
}

// Works in two passes so that all sessions leave the emission server in one call before a single
// stop job is posted. The caller holds m_mutex and leaves out relays whose last queued job is
// already a stop.
void StreamingManagerForES::doStops(const std::vector<RelayWork*>& works)
{
    const std::shared_ptr<Logger>& log = StreamingControl::logger;
    // The clients of the relays' sessions go before their streams stop.
    std::vector<std::shared_ptr<RTPSession>> served;
    for (RelayWork* work : works) {
        VELTORA_LOG_INFO(log, "Stopping relay: " << work->relay->m_name);
        // Skips only the session's withdrawal; the second pass still queues this relay's stop.
        if (!serverRunning())
            continue;
        if (!work->served) {
            VELTORA_LOG_INFO(log, "Remove session : " << work->relay->m_name
                                                       << ", session link from relay is missing");
        } else {
            VELTORA_LOG_INFO(log, "Remove session : " << work->relay->m_name);
            served.push_back(work->served);
        }
    }
    m_emissionThread->removeSessions(served);
    for (RelayWork* work : works) {
        work->served.reset();
        postJob(*work, true);
    }
}

void StreamingManagerForES::exchangeDone(const RelayExchangeDone& done)
{
    const std::shared_ptr<Logger>& log = StreamingControl::logger;
    const auto found = m_work.find(done.m_relayId);
    if (found == m_work.end())
        return;
    RelayWork& work = *found->second;
    // Trace of a stop given during a connect: posted is 2. The connect's completion makes done 1
    // and returns as busy, so a failed connect arms no retry and a good one is not served; the
    // stop's completion makes done 2 and returns because of m_stop.
    ++work.done;
    // A later job decides what follows; a removed relay only waits for its
    // jobs to end.
    if (work.busy() || work.removed || done.m_stop)
        return;
    const std::shared_ptr<RTPRelay>& relay = work.relay;
    if (done.m_ok) {
        addSessionOf(work);
        return;
    }
    // Failed retries are logged at debug level, so a source that stays away is warned about once
    // per StartRelay and not every round.
    if (work.warnOnFailure)
        VELTORA_LOG_WARN(log, tag(relay) << " Cannot start RTP relay for " << relay->m_link
                                         << ", failed to connect, retry in " << RETRY_MS / 1000 << " seconds");
    else
        VELTORA_LOG_DEBUG(log, tag(relay) << " Cannot start RTP relay for " << relay->m_link
                                          << ", failed to connect, retry in " << RETRY_MS / 1000 << " seconds");
    armRetry(relay->m_relayId);
}

void StreamingManagerForES::retireWork()
{
    for (auto it = m_work.begin(); it != m_work.end();) {
        RelayWork& work = *it->second;
        // A relay the list lost without a RemoveRelay (removeAllRelays) is
        // removed all the same.
        if (!work.removed && std::find(m_relays.begin(), m_relays.end(), work.relay) == m_relays.end()) {
            // Such a relay takes two passes when it still runs: doStop makes it busy, so it stays
            // in m_work now, and the pass after the stop's completion erases it.
            work.removed = true;
            if (!work.busy() && work.relay->getState() != RELAY_STATE_IDLE)
                doStop(work);
        }
        if (work.removed && !work.busy())
            it = m_work.erase(it); // its exchange thread is idle: it ends at once
        else
            ++it;
    }
    m_relaysHeld = static_cast<uint32_t>(m_work.size());
    m_exchangesUnderWay = static_cast<uint32_t>(
        std::count_if(m_work.begin(), m_work.end(), [](const auto& entry) { return entry.second->busy(); }));
}

// For a relay's failure, `code` is the relay's id. The relay is stopped and a retry armed; if the
// timer fires before the stop has ended, the TimerEvent branch arms it again.
void StreamingManagerForES::handleError(uint32_t code, const std::string& description, bool fromRelay)
{
    const std::shared_ptr<Logger>& log = StreamingControl::logger;
    VELTORA_LOG_ERROR(log, "StreamingManagerForES::threadDoWork -> ERROR : " << description << ", ID: " << code);
    // Code 0 from a worker loop (the emission or timer thread failing on
    // its own) names no relay: relay 0's own parts report as RelayEventError.
    if (code == 0 && !fromRelay) {
        VELTORA_LOG_ERROR(log, "StreamingManagerForES::threadDoWork -> a worker's own failure, no relay stopped");
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (auto relay = findRelayById(code)) {
        VELTORA_LOG_ERROR(log, tag(relay) << " EVENT ERROR, STOPPING RELAY " << code);
        RelayWork* work = workOf(relay);
        if (work && !(work->busy() && work->stopLast))
            doStop(*work);
    }
    armRetry(code);
}

// Returns the reason of a refusal, or an empty text for a command carried out and for events that
// have no answer. The branches take m_mutex themselves, since handleError locks on its own and the
// lock is not recursive.
std::string StreamingManagerForES::handleEvent(const std::shared_ptr<Event>& event)
{
    const std::shared_ptr<Logger>& log = StreamingControl::logger;

    if (auto done = std::dynamic_pointer_cast<RelayExchangeDone>(event)) {
        std::lock_guard<std::mutex> lock(m_mutex);
        exchangeDone(*done);
        return "";
    }
    if (auto add = std::dynamic_pointer_cast<RTPEventAddRelay>(event)) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!add->m_relay)
            return "Failed AddRelay, no relay";
        if (isSessionPresent(add->m_relay->m_name)) {
            VELTORA_LOG_ERROR(log, tag(add->m_relay) << " Failed adding session, name is already used!");
            return "Failed AddRelay, session name is already used";
        }
        auto work = std::make_shared<RelayWork>();
        work->relay = add->m_relay;
        try {
            // The thread is made before m_work or m_relays changes, so a failure here leaves
            // nothing to undo.
            work->exchanges = createObject<RelayExchanges>(add->m_relay->m_name);
        } catch (const std::exception& e) {
            VELTORA_LOG_ERROR(log, tag(add->m_relay) << " Failed adding session, no thread for it: " << e.what());
            return "Failed AddRelay, no thread for the relay";
        }
        m_work[add->m_relay->m_relayId] = work;
        m_relays.push_back(add->m_relay);
        return "";
    }
    if (auto dest = std::dynamic_pointer_cast<RTPEventAddDestIP>(event)) {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto relay = findRelay(dest->m_relayName);
        if (!relay)
            return "Failed AddDestinationIP, session not found";
        relay->addDestinationTarget(dest->m_target);
        return "";
    }
    if (auto start = std::dynamic_pointer_cast<RTPEventStartRelay>(event)) {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto relay = findRelay(start->m_relayName);
        RelayWork* work = relay ? workOf(relay) : nullptr;
        if (!work)
            return "Failed StartRelay, session not found";
        // A connect under way counts as a relay already past idle.
        const bool connecting = work->busy() && !work->stopLast;
        if (connecting || (!work->busy() && relay->getState() != RELAY_STATE_IDLE)) {
            VELTORA_LOG_ERROR(log, tag(relay) << " Cannot start RTP relay for " << relay->m_link << ", wrong state!");
            return "Failed StartRelay, wrong relay state";
        }
        doConnect(*work, true); // after the stop under way, if one is
        return "";
    }
    if (auto stop = std::dynamic_pointer_cast<RTPEventStopRelay>(event)) {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto relay = findRelay(stop->m_relayName);
        RelayWork* work = relay ? workOf(relay) : nullptr;
        if (!work)
            return "Failed StopRelay, session not found";
        // Asking twice succeeds while the stop is queued or running, but is refused once the relay
        // is idle.
        if (work->busy() && work->stopLast) {
            VELTORA_LOG_INFO(log, tag(relay) << " Stop of RTP relay for " << relay->m_link << " already under way");
            return "";
        }
        if (!work->busy() && relay->getState() == RELAY_STATE_IDLE) {
            VELTORA_LOG_ERROR(log, tag(relay) << " Cannot stop RTP relay for " << relay->m_link << ", wrong state!");
            return "Failed StopRelay, wrong relay state";
        }
        VELTORA_LOG_INFO(log, tag(relay) << " Stopping RTP relay for " << relay->m_link);
        doStop(*work); // after the connect under way, if one is
        return "";
    }
    if (auto remove = std::dynamic_pointer_cast<RTPEventRemoveRelay>(event)) {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto relay = findRelay(remove->m_relayName);
        RelayWork* work = relay ? workOf(relay) : nullptr;
        if (!work)
            return "Failed RemoveRelay, session not found";
        // The state is consulted only when no job is open, since a running job can change it at
        // any moment. With jobs open, the kind of the last one tells whether a stop is still
        // needed.
        if (work->busy() ? !work->stopLast : relay->getState() != RELAY_STATE_IDLE) {
            VELTORA_LOG_INFO(log, tag(relay) << " Stopping RTP relay for " << relay->m_link);
            doStop(*work);
        }
        VELTORA_LOG_INFO(log, tag(relay) << " Removing RTP relay for " << relay->m_link);
        // The name is free from here on: a new relay may take it while the old one, with its own
        // id and thread, is still stopping. The entry in m_work keeps the old one alive until
        // retireWork drops it.
        m_relays.remove(relay);
        work->removed = true;
        return "";
    }
    if (std::dynamic_pointer_cast<RTPEventStartServer>(event)) {
        if (serverRunning())
            return "Failed StartServer, already running";
        VELTORA_LOG_INFO(log, "Starting RTP emission thread...");
        m_emissionThread->work();
        if (!m_watchDog) {
            m_watchDog = createObject<WatchDogThread>(StreamingControl::logger, "Streaming Manager Watchdog",
                                                      WATCHDOG_PERIOD_SECONDS);
            m_watchDog->setControl(std::dynamic_pointer_cast<StreamingManagerForES>(m_self.lock()));
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        // Relays that were started ahead of the server get their sessions served here. A busy one
        // is left out: if its connect succeeds, exchangeDone adds the session.
        for (const auto& relay : m_relays) {
            RelayWork* work = workOf(relay);
            if (work && !work->busy() && running(relay))
                addSessionOf(*work);
        }
        return "";
    }
    if (std::dynamic_pointer_cast<RTPEventStopServer>(event)) {
        if (!serverRunning())
            return "Failed StopServer, already stopped";
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::shared_ptr<RTPSession>> served;
        // Collects the served sessions and resets each entry, so that a later StartServer can add
        // the session again; the relays themselves are not stopped.
        for (auto& entry : m_work) {
            RelayWork& work = *entry.second;
            if (!work.served)
                continue;
            VELTORA_LOG_INFO(log, tag(work.relay) << " Removing session from emission server");
            served.push_back(work.served);
            work.served.reset();
        }
        m_emissionThread->removeSessions(served);
        VELTORA_LOG_INFO(log, "Stopping RTP emission thread...");
        m_emissionThread->stop();
        m_watchDog.reset();
        return "";
    }
    if (std::dynamic_pointer_cast<RTPEventStopAllRelays>(event)) {
        std::lock_guard<std::mutex> lock(m_mutex);
        VELTORA_LOG_INFO(log, "Stopping RTP relays...");
        std::vector<RelayWork*> stopping;
        // No state is checked, so idle relays get a stop job as well. A relay whose last open job
        // is a stop is left out, and the rest go to doStops together.
        for (const auto& relay : m_relays) {
            VELTORA_LOG_INFO(log, tag(relay) << " Stopping input link : " << relay->m_link);
            RelayWork* work = workOf(relay);
            if (work && !(work->busy() && work->stopLast))
                stopping.push_back(work);
        }
        doStops(stopping);
        return "";
    }
    if (auto stats = std::dynamic_pointer_cast<RTPEventSrcStats>(event)) {
        // The loss is taken from signed numbers so that more packets received than expected, as
        // duplicates can cause, shows as a small negative value: 100 expected and 103 received log
        // -3.
        VELTORA_LOG_DEBUG(log, "SESSION[" << stats->m_sessionName << "] STATS SOURCE(" << stats->m_sourceIndex
                                          << ") CODEC(" << stats->m_codecName << ") : lost = "
                                          << static_cast<int64_t>(stats->m_packetsExpected) -
                                                 static_cast<int64_t>(stats->m_packetsReceived)
                                          << ", kbits min = " << stats->m_kbpsMin
                                          << ", kbits max = " << stats->m_kbpsMax);
        std::lock_guard<std::mutex> lock(m_mutex);
        // A relay whose exchange is under way is left to it.
        auto relay = findRelayById(stats->m_relayId);
        RelayWork* work = relay ? workOf(relay) : nullptr;
        if (work && !work->busy())
            relay->updateStats(event);
        return "";
    }
    if (auto error = std::dynamic_pointer_cast<EventError>(event)) {
        handleError(error->m_code, error->getDescription(),
                    std::dynamic_pointer_cast<RelayEventError>(error) != nullptr);
        return "";
    }
    if (auto timer = std::dynamic_pointer_cast<TimerEvent>(event)) {
        std::lock_guard<std::mutex> lock(m_mutex);
        const uint32_t id = timer->getId();
        auto relay = findRelayById(id);
        RelayWork* work = relay ? workOf(relay) : nullptr;
        // Only an idle relay without an open job is reconnected. The busy test is needed as well
        // because a connect may be queued while the state still reads idle.
        if (work && !work->busy() && relay->getState() == RELAY_STATE_IDLE) {
            doConnect(*work, false); // its failure arms the next retry
            return "";
        }
        if (relay)
            VELTORA_LOG_DEBUG(log, tag(relay) << " Cannot start RTP relay for " << relay->m_link
                                              << ", wrong state, retry in " << RETRY_MS / 1000 << " seconds");
        armRetry(id);
        return "";
    }
    if (std::dynamic_pointer_cast<PingEvent>(event)) {
        VELTORA_LOG_DEBUG(log, "StreamingManagerForES::threadDoWork -> PING!");
        return "";
    }
    VELTORA_LOG_ERROR(log, "StreamingManagerForES::threadDoWork -> Unknown event type: "
                               << (event ? event->getDescription() : "(none)"));
    return "";
}

void StreamingManagerForES::threadDoWork(std::shared_ptr<ThreadMessage> message)
{
    auto carried = std::dynamic_pointer_cast<ThreadMsgEvent>(message);
    // Signalled without handling, so that queued messages drain and a thread waiting on one is let
    // go.
    if (m_closing) {
        message->signalDone();
        return;
    }
    if (!carried) {
        VELTORA_LOG_ERROR(StreamingControl::logger, "StreamingManagerForES::threadDoWork -> Not a ThreadMsgEvent!");
        message->signalDone();
        return;
    }
    // An exception leaves without signalling: the poster times out, the
    // worker loop logs it and broadcasts EventError(text, 0).
    const std::string failure = handleEvent(carried->m_event);
    {
        // Locked afresh because handleEvent has already released the lock. retireWork must run
        // before the signal: when kill's StopAllRelays returns, waitForStops relies on
        // m_exchangesUnderWay already counting the stops just queued.
        std::lock_guard<std::mutex> lock(m_mutex);
        retireWork();
    }
    if (!failure.empty()) {
        // Written before signalDone, because the waiting thread reads both fields as soon as it is
        // let go.
        carried->m_result = false;
        carried->m_error = failure;
    }
    carried->signalDone();
}

} // namespace Veltora
