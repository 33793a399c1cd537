#include "ThreadWorker.h"

#include "EventError.h"
#include "Exception.h"
#include "GlobalThreadTracker.h"
#include "TimeOutException.h"
#include "TimeScale.h"
#include "createObject.h"
#include "qrdRealtime.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <vector>

namespace Veltora {

namespace {

const uint32_t START_LIMIT_SECONDS = 5;
const uint32_t POST_LIMIT_SECONDS = 30;

ThreadId toThreadId(pthread_t thread)
{
    return static_cast<ThreadId>(thread);
}

const char* policyName(int policy)
{
    switch (policy) {
    case SCHED_OTHER: return "SCHED_OTHER";
    case SCHED_FIFO: return "SCHED_FIFO";
    case SCHED_RR: return "SCHED_RR";
    default: return "???";
    }
}

} // namespace

struct ThreadWorker::Loop {
    std::shared_ptr<ThreadQueue<ThreadMessage>> queue;
    std::shared_ptr<ThreadGate> readyGate;
    std::shared_ptr<ThreadGate> startGate;
    std::shared_ptr<Logger> logger;
    std::string name;
    // m_workMutex: held by the loop around threadDoWork (and the report of
    // its failure), by the destructor while it waits for the EXIT.
    std::timed_mutex workMutex;
    std::atomic<bool> working{false};
    // Set once the worker object is gone or given up; from then on the loop
    // touches nothing but this record. Written under workMutex except when
    // the destructor could not get it, or runs on the worker thread itself.
    std::atomic<bool> ownerGone{false};
};

ThreadWorker::ThreadWorker(std::shared_ptr<Logger> logger, const char* name)
    : m_logger(std::move(logger)), m_name(name != nullptr ? name : "")
{
    VELTORA_ASSERT(m_logger != nullptr);
    m_queue = createObject<ThreadQueue<ThreadMessage>>();
    m_readyGate = createObject<ThreadGate>();
    m_startGate = createObject<ThreadGate>();
    m_loop = std::make_shared<Loop>();
    m_loop->queue = m_queue;
    m_loop->readyGate = m_readyGate;
    m_loop->startGate = m_startGate;
    m_loop->logger = m_logger;
    m_loop->name = m_name;

    VELTORA_LOG_DEBUG(m_logger, "ThreadWorker - " << m_name << ", create thread");
    m_thread = std::make_shared<std::thread>(&ThreadWorker::threadEntryPoint, m_loop, this);
    m_startGate->unlock();
    VELTORA_LOG_DEBUG(m_logger, "ThreadWorker - " << m_name << ", waiting for creation...");
    try {
        m_readyGate->enter(START_LIMIT_SECONDS);
    } catch (const TimeOutException&) {
        abandonThread();
        throw;
    }
    VELTORA_LOG_DEBUG(m_logger, "ThreadWorker - " << m_name << ", created");
}

ThreadWorker::~ThreadWorker()
{
    VELTORA_LOG_DEBUG(m_logger, "THREAD WORKER - SENDING EXIT MESSAGE...");
    if (onOwnThread()) {
        // This thread cannot wait for itself, and may hold m_workMutex.
        m_loop->ownerGone = true;
        m_thread->detach();
        return;
    }

    std::shared_ptr<ThreadMessage> exitMessage = createObject<ThreadMessage>(ThreadMessage::EXIT);
    bool left = false;
    try {
        m_queue->push(exitMessage);
        std::unique_lock<std::timed_mutex> work(m_loop->workMutex, std::defer_lock);
        if (work.try_lock_for(std::chrono::seconds(POST_LIMIT_SECONDS))) {
            try {
                exitMessage->waitDone(POST_LIMIT_SECONDS);
                left = true;
            } catch (const TimeOutException&) {
                // A WORK ahead of the EXIT waits for this lock; once released
                // the loop finds the owner gone and leaves.
                m_loop->ownerGone = true;
            }
        } else {
            m_loop->ownerGone = true;
        }
    } catch (...) {
        m_loop->ownerGone = true;
    }

    if (left) {
        m_thread->join();
        VELTORA_LOG_DEBUG(m_logger, "THREAD WORKER - DESTROYED!");
        return;
    }
    VELTORA_LOG_ERROR(m_logger, "THREAD WORKER - " << m_name << ", thread did not leave within " << POST_LIMIT_SECONDS
                                                   << " s; left to end on its own");
    m_thread->detach();
}

void ThreadWorker::abandonThread()
{
    m_loop->ownerGone = true;
    try {
        // Wakes a loop that did start after all.
        m_queue->push(createObject<ThreadMessage>(ThreadMessage::EXIT));
    } catch (...) {
    }
    m_thread->detach();
}

bool ThreadWorker::onOwnThread() const
{
    return m_thread && std::this_thread::get_id() == m_thread->get_id();
}

namespace {

// The name the system keeps for a worker's thread (at most 15 characters):
// its words joined, or when they do not fit, the first letter of each word
// but the last and then the last ("Streaming Manager Timer": "SMTimer").
std::string systemThreadName(const std::string& name)
{
    std::vector<std::string> words;
    std::string word;
    for (char c : name + " ") {
        if (c != ' ') {
            word += c;
        } else if (!word.empty()) {
            words.push_back(word);
            word.clear();
        }
    }
    std::string joined;
    for (const std::string& each : words)
        joined += each;
    if (joined.size() > 15 && words.size() > 1) {
        joined.clear();
        for (size_t i = 0; i + 1 < words.size(); ++i)
            joined += words[i][0];
        joined += words.back();
    }
    return joined.substr(0, 15);
}

} // namespace

void ThreadWorker::threadEntryPoint(std::shared_ptr<Loop> loop, ThreadWorker* owner)
{
    try {
        // Until the constructor has stored m_thread, this thread's handle is
        // not known to the worker.
        loop->startGate->enter(START_LIMIT_SECONDS);
    } catch (const Exception&) {
        return;
    }
    if (loop->ownerGone)
        return;

    const ThreadId id = toThreadId(pthread_self());
    // The system's name of the thread (top, /proc, gdb): the worker's in the
    // 15 characters the system keeps.
    pthread_setname_np(pthread_self(), systemThreadName(loop->name).c_str());
    std::shared_ptr<ThreadTracker> tracker = GlobalThreadTracker;
    if (tracker)
        tracker->addThread(id, loop->name, 0);
    loop->readyGate->unlock();
    VELTORA_LOG_DEBUG(loop->logger, "THREAD WORKER - " << loop->name << ", READY TO GO");

    bool leave = false;
    while (!leave && !loop->ownerGone) {
        std::shared_ptr<ThreadMessage> message;
        try {
            message = loop->queue->pop(WAIT_NO_LIMIT);
            switch (message->m_action) {
            case ThreadMessage::WORK:
                VELTORA_LOG_DEBUG(loop->logger, "THREAD WORKER - " << loop->name << ", ACTION WORK");
                leave = !runWork(*loop, owner, message);
                break;
            case ThreadMessage::EXIT:
                VELTORA_LOG_DEBUG(loop->logger, "THREAD WORKER - " << loop->name << ", ACTION EXIT");
                leave = true;
                message->signalDone();
                break;
            case ThreadMessage::STOP:
                VELTORA_LOG_DEBUG(loop->logger, "THREAD WORKER - " << loop->name << ", ACTION STOP");
                message->signalDone();
                break;
            default:
                VELTORA_LOG_ERROR(loop->logger, "THREAD WORKER - " << loop->name << ", ACTION UNKNOWN");
                message->signalDone();
                break;
            }
        } catch (const CancelException&) {
            // A cancelled queue never delivers again: staying would spin.
            std::unique_lock<std::timed_mutex> work(loop->workMutex);
            reportFailure(*loop, owner, std::current_exception());
            leave = true;
        } catch (...) {
            std::unique_lock<std::timed_mutex> work(loop->workMutex);
            reportFailure(*loop, owner, std::current_exception());
        }
        // May release the last owner of the worker (a message that carries
        // it); the destructor then runs here and marks the owner gone.
        message.reset();
    }

    if (tracker)
        tracker->removeThread(id);
    VELTORA_LOG_DEBUG(loop->logger, "THREAD WORKER - " << loop->name << ", LEAVING...");
}

// Runs one WORK message; false when the owner is gone and the loop must
// leave without touching it.
bool ThreadWorker::runWork(Loop& loop, ThreadWorker* owner, const std::shared_ptr<ThreadMessage>& message)
{
    std::unique_lock<std::timed_mutex> work(loop.workMutex);
    if (loop.ownerGone)
        return false;
    loop.working = true;
    try {
        owner->threadDoWork(message);
    } catch (...) {
        loop.working = false;
        reportFailure(loop, owner, std::current_exception());
        return !loop.ownerGone;
    }
    loop.working = false;
    return !loop.ownerGone;
}

// Called with workMutex held.
void ThreadWorker::reportFailure(Loop& loop, ThreadWorker* owner, std::exception_ptr failure)
{
    std::string text;
    try {
        std::rethrow_exception(failure);
    } catch (const Exception& e) {
        text = loop.name + " encountered an error, VELTORA exception: " + e.what();
    } catch (const std::exception& e) {
        text = loop.name + " encountered an error, STD exception: " + e.what();
    } catch (...) {
        text = loop.name + " encountered an error, unknown exception";
    }
    VELTORA_LOG_ERROR(loop.logger, "THREAD WORKER: " << text);
    if (loop.ownerGone)
        return;
    try {
        owner->broadcast(createObject<EventError>(text, 0));
    } catch (const std::exception& e) {
        VELTORA_LOG_ERROR(loop.logger, "THREAD WORKER - " << loop.name << ", a listener failed on the error event: "
                                                          << e.what());
    } catch (...) {
        VELTORA_LOG_ERROR(loop.logger, "THREAD WORKER - " << loop.name
                                                          << ", a listener failed on the error event: unknown exception");
    }
}

bool ThreadWorker::setRealtimePriority()
{
    return Veltora::setRealtimePriority(m_thread->native_handle(), m_logger);
}

void ThreadWorker::logPriority()
{
    Veltora::logPriority(m_thread->native_handle(), m_logger);
}

void ThreadWorker::work()
{
    VELTORA_LOG_DEBUG(m_logger, "THREAD WORKER - " << m_name << ", Sending work message");
    postAndWait(ThreadMessage::WORK);
}

void ThreadWorker::stop()
{
    VELTORA_LOG_DEBUG(m_logger, "THREAD WORKER - " << m_name << ", Sending stop message");
    postAndWait(ThreadMessage::STOP);
}

void ThreadWorker::postAndWait(ThreadMessage::ACTION action)
{
    std::shared_ptr<ThreadMessage> message = createObject<ThreadMessage>(action);
    m_queue->push(message);
    message->waitDone(POST_LIMIT_SECONDS);
}

void ThreadWorker::queueMessage(std::shared_ptr<ThreadMessage> message, bool wait)
{
    if (!message)
        return;
    m_queue->push(message);
    if (wait)
        message->waitDone(POST_LIMIT_SECONDS);
}

void ThreadWorker::waitForWorkCompletion()
{
    VELTORA_LOG_DEBUG(m_logger, "THREAD WORKER - " << m_name << ", Wait for last work completion");
    if (onOwnThread())
        return;
    std::lock_guard<std::timed_mutex> work(m_loop->workMutex);
}

bool ThreadWorker::waitForWorkCompletionWithin(uint32_t seconds)
{
    if (onOwnThread())
        return true;
    std::unique_lock<std::timed_mutex> work(m_loop->workMutex, std::defer_lock);
    return work.try_lock_for(std::chrono::seconds(seconds));
}

bool ThreadWorker::isWorking()
{
    // A flag, not a try-lock of workMutex: threadDoWork itself may ask (a
    // try-lock of a mutex its thread holds is undefined), and the mutex is
    // also held while a failure is reported and while the destructor waits.
    return m_loop->working;
}

bool ThreadWorker::hasMessage()
{
    return m_queue->size() > 0;
}

void ThreadWorker::sleepMilliSec(uint32_t milliseconds)
{
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + scaledMilliseconds(milliseconds));
}

