/*
 * Runs RTP relays on one streaming thread that turns the live555 event loop. A host command
 * becomes an event queued under m_eventMutex; the loop is woken, handleEvent carries it out and
 * the caller waits for the answer. Relays live in m_relays under m_mutex; their connects, stops
 * and removals pass through transaction lists, moved on by the play and teardown completions. A
 * relay that stops without the host asking is cued for a retry. init comes before relay commands,
 * kill ends the thread.
 */
#include "Management/StreamingManagerForTS.h"

#include "EventError.h"
#include "Exception.h"
#include "Management/RTPRelayForTS.h"
#include "Management/StreamingEnv.h"
#include "PingEvent.h"
#include "RTPByeEvent.h"
#include "RTPEventAddDestIP.h"
#include "RTPEventAddRelay.h"
#include "RTPEventRemoveAllRelays.h"
#include "RTPEventRemoveRelay.h"
#include "RTPEventSetMuxMode.h"
#include "RTPEventStartRelay.h"
#include "RTPEventStartServer.h"
#include "RTPEventStopAllRelays.h"
#include "RTPEventStopRelay.h"
#include "RTPEventStopServer.h"
#include "Reception/RTPEventSrcStats.h"
#include "StreamingGlobals.h"
#include "TimeOutException.h"
#include "createObject.h"
#include "qrdRoot.h"

#include <cstdio>

