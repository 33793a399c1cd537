/*
 * Runs a live555 event loop on a worker thread for one relay, feeding a data queue and a
 * QOSMeasurement per source. init() must come before work(), as it stores the environment and
 * builds both lists; threadDoWork() then arms their tasks and the idle check and stays in the
 * loop. Queues report frames through notifyReadFrame(), and checkReadStatus() compares those
 * counts from check to check. stop() or an idle verdict ends the loop, after which the remaining
 * queues are flushed and say BYE.
 */
#include "RTPReceptionThread.h"

#include "DataQueues/RTPDataQueueAAC.h"
#include "DataQueues/RTPDataQueueAC3.h"
#include "DataQueues/RTPDataQueueH264.h"
#include "DataQueues/RTPDataQueueL16.h"
#include "DataQueues/RTPDataQueueMPA.h"
#include "EventError.h"
#include "Exception.h"
#include "Logger4CXX.h"
#include "TimeScale.h"
#include "createObject.h"

#include <BasicUsageEnvironment.hh>

namespace Veltora {

std::shared_ptr<Logger> RTPReceptionThread::logger = Logger4CXX::create("Veltora.RTPReceptionThread");

namespace {

using QueueMaker = std::shared_ptr<RTPDataQueue> (*)(std::shared_ptr<RTPNotification>, BasicUsageEnvironment*,
                                                     std::shared_ptr<RTPSourceWrap>, const std::string&, uint32_t,
                                                     uint32_t);

template <typename Queue>
std::shared_ptr<RTPDataQueue> makeQueue(std::shared_ptr<RTPNotification> notification, BasicUsageEnvironment* env,
                                        std::shared_ptr<RTPSourceWrap> source, const std::string& session,
                                        uint32_t relayId, uint32_t index)
{
    return createObject<Queue>(std::move(notification), env, std::move(source), session, relayId, index);
}

// The queue of each SDP codec name, compared exactly, in this order.
const struct {
    const char* codec;
    QueueMaker make;
} QUEUES[] = {
    {"H264", makeQueue<RTPDataQueueH264>},
    {"MPA", makeQueue<RTPDataQueueMPA>},
    {"AC3", makeQueue<RTPDataQueueAC3>},
    {"L16", makeQueue<RTPDataQueueL16>},
    {"MPEG4-GENERIC", makeQueue<RTPDataQueueAAC>},
};

} // namespace

RTPReceptionThread::RTPReceptionThread(const char* session, uint32_t relayId, const char* threadName, bool measureOnly)
    : ThreadWorker(logger, threadName), m_session(session != nullptr ? session : ""), m_relayId(relayId),
      m_measureOnly(measureOnly), m_basicUsageEnv(nullptr), m_taskScheduler(nullptr), m_watchVariable(0),
      m_stopRequested(false), m_framesRead(0), m_lastFramesRead(0), m_idleChecks(0), m_checks(0),
      m_checkTask(nullptr)
{
}

RTPReceptionThread::~RTPReceptionThread()
{
    m_qosMeasurements.clear();
    m_dataQueues.clear();
}

std::string RTPReceptionThread::sessionTag() const
{
    return "SESSION[" + m_session + "]";
}

// A null environment is accepted here and makes threadDoWork() throw later. Position i in each
// list filled here is the source's position in `sources`, the index that getDataQueue() and
// notifyReadFrame() take.
void RTPReceptionThread::init(BasicUsageEnvironment* env, const std::vector<std::shared_ptr<RTPSourceWrap>>& sources)
{
    m_basicUsageEnv = env;
    m_taskScheduler = env != nullptr ? &env->taskScheduler() : nullptr;
    WakeableScheduler* wakeable = m_taskScheduler != nullptr ? WakeableScheduler::of(*m_taskScheduler) : nullptr;
    m_loopWake = wakeable != nullptr ? wakeable->loopWake() : nullptr;
    const auto timeBase = std::make_shared<RelayTimeBase>();
    for (size_t i = 0; i < sources.size(); ++i) {
        const std::shared_ptr<RTPSourceWrap>& source = sources[i];
        std::shared_ptr<RTPNotification> self = std::static_pointer_cast<RTPReceptionThread>(m_self.lock());
        if (!source) {
            // An empty entry keeps the later sources at their own index.
            if (!m_measureOnly)
                m_dataQueues.emplace_back();
            m_qosMeasurements.emplace_back();
            continue;
        }
        if (!m_measureOnly) {
            // Stays null for a codec not in QUEUES; the source is then measured but not queued.
            std::shared_ptr<RTPDataQueue> queue;
            for (const auto& entry : QUEUES)
                if (source->m_codecName == entry.codec) {
                    queue = entry.make(self, env, source, m_session, m_relayId, static_cast<uint32_t>(i));
                    break;
                }
            m_dataQueues.push_back(queue);
            if (queue) {
                queue->setRelayTimeBase(timeBase); // audio and video served on one time base
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    if (!m_listeners.empty())
                        queue->setErrorListener(m_listeners.front());
                }
                // Reading from now on, before PLAY: nothing of the stream's
                // start is lost, also inside the RTSP connection.
                queue->armEarlyRead();
            }
        }
        m_qosMeasurements.push_back(createObject<QOSMeasurement>(env, source, m_session, QOS_INTERVAL_US));
    }
    setRealtimePriority();
    logPriority();
}

