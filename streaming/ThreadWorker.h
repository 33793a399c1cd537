#pragma once
// A thread with a message queue: every long-lived thread of the library.
//
// Other threads talk to a worker only by posting ThreadMessages and, when
// they must, waiting for a message's completion with a limit. The worker's
// loop takes the messages one at a time, in queue order: it completes EXIT,
// STOP and unknown actions itself and hands WORK to threadDoWork. A failure
// that leaves threadDoWork is logged and broadcast to the worker's listeners
// as EventError(text, 0); the loop goes on.
//
// The fixed limits (5 s for the start, 30 s for work, stop, a waiting
// queueMessage and the destructor's handshake) are answer limits and exact
// everywhere; the sleeps follow the card's time scale (TimeScale.h). QRD_NO_SCHED_FIFO=1 (tests and the simulated card)
// keeps the workers off SCHED_FIFO, so that a busy real-time loop cannot
// starve a small machine; the card leaves it unset.
//
// Locks: the queue's mutex (push, take, hasMessage), m_workMutex (held by
// the loop while threadDoWork runs, and by the destructor), the gates'
// mutexes, the notifier's mutex during a broadcast. The loop never holds the
// queue's mutex while threadDoWork runs, so threadDoWork may post to its own
// queue and poll hasMessage.

#include "EventNotifier.h"
#include "Logger.h"
#include "ThreadGate.h"
#include "ThreadMessage.h"
#include "ThreadQueue.h"
#include "ThreadTracker.h"

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace Veltora {

class ThreadWorker : public EventNotifier {
public:
    // Starts the thread and returns once it runs its loop and is registered
    // in GlobalThreadTracker. Throws TimeOutException ("ThreadGate::enter,
    // timeout reached") when the thread does not report ready within 5 s
    // (the thread then ends without touching this object), or the system's
    // error when no thread can be made. The worker keeps `logger` (never
    // empty: VELTORA_ASSERT) and logs every text under `name`.
    ThreadWorker(std::shared_ptr<Logger> logger, const char* name);

    // Posts EXIT, waits up to 30 s for a running threadDoWork to return and
    // up to 30 s for the loop to take the EXIT, then joins the thread. The
    // subclass part is gone by then: end its work (no threadDoWork still
    // running that does not poll hasMessage, no WORK queued) before dropping
    // the last reference. Never throws, never waits without limit: a thread
    // that does not leave in time is logged and left to end on its own, and
    // it no longer touches this object once threadDoWork has returned. When
    // the last reference drops on the worker's own thread (inside
    // threadDoWork or a broadcast), nothing is waited for: the loop leaves as
    // soon as control returns to it.
    ~ThreadWorker() override;

    // The subclass's handling of one WORK message, on the worker thread with
    // m_workMutex held. It must complete the message (signalDone): a
    // long-running loop at once, a command handler when done. A long loop
    // polls hasMessage() and returns when it is true. It may throw.
    virtual void threadDoWork(std::shared_ptr<ThreadMessage> message) = 0;

    // The worker thread to SCHED_FIFO at its highest priority; false (and
    // logged) when the system refuses. With QRD_NO_SCHED_FIFO=1 it only logs
    // that it skipped and returns true. Any thread.
    virtual bool setRealtimePriority();
    // Logs the worker thread's policy and priority. Any thread.
    virtual void logPriority();

    // Post WORK / STOP and block the caller until the loop completes it, at
    // most 30 s: TimeOutException ("ThreadGate::enter, timeout reached")
    // after that. Never call them from the worker's own thread (the message
    // would sit behind the running one and time out).
    virtual void work();
    virtual void stop();
    // Posts `message`; with `wait`, then blocks as work() does. An empty
    // message is ignored.
    virtual void queueMessage(std::shared_ptr<ThreadMessage> message, bool wait);
    // Returns once no threadDoWork runs (at once on the worker's own thread).
    virtual void waitForWorkCompletion();
    // The same, at most `seconds`; false when threadDoWork still runs then.
    bool waitForWorkCompletionWithin(uint32_t seconds);
    // Whether a threadDoWork runs now.
    virtual bool isWorking();

    // Whether the queue holds a message (WORK, STOP or EXIT). Any thread.
    bool hasMessage();
    // Sleep the calling thread until now plus the given time (steady clock,
    // on the card's time scale).
    void sleepMilliSec(uint32_t milliseconds);
    // The same on the worker's own thread, ended early by a message posted
    // to it (asleep all the while, no polling); true when a message waits.
    bool sleepUnlessMessage(uint32_t milliseconds);
    void sleepSec(uint32_t seconds);
    // The worker thread's native handle, whole.
    ThreadId getThreadId();

protected:
    std::shared_ptr<ThreadQueue<ThreadMessage>> m_queue;
    std::shared_ptr<std::thread> m_thread;
    std::shared_ptr<ThreadGate> m_readyGate; // opened by the thread once registered
    std::shared_ptr<ThreadGate> m_startGate; // opened by the constructor once m_thread is stored
    std::shared_ptr<Logger> m_logger;
    std::string m_name;

    // Whether the caller runs on the worker thread itself.
    bool onOwnThread() const;

private:
    // What the thread shares with the worker (m_workMutex among it); the
    // thread holds it too, so it outlives a worker that gave up on its thread.
    struct Loop;
    std::shared_ptr<Loop> m_loop;

    static void threadEntryPoint(std::shared_ptr<Loop> loop, ThreadWorker* owner);
    static bool runWork(Loop& loop, ThreadWorker* owner, const std::shared_ptr<ThreadMessage>& message);
    static void reportFailure(Loop& loop, ThreadWorker* owner, std::exception_ptr failure);
    // Posts a new message of `action` and waits for its completion as work() does.
    void postAndWait(ThreadMessage::ACTION action);
    void abandonThread();
};

// SCHED_FIFO at the policy's highest priority for `thread`. Logs (info)
// "ThreadWorker::setRealtimePriority -> APPLIED, policy=SCHED_FIFO,
// priority=<n>" and returns true, or logs (error) the system's error code
// and returns false. With QRD_NO_SCHED_FIFO=1: logs (info)
// "ThreadWorker::setRealtimePriority -> SKIPPED, QRD_NO_SCHED_FIFO is set"
// and returns true, the thread's policy unchanged.
bool setRealtimePriority(std::thread::native_handle_type thread, const std::shared_ptr<Logger>& logger);

// Logs (info) "ThreadWorker::logPriority -> INHERITED, policy=<name>,
// priority=<n>", or the system's error code (error).
void logPriority(std::thread::native_handle_type thread, const std::shared_ptr<Logger>& logger);

// Sleeps the calling thread for `milliseconds` (any 32-bit value), on the
// card's time scale.
void sleepExecution(uint32_t milliseconds);

} // namespace Veltora