namespace Veltora {

namespace {

// Relay ids of every TS manager of the process: 0, 1, 2 ... in the order of
// addRelay calls, back to 0 when a TS manager is destroyed. Read and
// advanced under the adding manager's m_eventMutex.
uint32_t nextRelayId = 0;

// Limits on the waits of host calls. kill can add up several of them: the answer to remove-all (5
// s), the teardowns (16 s), the answer to the bye (30 s) and the thread leaving its loop (30 s),
// 81 s in all before scaling. KILL_PAUSE_MS and WAKE_UP_US are scaled where they are used.
constexpr uint32_t COMMAND_WAIT_SECONDS = 5;
constexpr uint32_t BYE_WAIT_SECONDS = 30;
constexpr uint32_t KILL_PAUSE_MS = 16000;
constexpr uint32_t CRASH_WAIT_SECONDS = 30;
// Interval, in microseconds, at which the loop checks whether anyone but itself still holds the
// manager: once a second before scaling.
constexpr int64_t WAKE_UP_US = 1000000;

const char SLASHES[] = "////////////////////////////////////////////////////////////////";

// Runs `work`, catching what may escape a relay's code: the library's
// Exception, a SegmentationFault, any standard or other exception. Logs
// three ERROR lines per catch (slashes, "<prefix> ...", slashes) and returns
// false; true when nothing escaped. `prefix` is "StreamingThread" or
// "handleEvent", the subject of the middle line.
template <typename Work>
bool guarded(const char* prefix, Work&& work)
{
    const std::shared_ptr<Logger>& logger = StreamingControl::logger;
    std::string middle;
    // Nothing thrown by the work leaves this function, so one failing relay operation does not end
    // the streaming thread. The handlers choose the text, and the logging below is shared by them.
    try {
        work();
        return true;
    } catch (const Exception& e) {
        middle = std::string(prefix == std::string("StreamingThread") ? "StreamingThread VELTORA exception caught: "
                                                                       : "// handleEvent VELTORA exception caught: ") +
                 e.what();
    } catch (const SegmentationFault&) {
        middle = "// handleEvent segmentation fault caught";
    } catch (const std::exception& e) {
        middle = std::string("// ") + prefix + " STD exception caught: " + e.what();
    } catch (...) {
        middle = std::string("// ") + prefix + " UNKNOWN exception caught";
    }
    VELTORA_LOG_ERROR(logger, SLASHES);
    VELTORA_LOG_ERROR(logger, middle);
    VELTORA_LOG_ERROR(logger, SLASHES);
    return false;
}

// The first relay of that name in a transaction list, or null.
std::shared_ptr<RTPRelay> inList(const std::list<std::shared_ptr<RTPRelay>>& list, const std::string& name)
{
    // The result is a copy of the pointer, so a caller may erase the entry and go on using the
    // relay.
    for (const auto& relay : list)
        if (relay->m_name == name)
            return relay;
    return nullptr;
}

// Erases the first entry of that name; a name that is not listed changes nothing. `name` may be
// the erased relay's own m_name, and the erase invalidates the iterator, so neither is used after
// it.
void eraseFrom(std::list<std::shared_ptr<RTPRelay>>& list, const std::string& name)
{
    for (auto it = list.begin(); it != list.end(); ++it)
        if ((*it)->m_name == name) {
            list.erase(it);
            return;
        }
}

} // namespace

// Starts without environment or loop: until init has started the streaming thread, m_looping stays
// false and host commands are refused.
StreamingManagerForTS::StreamingManagerForTS(const char* name)
    : StreamingControl(name), ThreadWorker(StreamingControl::logger, "Streaming Manager Thread"),
      m_watchVariable(0), m_wakeUpTask(nullptr), m_relayListLocked(false), m_looping(false),
      m_relayFactory([](const std::string& controlName, uint32_t relayId, const std::string& link,
                        const std::string& name, std::shared_ptr<NicEnum> nicEnum, std::shared_ptr<StreamingEnv> env,
                        std::shared_ptr<RTPRelayPlayCompletion> completion) -> std::shared_ptr<RTPRelay> {
          // Default way to build a relay. The manager itself is passed as `completion`, which is
          // how the relay's play and teardown results get back to the transaction lists.
          return createObject<RTPRelayForTS>(controlName, relayId, link, name, nicEnum, env, completion);
      })
{
}

StreamingManagerForTS::~StreamingManagerForTS()
{
    // The loop has ended: it holds the manager alive while it runs.
    nextRelayId = 0;
    // After a loop that ended, endLoop has emptied these already. The environment goes last, after
    // anything that may have been built on it.
    m_connectWaitList.clear();
    m_connectList.clear();
    m_playList.clear();
    m_stopDelayList.clear();
    m_stopList.clear();
    m_removeList.clear();
    m_eventQueue.clear();
    m_streamingEnv.reset();
}

// ---------------------------------------------------------------- posting

void StreamingManagerForTS::queueLocked(std::shared_ptr<Event> event)
{
    // The caller holds m_eventMutex. The event goes in before the flag is set: the loop clears the
    // flag before it drains the queue, so the event is either met by that drain or makes the next
    // doEventLoop return at once.
    m_eventQueue.push_back(std::move(event));
    m_watchVariable = 1;
    // The loop sleeps until its next task otherwise; the environment stays
    // while m_eventMutex is held.
    if (m_streamingEnv)
        m_streamingEnv->wakeLoop();
}

// False means either that no loop took the command or that the loop answered it with false. A
// missing answer is not a false: waitDone throws TimeOutException, which the callers catch.
bool StreamingManagerForTS::postAndWait(const std::shared_ptr<RTPCommand>& command, uint32_t seconds)
{
    if (!post(command))
        return false;
    return command->waitDone(seconds);
}

// The test of m_looping and the push share one lock with endLoop, which clears the flag and takes
// the queue in one step. A command is therefore either refused here or answered by the loop or by
// endLoop; none is left in a queue that nobody reads.
bool StreamingManagerForTS::post(const std::shared_ptr<RTPCommand>& command)
{
    std::lock_guard<std::mutex> lock(m_eventMutex);
    if (!m_looping.load())
        return false;
    queueLocked(command);
    return true;
}

// Ends a host call whose command was not queued, before init as well as after kill. The host
// reads, for example, "Failed StopRelay, streaming manager is not initialized".
bool StreamingManagerForTS::refuseWithoutLoop(const char* command)
{
    VELTORA_LOG_ERROR(StreamingControl::logger,
                      "StreamingManagerForTS::" << command << " -> ERROR! No streaming thread runs: init first");
    return refuseCall(std::string("Failed ") + command + ", streaming manager is not initialized");
}

// Entry for events without a waiting caller. Unlike post, it queues the event whether or not a
// loop runs.
void StreamingManagerForTS::receive(std::shared_ptr<Event> event)
{
    std::lock_guard<std::mutex> lock(m_eventMutex);
    queueLocked(std::move(event));
}

// ---------------------------------------------------------------- init, kill, isAlive

bool StreamingManagerForTS::init(uint32_t rtspPort, NETWORK_PROTOCOL rxProtocol, NETWORK_PROTOCOL txProtocol,
                                 bool hiLatency)
{
    // Either sign is enough to refuse: the environment is set before the loop starts, so it covers
    // the time in which init is still waiting or starting the thread. endLoop clears both, so
    // after a kill this test lets a new init through.
    bool initialized;
    {
        std::lock_guard<std::mutex> lock(m_eventMutex);
        initialized = m_looping.load() || m_streamingEnv;
    }
    if (initialized) {
        VELTORA_LOG_ERROR(StreamingControl::logger, "StreamingManagerForTS::init -> ERROR! Already initialized");
        return refuseCall("Failed Init, already initialized");
    }
    // Every event is posted through queueLocked, which wakes the loop: it
    // needs no 10 ms tick to notice them.
    auto env = createObject<StreamingEnv>(m_name, rtspPort, rxProtocol, txProtocol, hiLatency, 0);
    {
        std::lock_guard<std::mutex> lock(m_eventMutex);
        // Stored before work() below, because threadDoWork throws when it finds no environment.
        m_streamingEnv = env;
    }

    // A crash flag file left on disk delays the start by 30 s. The file is deleted after the
    // pause, not before: if the process ends during the wait, the flag is still there and the next
    // init waits again.
    const std::string flag = qrdPath(crashFlagFile ? crashFlagFile : "");
    if (FILE* file = std::fopen(flag.c_str(), "r")) {
        std::fclose(file);
        VELTORA_LOG_INFO(StreamingControl::logger,
                         "STREAMING SERVER CRASH DETECTED, WAITING TO START... " << CRASH_WAIT_SECONDS << " SECONDS");
        sleepExecution(CRASH_WAIT_SECONDS * 1000);
        std::remove(flag.c_str());
    }
    // Starts the worker thread, whose job is threadDoWork. That method signals its message once
    // m_looping is set, so a caller released by the signal can post commands.
    work();
    setCallError("");
    return true;
}

// Ends the streaming thread in steps: begin the removal of each relay, give the teardowns time to
// finish, post the bye, then wait until the thread has left its loop. It must not run on the
// streaming thread, since it waits for answers that this thread gives. Without a running loop it
// does nothing.
void StreamingManagerForTS::kill()
{
    const std::shared_ptr<Logger>& log = StreamingControl::logger;
    VELTORA_LOG_INFO(log, "StreamingThread::kill - STARTING...");
    if (!m_looping.load()) {
        VELTORA_LOG_INFO(log, "StreamingThread::kill - no streaming thread runs, nothing to end");
        return;
    }
    bool removed = false;
    try {
        removed = postAndWait(createObject<RTPEventRemoveAllRelays>(), COMMAND_WAIT_SECONDS);
        if (removed)
            VELTORA_LOG_INFO(log, "StreamingThread::kill - REMOVE ALL SUCCEEDED");
        else
            VELTORA_LOG_ERROR(log, "StreamingThread::kill - REMOVE ALL FAILED");
    } catch (const TimeOutException& e) {
        // The loop does not answer: the bye below still ends it, and its
        // end drops whatever relays are left.
        VELTORA_LOG_ERROR(log, "StreamingThread::kill - REMOVE ALL FAILED: " << e.what());
    }
    // The answer to remove-all says that the removals have begun, not that they are over. When it
    // did not come, waiting for an empty m_relays would cost 16 s for nothing likely, so the bye
    // follows at once.
    if (removed)
        waitForRemovals();
    VELTORA_LOG_INFO(log, "StreamingThread::kill - Sending bye event...");
    // Stays false when the bye times out; the wait for the thread's end is then skipped and the
    // failure is logged.
    bool done = false;
    try {
        done = postAndWait(createObject<RTPByeEvent>(), BYE_WAIT_SECONDS);
        VELTORA_LOG_INFO(log, "StreamingThread::kill - Bye event completed");
    } catch (const TimeOutException& e) {
        VELTORA_LOG_ERROR(log, "StreamingThread::kill - FAILED: " << e.what());
    }
    // The loop answers the bye as its last step: once its thread has left
    // it, nothing of the manager runs there any more.
    if (done && !waitForWorkCompletionWithin(BYE_WAIT_SECONDS)) {
        VELTORA_LOG_ERROR(log, "StreamingThread::kill - the streaming thread did not leave its loop within "
                                   << BYE_WAIT_SECONDS << " s");
        done = false;
    }
    if (done)
        VELTORA_LOG_INFO(log, "StreamingThread::kill - SUCCEEDED");
    else
        VELTORA_LOG_ERROR(log, "StreamingThread::kill - FAILED");
}

// Blocks until m_relays is empty or the pause is over. removeNow signals m_relaysChanged after
// each removal. Running out of time is no error for kill: endLoop drops what is left.
void StreamingManagerForTS::waitForRemovals()
{
    const std::shared_ptr<Logger>& log = StreamingControl::logger;
    // Taken before the lock, so time spent waiting for m_mutex counts against the pause as well.
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_relays.empty())
        return;
    VELTORA_LOG_INFO(log, "StreamingThread::kill - waiting up to " << KILL_PAUSE_MS / 1000 << " s for the stops of "
                                                                  << m_relays.size() << " relay(s)");
    // The wait gives m_mutex back while it sleeps, which removeNow needs to take relays off the
    // list. The emptiness test runs with the mutex held again.
    if (!m_relaysChanged.wait_until(lock, start + scaledMilliseconds(KILL_PAUSE_MS), [this] { return m_relays.empty(); }))
        VELTORA_LOG_ERROR(log, "StreamingThread::kill - " << m_relays.size()
                                                         << " relay(s) still stopping, dropped with the loop");
    else
        VELTORA_LOG_INFO(log, "StreamingThread::kill - every relay removed after "
                                  << std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count()
                                  << " ms");
}