bool ThreadWorker::sleepUnlessMessage(uint32_t milliseconds)
{
    return m_queue->waitUntilNotEmpty(std::chrono::steady_clock::now() + scaledMilliseconds(milliseconds));
}

void ThreadWorker::sleepSec(uint32_t seconds)
{
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + scaledSeconds(seconds));
}

ThreadId ThreadWorker::getThreadId()
{
    return toThreadId(m_thread->native_handle());
}

bool setRealtimePriority(std::thread::native_handle_type thread, const std::shared_ptr<Logger>& logger)
{
    if (!qrdRealtimeAllowed()) {
        VELTORA_LOG_INFO(logger, "ThreadWorker::setRealtimePriority -> SKIPPED, QRD_NO_SCHED_FIFO is set");
        return true;
    }
    struct sched_param param {};
    param.sched_priority = sched_get_priority_max(SCHED_FIFO);
    const int code = pthread_setschedparam(thread, SCHED_FIFO, &param);
    if (code != 0) {
        VELTORA_LOG_ERROR(logger, "ThreadWorker::setRealtimePriority -> ERROR pthread_setschedparam, code: " << code);
        return false;
    }
    VELTORA_LOG_INFO(logger, "ThreadWorker::setRealtimePriority -> APPLIED, "
                                 << "policy=" << "SCHED_FIFO" << ", priority=" << param.sched_priority);
    return true;
}

void logPriority(std::thread::native_handle_type thread, const std::shared_ptr<Logger>& logger)
{
    int policy = 0;
    struct sched_param param {};
    const int code = pthread_getschedparam(thread, &policy, &param);
    if (code != 0) {
        VELTORA_LOG_ERROR(logger, "ThreadWorker::logPriority -> ERROR pthread_getschedparam, code: " << code);
        return;
    }
    VELTORA_LOG_INFO(logger, "ThreadWorker::logPriority -> INHERITED, "
                                 << "policy=" << policyName(policy) << ", priority=" << param.sched_priority);
}

// Not milliseconds x 1000 in 32 bits: that wraps above 4294967 ms into a
// sleep of a few milliseconds.
void sleepExecution(uint32_t milliseconds)
{
    std::this_thread::sleep_for(scaledMilliseconds(milliseconds));
}

} // namespace Veltora
