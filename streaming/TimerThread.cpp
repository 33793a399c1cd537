#include "TimerThread.h"

#include "createObject.h"
#include "TimeScale.h"

#include <chrono>
#include <exception>

namespace Veltora {

TimerThread::TimerThread(std::shared_ptr<Logger> logger, const char* name, uint32_t periodMs)
    : ThreadWorker(std::move(logger), name), m_periodMs(periodMs)
{
}

TimerThread::~TimerThread()
{
    m_leaving = true;
    {
        std::lock_guard<std::mutex> lock(m_timersMutex);
        m_timers.clear();
    }
    if (onOwnThread())
        return; // the last owner dropped inside our own broadcast: the loop leaves on return
    // Every WORK queued before the STOP has run (and returned at once) when
    // the STOP is acknowledged, so no check loop touches this object after.
    try {
        stop();
    } catch (...) {
        VELTORA_LOG_ERROR(m_logger, "TimerThread -> " << m_name << ", check loop did not end in time");
    }
}

void TimerThread::addTimer(std::shared_ptr<TimerEvent> timer)
{
    if (!timer)
        return;
    std::lock_guard<std::mutex> lock(m_timersMutex);
    VELTORA_LOG_DEBUG(m_logger, "TimerThread::addTimer -> Adding a new timer event");
    m_timers.push_back(std::move(timer));
    queueMessage(createObject<ThreadMessage>(ThreadMessage::WORK), false);
}

void TimerThread::clearAllTimers()
{
    std::lock_guard<std::mutex> lock(m_timersMutex);
    VELTORA_LOG_DEBUG(m_logger, "TimerThread::clearAllTimers -> Flushing all pending timers");
    m_timers.clear();
}

unsigned TimerThread::getTimersWaiting()
{
    std::lock_guard<std::mutex> lock(m_timersMutex);
    return static_cast<unsigned>(m_timers.size());
}

void TimerThread::threadDoWork(std::shared_ptr<ThreadMessage> message)
{
    message->signalDone();
    // Made by createObject: a listener may then drop the last owner during
    // a broadcast, which must not end the object under the loop.
    const bool selfKnown = !m_self.expired();

    VELTORA_LOG_DEBUG(m_logger, "TimerThread -> Entering...");
    bool running = true;
    std::exception_ptr failure;
    for (;;) {
        if (hasMessage()) {
            VELTORA_LOG_DEBUG(m_logger, "TimerThread -> Leaving for new thread message");
            break;
        }
        if (!running || m_leaving) {
            VELTORA_LOG_DEBUG(m_logger, "TimerThread -> Done! End of work");
            break;
        }

        std::list<std::shared_ptr<TimerEvent>> expired;
        {
            std::lock_guard<std::mutex> lock(m_timersMutex);
            for (auto it = m_timers.begin(); it != m_timers.end();) {
                auto next = std::next(it);
                if ((*it)->hasExpired())
                    expired.splice(expired.end(), m_timers, it);
                it = next;
            }
            if (!m_timers.empty()) {
                VELTORA_LOG_DEBUG(m_logger, "TimerThread -> Remaining timers: " << m_timers.size());
            } else {
                VELTORA_LOG_DEBUG(m_logger, "TimerThread -> No more timers");
                running = false;
            }
        }

        std::shared_ptr<ObjectBase> keepAlive = m_self.lock();
        for (const std::shared_ptr<TimerEvent>& timer : expired) {
            VELTORA_LOG_DEBUG(m_logger, "TimerThread -> Timer has expired: " << timer->getId() << ", clearing time: "
                                                                            << timer->getClearingTimeInMs());
            try {
                broadcast(timer);
            } catch (...) {
                // The other expired timers still go out.
                if (!failure)
                    failure = std::current_exception();
            }
        }
        expired.clear();
        if (selfKnown) {
            std::weak_ptr<ObjectBase> watch = keepAlive;
            keepAlive.reset(); // may destroy this object, on this thread
            if (watch.expired()) {
                // Gone (or going, on another thread that waits for this
                // loop): touch nothing more.
                if (failure)
                    std::rethrow_exception(failure);
                return;
            }
        }
        if (failure)
            break;
        if (running)
            pause();
    }

    if (failure) {
        // The worker loop reports the failure; the timers still pending get
        // a new check loop right after it.
        if (!m_leaving && getTimersWaiting() > 0)
            queueMessage(createObject<ThreadMessage>(ThreadMessage::WORK), false);
        std::rethrow_exception(failure);
    }
}

void TimerThread::pause()
{
    // Asleep until the period ends or a message comes (addTimer's WORK, the
    // STOP that follows m_leaving): no slices.
    if (!m_leaving)
        sleepUnlessMessage(m_periodMs);
}

} // namespace Veltora