// Sends a ping through the event queue, so it is answered after the events queued ahead of it: a
// true shows that the loop really works through its queue. No loop and no answer in time both give
// false, the latter with a log line.
bool StreamingManagerForTS::isAlive(uint32_t seconds)
{
    const std::shared_ptr<Logger>& log = StreamingControl::logger;
    VELTORA_LOG_DEBUG(log, "StreamingManagerForTS::isAlive - ENTER");
    bool alive = false;
    try {
        alive = postAndWait(createObject<PingEvent>(), seconds);
    } catch (const TimeOutException&) {
        VELTORA_LOG_ERROR(log, "StreamingManagerForTS::isAlive - TIMEOUT!");
    }
    VELTORA_LOG_DEBUG(log, "StreamingManagerForTS::isAlive - DONE = " << (alive ? 1 : 0));
    return alive;
}

// ---------------------------------------------------------------- commands

// The log lines of one command: "<start><success>", "<start><failure>" and
// "<start><time-out><message>"; success at INFO or DEBUG, the rest at ERROR.
struct StreamingManagerForTS::CommandLog {
    // Common beginning of the three possible lines. startRelay("cam1") has "SESSION[cam1" here and
    // "] START RELAY - DONE!" as success, which gives "SESSION[cam1] START RELAY - DONE!".
    std::string start;
    const char* success;
    const char* failure;
    // Followed by the text of the TimeOutException.
    const char* timeout;
    bool successAtInfo;
};

// Second half of a host command, after it was queued: waits for the answer, logs it and sets the
// call error, which is emptied on success so that no older reason remains. It must not be called
// on the streaming thread, which has to give the answer.
bool StreamingManagerForTS::awaitCommand(const std::shared_ptr<RTPCommand>& command, const char* name,
                                         const CommandLog& lines)
{
    const std::shared_ptr<Logger>& log = StreamingControl::logger;
    bool result;
    try {
        // Giving up does not take the command back. It stays queued and the loop may still carry
        // it out, so after a time-out the host cannot conclude that nothing was changed.
        result = command->waitDone(COMMAND_WAIT_SECONDS);
    } catch (const TimeOutException& e) {
        VELTORA_LOG_ERROR(log, lines.start << lines.timeout << e.what());
        setCallError(std::string("Failed ") + name + ", no answer from the streaming manager within " +
                     std::to_string(COMMAND_WAIT_SECONDS) + " s");
        return false;
    }
    // A reason set by refuse() in handleEvent comes first; the general text is for answers that
    // carry none.
    if (!result) {
        VELTORA_LOG_ERROR(log, lines.start << lines.failure);
        // Refused without a reason: the handling threw, or the loop ended
        // before it got to the command.
        setCallError(!command->error().empty()
                         ? command->error()
                         : std::string("Failed ") + name + ", the streaming thread did not carry it out (see its log)");
    } else {
        if (lines.successAtInfo)
            VELTORA_LOG_INFO(log, lines.start << lines.success);
        else
            VELTORA_LOG_DEBUG(log, lines.start << lines.success);
        setCallError("");
    }
    return result;
}

// Builds the relay on the calling thread but leaves its entry into m_relays to the streaming
// thread, where the name is checked for duplicates. The new relay does not connect yet; startRelay
// does that.
bool StreamingManagerForTS::addRelay(const std::string& link, const std::string& name)
{
    std::shared_ptr<RTPEventAddRelay> command;
    {
        std::lock_guard<std::mutex> lock(m_eventMutex);
        // Without a loop there is no environment to build the relay on.
        if (m_looping.load()) {
            // The relay is given a shared pointer to the manager as completion and listener. When
            // the manager is not reachable through m_self, no relay is built.
            auto self = std::dynamic_pointer_cast<StreamingManagerForTS>(m_self.lock());
            // The id is used up even if the relay is refused later, so the ids of the listed
            // relays may have gaps.
            const uint32_t id = nextRelayId++;
            std::shared_ptr<RTPRelay> relay;
            // A missing factory or a null result is not handled here: the command is queued with a
            // null relay and handleEvent refuses it with "relay could not be built", so the host
            // gets its answer the usual way.
            if (m_relayFactory && self)
                relay = m_relayFactory(m_name, id, link, name, m_nicEnum, m_streamingEnv, self);
            if (relay)
                relay->registerListener(self);
            // The command is the relay's only owner until the streaming thread
            // takes it: a refused relay is destroyed there, on its own thread.
            command = createObject<RTPEventAddRelay>(relay);
            // The local `relay` goes out of scope before the lock is released. The loop cannot
            // take the command earlier, so by then this thread holds no reference that could make
            // it the one to destroy the relay.
            queueLocked(command);
        }
    }
    if (!command)
        return refuseWithoutLoop("AddRelay");
    return awaitCommand(command, "AddRelay",
                        {"SESSION[" + name + "] ADD RELAY LINK: " + link, "", " - FAILED", " - FAILED: ", true});
}

bool StreamingManagerForTS::addRelayDestinationIP(const std::string& name, const std::string& ip, uint32_t port)
{
    // The session name goes into both the command and the target: the command's copy is the one
    // handleEvent uses to find the relay.
    const auto command = createObject<RTPEventAddDestIP>(name, createObject<StreamTarget>(name, ip, port));
    if (!post(command))
        return refuseWithoutLoop("AddDestinationIP");
    return awaitCommand(command, "AddDestinationIP",
                        {"SESSION[" + name + "] ADD DEST IP: " + ip, "", ", FAILED!", ", FAILED EX: ", true});
}

// Success is logged at DEBUG, unlike the other commands that name a relay.
bool StreamingManagerForTS::setRelayMuxMode(const std::string& name, uint32_t mode, uint32_t rate)
{
    const auto command = createObject<RTPEventSetMuxMode>(name, mode, rate);
    if (!post(command))
        return refuseWithoutLoop("SetMuxMode");
    return awaitCommand(command, "SetMuxMode",
                        {"StreamingThread::setRelayMuxMode -> SESSION[" + name, "]", "] - FAILED", "] - FAILED: ", false});
}