// Null for an index out of range, a missing source or an unlisted codec, and for every index when
// only measuring or after reset().
std::shared_ptr<RTPDataQueue> RTPReceptionThread::getDataQueue(uint32_t index)
{
    return index < m_dataQueues.size() ? m_dataQueues[index] : nullptr;
}

void RTPReceptionThread::registerListener(std::shared_ptr<EventListener> listener)
{
    EventNotifier::registerListener(std::move(listener));
}

// False as well when there is no queue at all, so a loop that only measures is not put to rest by
// this answer.
bool RTPReceptionThread::nobodyListens()
{
    bool anyQueue = false;
    for (const auto& queue : m_dataQueues) {
        if (!queue)
            continue;
        if (queue->getListenersCount() > 0)
            return false;
        anyQueue = true;
    }
    return anyQueue;
}

// Looks at the count of the last check, not the running one: it turns true only once a check has
// seen a frame, and false again when the run ends.
bool RTPReceptionThread::isStreaming()
{
    return m_lastFramesRead != 0;
}

// The total counts each call, the per-source count only an index threadDoWork() has made room for.
// Frames read before the run starts are forgotten when it zeroes the counts.
void RTPReceptionThread::notifyReadFrame(unsigned sourceIndex)
{
    VELTORA_LOG_DEBUG(logger, sessionTag() << " RTPReceptionThread -> Received frame from src " << sourceIndex);
    ++m_framesRead;
    if (sourceIndex < m_sourceFrames.size())
        ++m_sourceFrames[sourceIndex];
}

// An old stop request is cleared here and not in threadDoWork(), where that could wipe out a
// stop() that came while the run was starting.
void RTPReceptionThread::work()
{
    m_stopRequested = false;
    ThreadWorker::work();
}

void RTPReceptionThread::stop()
{
    // The flag first: a run that is still starting sees it before its loop.
    m_stopRequested = true;
    // Ends a loop already running. threadDoWork() zeroes it just before its loop, so an earlier
    // stop() is seen through m_stopRequested alone.
    m_watchVariable = 1;
    // A loop waiting for its next event would not look at the watch variable until that came.
    if (m_loopWake)
        m_loopWake->wake();
    ThreadWorker::stop();
    waitForWorkCompletion();
}

void RTPReceptionThread::reset()
{
    VELTORA_LOG_DEBUG(logger, sessionTag() << " RTPReceptionThread -> RESET INPUT QUEUES");
    // Called on the thread that drives the environment (the TEARDOWN's
    // answer): a queue released here leaves no task behind that would call
    // it later (one was seen to fire after the release, within the same
    // TEARDOWN's wait).
    for (const auto& queue : m_dataQueues)
        if (queue)
            queue->withdrawTasks();
    m_dataQueues.clear();
}

void RTPReceptionThread::threadDoWork(std::shared_ptr<ThreadMessage> message)
{
    // Signalled before the long run, as a sender waiting on the message would otherwise wait until
    // the loop ends.
    message->signalDone();
    if (m_basicUsageEnv == nullptr || m_taskScheduler == nullptr)
        throw Exception(sessionTag() + " RTPReceptionThread -> work before init: no environment to run");
    VELTORA_LOG_DEBUG(logger, sessionTag() << " RTPReceptionThread -> Entering...");

    m_framesRead = 0;
    m_lastFramesRead = 0;
    m_idleChecks = 0;
    m_checks = 0;
    m_sourceFrames.assign(m_dataQueues.size(), 0);
    m_sourceFramesAtCheck.assign(m_dataQueues.size(), 0);

    std::shared_ptr<EventListener> manager;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_listeners.empty())
            manager = m_listeners.front().lock();
    }
    for (const auto& queue : m_dataQueues) {
        if (!queue)
            continue;
        // Also a manager that registered after init gets the buffer errors.
        if (manager)
            queue->setErrorListener(manager);
        queue->initRTCP();
        queue->scheduleRTP();
        queue->scheduleDataForwarding();
        queue->scheduleStats();
    }
    for (const auto& measurement : m_qosMeasurements) {
        if (!measurement)
            continue;
        copyListeners(measurement);
        measurement->scheduleCheck();
    }
    scheduleCheck();

    // A relay that no one is served from has nothing to hurry for: its loop
    // rests and takes the datagrams that came meanwhile at once.
    WakeableScheduler* wakeable = WakeableScheduler::of(*m_taskScheduler);
    if (wakeable != nullptr)
        wakeable->setRest([this] { return nobodyListens(); });

    // The run before may have left it at 1, which would end this one at once.
    m_watchVariable = 0;
    while (m_watchVariable != 1) {
        if (hasMessage() || m_stopRequested)
            break;
        VELTORA_LOG_DEBUG(logger, sessionTag() << " RTPReceptionThread -> Next loop starting");
        m_taskScheduler->doEventLoop(&m_watchVariable);
    }

    // The condition holds `this` and reads m_dataQueues, so it must not stay in the scheduler past
    // the run.
    if (wakeable != nullptr)
        wakeable->setRest(nullptr);
    VELTORA_LOG_DEBUG(logger, sessionTag() << " RTPReceptionThread -> Sending BYE signal...");
    for (const auto& queue : m_dataQueues) {
        if (!queue)
            continue;
        queue->cancelScheduledTask();
        queue->flushPendingData();
        queue->bye();
    }
    // Their destructors unschedule the pending checks while the scheduler is at hand. Only init()
    // makes new ones, so another work() without it measures nothing.
    m_qosMeasurements.clear();
    m_framesRead = 0;
    m_lastFramesRead = 0;
    m_idleChecks = 0;
    if (m_checkTask != nullptr)
        m_taskScheduler->unscheduleDelayedTask(m_checkTask);
    if (hasMessage())
        VELTORA_LOG_DEBUG(logger, sessionTag() << " RTPReceptionThread -> Leaving for new thread message");
    else
        VELTORA_LOG_DEBUG(logger, sessionTag() << " RTPReceptionThread -> Done! End of work");
}

