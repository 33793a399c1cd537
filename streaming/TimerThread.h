#pragma once
// A worker that holds one-shot timers and, every period while it holds any,
// broadcasts those that have expired to its listeners, once each, in the
// order they were added; it then forgets them. With no timer pending it
// idles on its message queue and costs nothing; with timers pending it
// wakes once a period.
//
// A timer fires between 0 and one period after its expiry (plus the time
// the listeners take for the timers before it). The pause between checks
// sleeps on the message queue and ends early when a message arrives: a new
// timer is checked at once, and a stop, exit or destruction is seen at once.
// The period follows the card's time scale (TimeScale.h).
//
// Listeners are called on the timer thread without m_timersMutex held, so a
// listener may add a timer from its receive. A listener that throws keeps
// no other timer from firing; the first failure of a check is then reported
// by the worker loop (logged, broadcast as EventError(text, 0)).
//
// Lock order: m_timersMutex, then the worker queue's mutex (addTimer posts
// while holding it); the check loop reads the queue with m_timersMutex free.

#include "Logger.h"
#include "ThreadMessage.h"
#include "ThreadWorker.h"
#include "TimerEvent.h"

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

namespace Veltora {

class TimerThread : public ThreadWorker {
public:
    // Starts the worker thread (as ThreadWorker: up to 5 s, TimeOutException
    // after that) with no timer. `periodMs`: pause between two checks.
    TimerThread(std::shared_ptr<Logger> logger, const char* name, uint32_t periodMs);

    // Drops the pending timers (sending nothing), ends a running check loop
    // and waits for it (up to 30 s), then ends the thread as ThreadWorker
    // does. Never call addTimer concurrently with the destruction.
    ~TimerThread() override;

    // The check loop, on the timer thread, for each WORK message.
    void threadDoWork(std::shared_ptr<ThreadMessage> message) override;

    // Any thread: enters `timer` (an empty pointer is ignored) and wakes the
    // check loop; does not wait. Throws CancelException when the worker's
    // queue is cancelled.
    virtual void addTimer(std::shared_ptr<TimerEvent> timer);

    // Any thread: drops every pending timer; none is sent.
    virtual void clearAllTimers();

    // Any thread: timers not yet found expired.
    virtual unsigned getTimersWaiting();

protected:
    uint32_t m_periodMs;
    std::mutex m_timersMutex;                      // guards m_timers
    std::list<std::shared_ptr<TimerEvent>> m_timers; // pending, in the order added

private:
    // Waits one period on the message queue, leaving when a message comes;
    // not at all when the thread is being destroyed.
    void pause();

    std::atomic<bool> m_leaving{false}; // set by the destructor
};

} // namespace Veltora