// Defines a host command whose sole argument is the relay name: post, then either the refusal or
// awaitCommand. `commandName` appears in the error texts for the host, `words` in the log lines,
// where the closing bracket after the name belongs to the ending.
#define TS_RELAY_COMMAND(method, Command, commandName, words)                                                         \
    bool StreamingManagerForTS::method(const std::string& name)                                                       \
    {                                                                                                                 \
        const std::shared_ptr<RTPCommand> command = createObject<Command>(name);                                      \
        if (!post(command))                                                                                           \
            return refuseWithoutLoop(commandName);                                                                    \
        return awaitCommand(command, commandName,                                                                   \
                            {"SESSION[" + name, "] " words " - DONE!", "] " words " FAILED!",                         \
                             "] " words " EXCEPTION: ", true});                                                       \
    }

// True from stopRelay or removeRelay means that the work was begun or queued. The teardown ends
// later, in handleTeardownCompletion.
TS_RELAY_COMMAND(startRelay, RTPEventStartRelay, "StartRelay", "START RELAY")
TS_RELAY_COMMAND(stopRelay, RTPEventStopRelay, "StopRelay", "STOP RELAY")
TS_RELAY_COMMAND(removeRelay, RTPEventRemoveRelay, "RemoveRelay", "REMOVE RELAY")

#undef TS_RELAY_COMMAND

#define TS_SERVER_COMMAND(method, Command, commandName, what)                                                         \
    bool StreamingManagerForTS::method()                                                                              \
    {                                                                                                                 \
        const std::shared_ptr<RTPCommand> command = createObject<Command>();                                          \
        if (!post(command))                                                                                           \
            return refuseWithoutLoop(commandName);                                                                    \
        return awaitCommand(command, commandName,                                                                   \
                            {"StreamingThread::" what, " - SUCCEEDED", " - FAILED", " - FAILED: ", false});           \
    }

TS_SERVER_COMMAND(startServer, RTPEventStartServer, "StartServer", "startServer")
TS_SERVER_COMMAND(stopServer, RTPEventStopServer, "StopServer", "stopServer")
TS_SERVER_COMMAND(stopAllRelays, RTPEventStopAllRelays, "StopAllRelays", "stopAllRelays")

#undef TS_SERVER_COMMAND

uint32_t StreamingManagerForTS::getRelayMuxMode(const char* name)
{
    // Reads the list on the caller's thread instead of going through the queue, so it needs no
    // running loop and has no time-out, but it waits while a handler holds m_mutex. An unknown or
    // null name gives 0xFFFFFFFF.
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto relay = findRelay(name ? name : "");
    return relay ? relay->getMuxMode() : 0xFFFFFFFF;
}

// ---------------------------------------------------------------- no output statistics in TS mode

int StreamingManagerForTS::getPacketLostVideoOut(const char*) { return 0; }
// These getters answer with fixed values for any name, known or not, so a 0 here is not a
// measurement.
int StreamingManagerForTS::getBitRateAvgVideoOut(const char*) { return 0; }
int StreamingManagerForTS::getPacketLostAudioOut(const char*) { return 0; }
int StreamingManagerForTS::getBitRateAvgAudioOut(const char*) { return 0; }
int StreamingManagerForTS::getNumberOfClients(const char*) { return 0; }
// The caller's vector is left as it was, not cleared; the same holds for getClientIPs.
void StreamingManagerForTS::getClientIds(const char*, std::vector<int>&) {}
void StreamingManagerForTS::getClientIPs(const char*, std::vector<std::string>&) {}
// Null for every index, so callers have to test the result before using it as a string.
const char* StreamingManagerForTS::getClientIP(const char*, uint32_t) { return nullptr; }
int StreamingManagerForTS::getClientPacketLost(const char*, uint32_t) { return 0; }
int StreamingManagerForTS::getClientBitRateAvg(const char*, uint32_t) { return 0; }
int StreamingManagerForTS::getClientBitRateMin(const char*, uint32_t) { return 0; }
int StreamingManagerForTS::getClientBitRateMax(const char*, uint32_t) { return 0; }
double StreamingManagerForTS::getClientClockDrift(const char*, uint32_t) { return 0.0; }
double StreamingManagerForTS::getClientClockCorrection(const char*, uint32_t) { return 0.0; }

// ---------------------------------------------------------------- the streaming thread

void StreamingManagerForTS::scheduleNextWakeUp()
{
    // A delayed task of live555 fires once, so each run has to schedule the next. The token is
    // kept for endLoop, which takes the pending task back before the environment goes.
    m_wakeUpTask = m_streamingEnv->scheduler()->scheduleDelayedTask(StreamingEnv::scaledDelay(WAKE_UP_US),
                                                                    wakeUpScheduler, this);
}

// Runs on the streaming thread from the event loop. The token is cleared first because the task it
// stood for has just fired and must not be unscheduled any more.
void StreamingManagerForTS::wakeUpScheduler(void* clientData)
{
    auto* self = static_cast<StreamingManagerForTS*>(clientData);
    self->m_wakeUpTask = nullptr;
    // The loop's own reference is the last one: the host let go without
    // kill. The loop ends and takes the manager with it.
    if (self->m_self.use_count() <= 1) {
        // Two flags are needed: m_watchVariable makes doEventLoop return, m_abandoned then ends
        // the outer loop in threadDoWork. No further task is scheduled.
        self->m_abandoned = true;
        self->m_watchVariable = 1;
        return;
    }
    self->scheduleNextWakeUp();
}