void RTPReceptionThread::scheduleCheck()
{
    VELTORA_LOG_DEBUG(logger, sessionTag() << " RTPReceptionThread -> Next scheduleCheck in: " << CHECK_INTERVAL_US);
    // One-shot: checkReadStatus() arms the next check, unless it finds the relay idle.
    m_checkTask = m_taskScheduler->scheduleDelayedTask(m_checkTiming.arm(), clientCheckStatusTask, this);
}

void RTPReceptionThread::clientCheckStatusTask(void* clientData)
{
    if (clientData != nullptr)
        static_cast<RTPReceptionThread*>(clientData)->checkReadStatus();
}

// Three cases count as idle: two checks without any frame since the run began, no new frame since
// the last check once some came, or one queued source silent while the total grows. Totals of 0
// and 0 end the run at the second check; 0, 300 and 300 at the third.
void RTPReceptionThread::checkReadStatus()
{
    m_checkTask = nullptr;
    // What the sources sent and waits unread in the relay's sockets is no
    // idleness (see IdleCheckTiming): the loop reads it first.
    int64_t lateMs = -1;
    // A nonzero answer is the delay until the next look. Nothing is counted on this path, so
    // unread input does not use up an idle check.
    if (const int64_t again = m_checkTiming.lookAgainIn(*m_taskScheduler, lateMs)) {
        if (m_checkTiming.muchLate(lateMs))
            VELTORA_LOG_INFO(logger, sessionTag() << " -> checkReadStatus " << lateMs
                                                  << " ms late, input waits unread: judged once it is read");
        else if (lateMs >= 0)
            VELTORA_LOG_DEBUG(logger, sessionTag() << " -> checkReadStatus, input waits unread: judged once it is read");
        m_checkTask = m_taskScheduler->scheduleDelayedTask(again, clientCheckStatusTask, this);
        return;
    }
    VELTORA_LOG_DEBUG(logger, sessionTag() << " -> checkReadStatus, last = " << m_lastFramesRead << ", now = "
                                           << m_framesRead << ", inac = " << m_idleChecks);
    ++m_checks;
    const uint64_t lastFramesRead = m_lastFramesRead;
    m_lastFramesRead = m_framesRead;

    if (m_framesRead == 0) {
        if (++m_idleChecks > 1) {
            declareIdle("Relay " + m_session + " is idle, no data was received from server");
            return;
        }
    } else if (m_framesRead == lastFramesRead) {
        declareIdle("Relay " + m_session + " is idle");
        return;
    } else if (m_checks > 1) {
        // A queued source that went quiet while another still delivers.
        for (size_t i = 0; i < m_sourceFrames.size(); ++i) {
            // Counts of 250 and 80 that become 500 and 80 raise the total from 330 to 580, yet the
            // second source is idle. The first check is left out, as it could compare only with
            // the zeroes of the start.
            if (!m_dataQueues[i] || m_sourceFrames[i] != m_sourceFramesAtCheck[i])
                continue;
            VELTORA_LOG_ERROR(logger, sessionTag() << " -> checkReadStatus, source " << i << " ("
                                                   << m_dataQueues[i]->getListenersCount()
                                                   << " listeners) delivered nothing since the last check");
            declareIdle("Relay " + m_session + " is idle");
            return;
        }
    }
    m_sourceFramesAtCheck = m_sourceFrames;
    scheduleCheck();
}

// Runs inside the event loop, so the loop ends once this task has broadcast the error and
// returned; threadDoWork() then cleans up. Its callers return without arming another check, so a
// run reports idleness once.
void RTPReceptionThread::declareIdle(const std::string& text)
{
    m_watchVariable = 1;
    auto error = createObject<EventError>(text, m_relayId);
    VELTORA_LOG_ERROR(logger, sessionTag() << " -> ERROR checkReadStatus, incoming session is idle");
    broadcast(error);
}

} // namespace Veltora