// Body of the streaming thread. It alternates between the live555 loop, which returns when
// m_watchVariable is set, and a drain of the event queue, until a bye arrives, the host has let go
// of the manager or the worker has another message. Then endLoop takes everything down on this
// same thread.
void StreamingManagerForTS::threadDoWork(std::shared_ptr<ThreadMessage> message)
{
    const std::shared_ptr<Logger>& log = StreamingControl::logger;
    if (!m_streamingEnv || !m_streamingEnv->env() || !m_streamingEnv->scheduler()) {
        // Signalled before the throw too, so whoever waits for the start is not left waiting.
        message->signalDone();
        throw Exception("StreamingThread: no streaming environment, init first");
    }
    // The manager lives at least as long as its loop: a relay that reports
    // to it from the loop never outlives it, whenever the host lets go.
    const std::shared_ptr<ObjectBase> keepAlive = m_self.lock();
    VELTORA_LOG_INFO(log, "\n------------------------------\nStreamingThread -- STARTING --\n------------------------------\n");
    setRealtimePriority();
    scheduleNextWakeUp();
    m_abandoned = false;
    {
        // From here on post accepts commands. The start message is signalled after this, not
        // before, or a command sent right after the start could still be refused.
        std::lock_guard<std::mutex> lock(m_eventMutex);
        m_looping = true;
        m_watchVariable = 0;
    }
    message->signalDone();

    std::shared_ptr<RTPCommand> byeCommand;
    bool bye = false;
    while (!bye && !m_abandoned && !hasMessage()) {
        // An exception from a relay callback ends this run of the event loop but not the thread:
        // the outer loop enters it again after the drain.
        const bool clean = guarded("StreamingThread", [&] { m_streamingEnv->scheduler()->doEventLoop(&m_watchVariable); });
        // Ids start at 0, so 0 names a relay and -1 means none. If an operation of relay 3 threw,
        // an EventError with code 3 is queued, the drain below handles it and handleEvent stops
        // that relay. The reset to -1 keeps a later exception from being blamed on relay 3 again.
        if (!clean && GLOBAL_ERROR_LAST_RTP_RELAY_ID >= 0) {
            std::lock_guard<std::mutex> lock(m_eventMutex);
            queueLocked(createObject<EventError>("EXCEPTION WAS THROWN FROM ONE RELAY OPERATION",
                                                 static_cast<uint32_t>(GLOBAL_ERROR_LAST_RTP_RELAY_ID)));
            GLOBAL_ERROR_LAST_RTP_RELAY_ID = -1;
        }
        // Before the drain, so that an event posted during it makes the next
        // loop run return at once.
        m_watchVariable = 0;
        for (;;) {
            std::shared_ptr<Event> event;
            {
                std::lock_guard<std::mutex> lock(m_eventMutex);
                if (m_eventQueue.empty())
                    break;
                // Taken out under the lock but handled after it is released, so other threads, and
                // the handlers themselves, can post while an event is being worked on.
                event = m_eventQueue.front();
                m_eventQueue.pop_front();
            }
            // Events queued ahead of the bye have been handled by now. Those behind it stay in the
            // queue, and endLoop answers their commands with false.
            if (event->isBye()) {
                VELTORA_LOG_INFO(log, "StreamingThread - BYE EVENT RECEIVED");
                byeCommand = std::dynamic_pointer_cast<RTPCommand>(event);
                bye = true;
                break;
            }
            bool result = false;
            // A handler that throws counts as failed. Its command usually carries no reason then,
            // and awaitCommand fills in the general text.
            if (!guarded("handleEvent", [&] { result = handleEvent(event); }))
                result = false;
            // Other events, such as statistics and errors, have no caller waiting for them.
            if (auto command = std::dynamic_pointer_cast<RTPCommand>(event))
                command->signalDone(result);
        }
    }
    if (m_abandoned)
        VELTORA_LOG_WARN(log, "StreamingThread - the host let go of the manager without kill: dropping its "
                                  << m_relays.size() << " relay(s) and ending");
    endLoop();
    VELTORA_LOG_INFO(log, "\n------------------------------\nStreamingThread -- LEAVING --\n------------------------------\n");
    // The last step: kill returns once it is answered and this thread has
    // left threadDoWork.
    if (byeCommand)
        byeCommand->signalDone(true);
}

// Takes the manager down on the streaming thread, in a fixed order: refuse new commands, answer
// those left, drop the relays, cancel the wake-up task and close the environment last, since
// relays and task depend on it.
void StreamingManagerForTS::endLoop()
{
    std::deque<std::shared_ptr<Event>> left;
    {
        std::lock_guard<std::mutex> lock(m_eventMutex);
        m_looping = false; // commands are refused from here on
        left.swap(m_eventQueue);
    }
    // Answered outside the lock. Without this the callers would sit out their whole wait although
    // nobody can handle their commands any more.
    for (const auto& event : left)
        if (auto command = std::dynamic_pointer_cast<RTPCommand>(event))
            command->signalDone(false);
    left.clear(); // a relay of an add still queued ends here, on its thread

    // Whatever no removal ended goes now, on the thread that runs it.
    m_connectWaitList.clear();
    // The transaction lists own relays too. They are emptied before m_relays so that its entries
    // are not kept alive by them when they are dropped below.
    m_connectList.clear();
    m_playList.clear();
    m_stopDelayList.clear();
    m_stopList.clear();
    m_removeList.clear();
    m_stoppedByHost.clear();
    std::list<std::shared_ptr<RTPRelay>> relays;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        relays.swap(m_relays);
    }
    relays.clear(); // outside m_mutex: a relay's end may report to the manager
    m_relaysChanged.notify_all();

    // Null when the last wake-up found the manager abandoned, as that run scheduled no new one.
    if (m_wakeUpTask) {
        m_streamingEnv->scheduler()->unscheduleDelayedTask(m_wakeUpTask);
        m_wakeUpTask = nullptr;
    }
    // Swapped out under m_eventMutex because queueLocked uses the environment to wake the loop. An
    // event received later finds none and is queued without a wake-up.
    std::shared_ptr<StreamingEnv> env;
    {
        std::lock_guard<std::mutex> lock(m_eventMutex);
        env.swap(m_streamingEnv);
    }
    env.reset(); // the environment's last owner: closed on its loop's thread
}

namespace {

// Holds m_mutex for handleEvent and marks it held, so that the relay
// operations reached from there do not take it again.
class RelayListLock {
public:
    // The mutex is taken first, then the flag is set. std::mutex cannot be locked twice by one
    // thread, so removeNow looks at the flag before it locks.
    RelayListLock(std::mutex& mutex, bool& held) : m_lock(mutex), m_held(held) { m_held = true; }
    // The body runs before m_lock is destroyed, so the flag is cleared while the mutex is still
    // held.
    ~RelayListLock() { m_held = false; }

private:
    std::lock_guard<std::mutex> m_lock;
    bool& m_held;
};

} // namespace

// Gives the reason both to the manager and to the waiting caller. It has to happen before the
// command is signalled, as awaitCommand reads the reason right after it wakes.
void StreamingManagerForTS::refuse(const std::shared_ptr<Event>& event, const std::string& reason)
{
    setLastError(reason);
    if (auto command = std::dynamic_pointer_cast<RTPCommand>(event))
        command->setError(reason);
}

// Carries out one event on the streaming thread. True means accepted: stops, connects and removals
// go on after the answer and report through the completion handlers. The branches that touch
// m_relays hold m_mutex for their whole length, including the relay operations they start.
bool StreamingManagerForTS::handleEvent(std::shared_ptr<Event> event)
{
    const std::shared_ptr<Logger>& log = StreamingControl::logger;

    if (auto add = std::dynamic_pointer_cast<RTPEventAddRelay>(event)) {
        // Taken from the command: a refused relay ends here, on this thread.
        std::shared_ptr<RTPRelay> relay = std::move(add->m_relay);
        // Declared after `relay`, so it is released before it: a refused relay is destroyed
        // without m_mutex held, and may report to the manager as it ends.
        RelayListLock lock(m_mutex, m_relayListLocked);
        if (!relay) {
            refuse(event, "Failed AddRelay, relay could not be built");
            return false;
        }
        // The transaction lists, m_stoppedByHost and the removals all find a relay by its name, so
        // two relays of one name must not be listed.
        if (isSessionPresent(relay->m_name)) {
            VELTORA_LOG_ERROR(log, "SESSION[" << relay->m_name << "] Failed adding session, name is already used!");
            refuse(event, "Failed AddRelay, session name is already used");
            return false;
        }
        m_relays.push_back(relay);
        return true;
    }
    if (auto dest = std::dynamic_pointer_cast<RTPEventAddDestIP>(event)) {
        RelayListLock lock(m_mutex, m_relayListLocked);
        const auto relay = findRelay(dest->m_relayName);
        if (!relay) {
            refuse(event, "Failed AddDestinationIP, session not found");
            return false;
        }
        relay->addDestinationTarget(dest->m_target);
        return true;
    }
    if (auto mux = std::dynamic_pointer_cast<RTPEventSetMuxMode>(event)) {
        RelayListLock lock(m_mutex, m_relayListLocked);
        const auto relay = findRelay(mux->m_relayName);
        if (!relay) {
            refuse(event, "Failed SetMuxMode, session not found");
            return false;
        }
        relay->setMuxMode(mux->m_muxMode, mux->m_muxRate);
        return true;
    }
    if (auto start = std::dynamic_pointer_cast<RTPEventStartRelay>(event)) {
        RelayListLock lock(m_mutex, m_relayListLocked);
        const auto relay = findRelay(start->m_relayName);
        if (!relay) {
            refuse(event, "Failed StartRelay, session not found");
            return false;
        }
        // Only an idle relay may be started. One that is connecting, playing or being canceled has
        // to get back to idle first.
        if (relay->getState() != RELAY_STATE_IDLE) {
            VELTORA_LOG_ERROR(log, "SESSION[" << relay->m_name << "] Cannot start RTP relay for " << relay->m_link
                                              << ", wrong state!");
            refuse(event, "Failed StartRelay, wrong relay state");
            return false;
        }
        // The host wants the relay up again, so retries are allowed from now on. If a teardown is
        // still under way, it will end in a retry cue instead of a reset.
        m_stoppedByHost.erase(relay->m_name);
        return doConnect(relay);
    }
    if (auto stop = std::dynamic_pointer_cast<RTPEventStopRelay>(event)) {
        RelayListLock lock(m_mutex, m_relayListLocked);
        const auto relay = findRelay(stop->m_relayName);
        if (!relay) {
            refuse(event, "Failed StopRelay, session not found");
            return false;
        }
        // Marked before doStop, so that a teardown reported from within the stop already finds the
        // name and does not cue a retry.
        m_stoppedByHost.insert(relay->m_name);
        doStop(relay);
        return true;
    }
    if (auto remove = std::dynamic_pointer_cast<RTPEventRemoveRelay>(event)) {
        RelayListLock lock(m_mutex, m_relayListLocked);
        const auto relay = findRelay(remove->m_relayName);
        if (!relay) {
            refuse(event, "Failed RemoveRelay, session not found");
            return false;
        }
        doRemove(relay);
        return true;
    }
    if (std::dynamic_pointer_cast<RTPEventStartServer>(event) || std::dynamic_pointer_cast<RTPEventStopServer>(event))
        return true; // StreamingEnv makes its server on its own.
    if (std::dynamic_pointer_cast<RTPEventStopAllRelays>(event)) {
        RelayListLock lock(m_mutex, m_relayListLocked);
        VELTORA_LOG_INFO(log, "Stopping all RTP relays...");
        const auto relays = m_relays;
        for (const auto& relay : relays) {
            m_stoppedByHost.insert(relay->m_name);
            doStop(relay);
        }
        return true;
    }
    if (std::dynamic_pointer_cast<RTPEventRemoveAllRelays>(event)) {
        RelayListLock lock(m_mutex, m_relayListLocked);
        VELTORA_LOG_INFO(log, "Remove all RTP relays...");
        // Works on a copy because doRemove can erase from m_relays at once. With A connecting and
        // B waiting, A is canceled and removed after its teardown, while B leaves the list during
        // this loop.
        const auto relays = m_relays;
        for (const auto& relay : relays)
            doRemove(relay);
        return true;
    }
    if (auto stats = std::dynamic_pointer_cast<RTPEventSrcStats>(event)) {
        VELTORA_LOG_DEBUG(log, "SESSION[" << stats->m_sessionName << "] STATS SOURCE(" << stats->m_sourceIndex
                                          << ") CODEC(" << stats->m_codecName
                                          << ") : lost = " << (stats->m_packetsExpected - stats->m_packetsReceived)
                                          << ", kbits min = " << stats->m_kbpsMin << ", kbits max = " << stats->m_kbpsMax);
        RelayListLock lock(m_mutex, m_relayListLocked);
        // Found by id, not by name. Statistics of a relay that is no longer listed match nothing
        // and are dropped, which still counts as handled.
        for (const auto& relay : m_relays)
            if (relay->m_relayId == stats->m_relayId) {
                relay->updateStats(event);
                break;
            }
        return true;
    }
    if (auto error = std::dynamic_pointer_cast<EventError>(event)) {
        VELTORA_LOG_ERROR(log, "StreamingManager::threadDoWork -> ERROR : " << error->m_message << ", ID: "
                                                                            << error->m_code);
        RelayListLock lock(m_mutex, m_relayListLocked);
        for (const auto& relay : m_relays)
            if (relay->m_relayId == error->m_code) {
                VELTORA_LOG_ERROR(log, "SESSION[" << relay->m_name << "] EVENT ERROR, STOPPING RELAY " << error->m_code);
                // The name is not put into m_stoppedByHost, so the relay is cued for a retry after
                // its teardown. The loop is left right after the stop, so a change to m_relays
                // made by it does no harm to the iteration.
                doStop(relay);
                break;
            }
        return true;
    }
    if (std::dynamic_pointer_cast<PingEvent>(event)) {
        VELTORA_LOG_DEBUG(log, "StreamingManagerForTS::threadDoWork -> PING!");
        return true;
    }
    VELTORA_LOG_ERROR(log, "StreamingManager::threadDoWork -> Unknown event type: " << event->getDescription());
    return false;
}

// ---------------------------------------------------------------- relay transactions

bool StreamingManagerForTS::doConnect(std::shared_ptr<RTPRelay> relay)
{
    // Starts the connect or queues it. Connects run one at a time: with A, B and C started in a
    // row, A connects while B and C wait, and B begins when A plays. It returns true on every
    // path, also when the relay is busy or being removed.
    const std::shared_ptr<Logger>& log = StreamingControl::logger;
    const std::string& name = relay->m_name;
    const std::string prefix = "StreamingManagerForTS::doConnect -> ";
    VELTORA_LOG_INFO(log, "SESSION[" << name << "] CONNECT RELAY");
    if (inList(m_removeList, name)) {
        VELTORA_LOG_WARN(log, prefix << "REMOVE FOR " << name << ", ALREADY IN PROGRESS, CANNOT CONNECT");
        return true;
    }
    // Places where the relay may already be, with the words for the log. The first match ends the
    // call, which keeps a relay from being entered twice.
    const struct {
        const std::list<std::shared_ptr<RTPRelay>>& list;
        const char* before;
        const char* after;
    } busy[] = {
        {m_connectWaitList, "CONNECT FOR ", " IS ALREADY IN WAIT"},
        {m_connectList, "CONNECT FOR ", " IS ALREADY IN PROGRESS"},
        {m_playList, "CONNECT FOR ", " IS ALREADY IN PLAY"},
        {m_stopDelayList, "STOP FOR ", " IS ALREADY IN WAIT, RETRY WILL BE AUTOMATIC"},
        {m_stopList, "STOP FOR ", " IS ALREADY IN PROGRESS, RETRY WILL BE AUTOMATIC"},
    };
    for (const auto& b : busy)
        if (inList(b.list, name)) {
            VELTORA_LOG_INFO(log, prefix << b.before << name << b.after);
            return true;
        }
    if (m_connectList.empty()) {
        // Listed before connect() is called, so that a completion reported from inside that call
        // finds the relay.
        m_connectList.push_back(relay);
        VELTORA_LOG_INFO(log, prefix << "START NOW FOR " << name << ", SIZE = " << m_connectList.size());
        relay->connect();
    } else {
        m_connectWaitList.push_back(relay);
        VELTORA_LOG_INFO(log, prefix << "WAIT QUEUE FOR " << name << ", SIZE = " << m_connectWaitList.size());
    }
    return true;
}

// Starts the stop when no other is running, otherwise queues it for handleTeardownCompletion. The
// caller has to make sure that the relay is in neither stop list yet.
void StreamingManagerForTS::stopOrQueue(const std::shared_ptr<RTPRelay>& relay, const char* prefix)
{
    const std::shared_ptr<Logger>& log = StreamingControl::logger;
    if (m_stopList.empty()) {
        m_stopList.push_back(relay);
        VELTORA_LOG_INFO(log, prefix << "STOP NOW FOR " << relay->m_name << ", SIZE = " << m_stopList.size());
        relay->stop();
    } else {
        m_stopDelayList.push_back(relay);
        VELTORA_LOG_INFO(log, prefix << "STOP DELAY QUEUE FOR " << relay->m_name << ", SIZE = " << m_stopDelayList.size());
    }
}

// Shared by doStop and doRemove. A connecting relay is canceled and stopped later, one already
// stopping is left alone, and any other is stopped, even if it was idle: doRemove depends on the
// teardown completion that follows.
void StreamingManagerForTS::stopUnlessBusy(const std::shared_ptr<RTPRelay>& relay, const char* prefix)
{
    const std::shared_ptr<Logger>& log = StreamingControl::logger;
    const std::string& name = relay->m_name;
    if (inList(m_connectList, name)) {
        VELTORA_LOG_INFO(log, prefix << "CONNECT FOR " << name << " IS ALREADY IN PROGRESS, FORCING CANCEL STATE ON RELAY");
        // The relay stays in m_connectList until handlePlayCompletion takes it out, so no other
        // connect begins in the meantime.
        relay->cancel(); // its failed completion stops it
        return;
    }
    if (inList(m_playList, name)) {
        VELTORA_LOG_INFO(log, prefix << "SESSION IN PLAY: " << name << ", STARTING STOP PROCESS");
        eraseFrom(m_playList, name);
    }
    if (inList(m_stopDelayList, name)) {
        VELTORA_LOG_INFO(log, prefix << "STOP FOR " << name << " IS ALREADY IN WAIT, RETRY WILL BE AUTOMATIC");
        return;
    }
    if (inList(m_stopList, name)) {
        VELTORA_LOG_INFO(log, prefix << "STOP FOR " << name << " IS ALREADY IN PROGRESS, RETRY WILL BE AUTOMATIC");
        return;
    }
    stopOrQueue(relay, prefix);
}

// Stops a relay in whatever phase it is. It does not decide about retries: the caller does, by
// marking the name in m_stoppedByHost or not.
void StreamingManagerForTS::doStop(std::shared_ptr<RTPRelay> relay)
{
    const std::shared_ptr<Logger>& log = StreamingControl::logger;
    const std::string name = relay->m_name;
    const char* prefix = "StreamingManagerForTS::doStop -> ";
    VELTORA_LOG_INFO(log, "SESSION[" << name << "] STOPPING RELAY");
    if (inList(m_removeList, name)) {
        VELTORA_LOG_WARN(log, prefix << "REMOVE FOR " << name << ", ALREADY IN PROGRESS, CANNOT STOP");
        return;
    }
    // Its connect has not begun, so there is nothing to tear down and leaving the queue is enough.
    if (inList(m_connectWaitList, name)) {
        eraseFrom(m_connectWaitList, name);
        VELTORA_LOG_INFO(log, prefix << "REMOVED FROM WAIT CONNECT LIST " << name);
        return;
    }
    stopUnlessBusy(relay, prefix);
}

// Removes a relay for good. Unless it was just waiting to connect, it stays in m_relays until its
// teardown is reported, and m_removeList remembers that it has to go then.
void StreamingManagerForTS::doRemove(std::shared_ptr<RTPRelay> relay)
{
    const std::shared_ptr<Logger>& log = StreamingControl::logger;
    const std::string name = relay->m_name;
    const char* prefix = "StreamingManagerForTS::doRemove -> ";
    VELTORA_LOG_INFO(log, "SESSION[" << name << "] REMOVE RELAY");
    if (inList(m_removeList, name)) {
        VELTORA_LOG_INFO(log, prefix << "REMOVE FOR " << name << ", ALREADY IN PROGRESS");
        return;
    }
    if (inList(m_connectWaitList, name)) {
        eraseFrom(m_connectWaitList, name);
        VELTORA_LOG_INFO(log, prefix << "REMOVED FROM WAIT CONNECT LIST " << name);
        removeNow(relay);
        return;
    }
    // Entered before the stop, so that a teardown reported from within it leads to the removal and
    // not to a retry. From here on doConnect and doStop leave the relay alone.
    m_removeList.push_back(relay);
    VELTORA_LOG_INFO(log, prefix << "REMOVE DELAY QUEUE FOR " << name << ", SIZE = " << m_removeList.size());
    stopUnlessBusy(relay, prefix);
}

void StreamingManagerForTS::removeNow(std::shared_ptr<RTPRelay> relay)
{
    // Deferred because there are two ways in: from handleEvent, where RelayListLock holds m_mutex
    // already, and from a completion in the event loop, where nobody does.
    std::unique_lock<std::mutex> lock(m_mutex, std::defer_lock);
    if (!m_relayListLocked)
        lock.lock(); // reached from a live555 callback: other threads read the list
    for (auto it = m_relays.begin(); it != m_relays.end(); ++it)
        if ((*it)->m_name == relay->m_name) {
            VELTORA_LOG_INFO(StreamingControl::logger, "SESSION[" << relay->m_name << "] Removing RTP relay for "
                                                                  << relay->m_link);
            m_relays.erase(it);
            break;
        }
    // A relay added later under the same name must not inherit the stop mark, or its retries would
    // be dropped.
    m_stoppedByHost.erase(relay->m_name);
    m_relaysChanged.notify_all();
}

// Reports the end of a connect attempt, or of play for a relay already on its way down. It changes
// the transaction lists without a lock, so it has to run on the streaming thread.
void StreamingManagerForTS::handlePlayCompletion(const std::string& name, bool ok)
{
    const std::shared_ptr<Logger>& log = StreamingControl::logger;
    const char* prefix = "StreamingManagerForTS::handlePlayCompletion -> ";
    if (const auto relay = inList(m_connectList, name)) {
        // Tested before `ok`: a relay canceled during its connect is stopped even if the connect
        // succeeded.
        if (relay->getState() == RELAY_STATE_CANCEL) {
            VELTORA_LOG_INFO(log, prefix << "PLAY COMPLETED FOR SESSION " << name << ", CANCELED!");
        } else if (ok) {
            eraseFrom(m_connectList, name);
            m_playList.push_back(relay);
            VELTORA_LOG_INFO(log, prefix << "PLAY COMPLETED FOR SESSION " << name << ", PLAY SIZE = " << m_playList.size());
            // The connect slot is free again, so the first relay in the queue takes it.
            if (m_connectWaitList.empty()) {
                VELTORA_LOG_INFO(log, prefix << "END OF CONNECTION WORK");
            } else {
                const auto next = m_connectWaitList.front();
                m_connectWaitList.pop_front();
                m_connectList.push_back(next);
                VELTORA_LOG_INFO(log, prefix << "CONNECT STARTING FOR SESSION " << next->m_name);
                next->connect();
            }
            return;
        } else {
            VELTORA_LOG_INFO(log, prefix << "PLAY COMPLETED FOR SESSION " << name << ", FAILED!");
        }
        // Reached by canceled and failed connects. The next waiting relay is not started here;
        // handleTeardownCompletion does that once the stops are done.
        eraseFrom(m_connectList, name);
        stopOrQueue(relay, prefix);
        return;
    }
    if (const auto relay = inList(m_stopDelayList, name)) {
        // The relay may overtake others in the queue when no stop is running; otherwise it keeps
        // its place.
        if (m_stopList.empty()) {
            eraseFrom(m_stopDelayList, name);
            m_stopList.push_back(relay);
            VELTORA_LOG_INFO(log, prefix << "STOP NOW FOR " << name << ", SIZE = " << m_stopList.size());
            relay->stop();
        } else {
            VELTORA_LOG_INFO(log, prefix << "STOP FOR " << name << " IS ALREADY IN WAIT, RETRY WILL BE AUTOMATIC");
        }
    } else if (inList(m_stopList, name)) {
        VELTORA_LOG_INFO(log, prefix << "STOP FOR " << name << " IS ALREADY IN PROGRESS");
    } else {
        VELTORA_LOG_ERROR(log, prefix << "SESSION NOT FOUND IN ANY LIST: " << name);
    }
}

// Ends a stop and decides what becomes of the relay, then starts the next work. The result of the
// teardown is not looked at: a failed one frees the slot just the same.
void StreamingManagerForTS::handleTeardownCompletion(const std::string& name, bool /*ok*/)
{
    const std::shared_ptr<Logger>& log = StreamingControl::logger;
    const char* prefix = "StreamingManagerForTS::handleTeardownCompletion -> ";
    VELTORA_LOG_DEBUG(log, prefix << "STARTING FOR " << name);
    const auto relay = inList(m_stopList, name);
    if (relay) {
        eraseFrom(m_stopList, name);
        // A pending removal goes first, before the stop mark and the retry. removeNow deletes that
        // mark too.
        if (const auto removing = inList(m_removeList, name)) {
            removeNow(removing);
            eraseFrom(m_removeList, name);
        } else if (m_stoppedByHost.count(name)) {
            // The host stopped it: it stays down until the host starts it,
            // and a retry cued by an earlier error goes too.
            relay->reset();
            VELTORA_LOG_INFO(log, prefix << "STOPPED BY REQUEST, NO RETRY FOR " << name);
        } else {
            // Neither removed nor stopped by the host, so the stop came from a failed connect or
            // an error, and the relay gets another try.
            relay->cueRetryEvent();
        }
    }
    // Queued stops go ahead of waiting connects. With B in the stop queue and C waiting to
    // connect, A's teardown starts B's stop, and B's teardown starts C, provided no connect is
    // running.
    if (!m_stopDelayList.empty()) {
        const auto next = m_stopDelayList.front();
        m_stopDelayList.pop_front();
        m_stopList.push_back(next);
        VELTORA_LOG_INFO(log, prefix << "STOP NOW FOR " << next->m_name << ", SIZE = " << m_stopList.size());
        next->stop();
    } else {
        VELTORA_LOG_INFO(log, prefix << "END OF STOP WORK");
        // When a connect is running, its own success starts the next one, so the queue is left
        // alone here.
        if (m_connectList.empty() && !m_connectWaitList.empty()) {
            const auto next = m_connectWaitList.front();
            m_connectWaitList.pop_front();
            m_connectList.push_back(next);
            VELTORA_LOG_INFO(log, prefix << "START NOW FOR " << next->m_name << ", SIZE = " << m_connectList.size());
            next->connect();
        } else {
            VELTORA_LOG_INFO(log, prefix << "END OF CONNECTION WORK, WAIT QUEUE = " << m_connectWaitList.size());
        }
    }
    if (!relay)
        VELTORA_LOG_ERROR(log, prefix << "SESSION NOT FOUND IN CONNECT LIST: " << name);
}

// Connects a relay again after a retry cue. It reads m_relays without taking m_mutex, so it
// belongs on the streaming thread, the one that changes the list.
void StreamingManagerForTS::retryConnection(const std::string& name)
{
    std::shared_ptr<RTPRelay> relay;
    for (const auto& candidate : m_relays)
        if (candidate->m_name == name) {
            relay = candidate;
            break;
        }
    // Between the cue and this call the relay may have been removed or stopped by the host; the
    // retry is dropped then.
    if (!relay || m_stoppedByHost.count(name))
        return;
    VELTORA_LOG_INFO(StreamingControl::logger, "StreamingManagerForTS::retryConnection -> CUE CONNECT FOR " << name);
    doConnect(relay);
}

} // namespace Veltora
