#pragma once
// A blocking first-in first-out queue of shared pointers, without capacity
// limit.
//
// Any thread may call any operation; each takes only the queue's own mutex
// and calls no user code (a listener may push while a notifier's mutex is
// held). Deadlines are fixed when a wait begins, on the steady clock, and
// follow the card's time scale (TimeScale.h).
//
// A queue destroyed while threads still wait in pop (they reached it through
// a plain pointer or reference) is cancelled: the destructor wakes them, each
// leaves with CancelException ("ThreadQueue is canceled"), and the destructor
// returns only once they are out of the queue. The queue is never cancelled
// otherwise.

#include "CancelException.h"
#include "ThreadGate.h"
#include "TimeOutException.h"
#include "TimeScale.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

namespace Veltora {

template <typename T>
class ThreadQueue {
public:
    ThreadQueue() = default;
    virtual ~ThreadQueue();

    // Appends at the back and wakes one waiter. Never blocks beyond the
    // mutex. Throws CancelException on a cancelled queue.
    void push(std::shared_ptr<T> element);

    // Removes and returns the oldest element, waiting at most `seconds` for
    // one (WAIT_NO_LIMIT: no limit). Throws TimeOutException
    // ("ThreadQueue::waitIfEmpty, timeout for a new element") when none came
    // in time, CancelException when the queue was cancelled.
    std::shared_ptr<T> pop(uint32_t seconds);

    std::size_t size();

    // Returns once the queue holds an element or is cancelled (true), or at
    // `deadline` (false), without taking anything. The deadline is a time
    // point, already on the card's time scale.
    bool waitUntilNotEmpty(std::chrono::steady_clock::time_point deadline);

protected:
    // With m_mutex held through `lock` (released while waiting): returns once
    // the queue holds an element or is cancelled; throws TimeOutException
    // when `seconds` run out first.
    void waitIfEmpty(std::unique_lock<std::mutex>& lock, uint32_t seconds);

    std::deque<std::shared_ptr<T>> m_queue;
    std::condition_variable m_condition; // one waiter woken per push
    std::mutex m_mutex;                  // guards everything here
    bool m_canceled = false;
    unsigned m_waiters = 0;            // threads inside waitIfEmpty
    std::condition_variable m_drained; // the destructor waits on it for m_waiters == 0

private:
    // Counts a waiter in and out; the last one out of a cancelled queue lets
    // the destructor go on.
    struct WaiterCount {
        explicit WaiterCount(ThreadQueue& queue) : m_owner(queue) { ++m_owner.m_waiters; }
        ~WaiterCount()
        {
            if (--m_owner.m_waiters == 0 && m_owner.m_canceled)
                m_owner.m_drained.notify_all();
        }
        ThreadQueue& m_owner;
    };
};

template <typename T>
ThreadQueue<T>::~ThreadQueue()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_waiters == 0)
        return;
    m_canceled = true;
    m_condition.notify_all();
    m_drained.wait(lock, [this] { return m_waiters == 0; });
}

template <typename T>
void ThreadQueue<T>::push(std::shared_ptr<T> element)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_canceled)
        throw CancelException("ThreadQueue is canceled");
    m_queue.push_back(std::move(element));
    m_condition.notify_one();
}

template <typename T>
std::shared_ptr<T> ThreadQueue<T>::pop(uint32_t seconds)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    waitIfEmpty(lock, seconds);
    if (m_canceled)
        throw CancelException("ThreadQueue is canceled");
    std::shared_ptr<T> element = std::move(m_queue.front());
    m_queue.pop_front();
    return element;
}

template <typename T>
std::size_t ThreadQueue<T>::size()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_queue.size();
}

template <typename T>
bool ThreadQueue<T>::waitUntilNotEmpty(std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    WaiterCount count(*this);
    return m_condition.wait_until(lock, deadline, [this] { return !m_queue.empty() || m_canceled; });
}

template <typename T>
void ThreadQueue<T>::waitIfEmpty(std::unique_lock<std::mutex>& lock, uint32_t seconds)
{
    if (!m_queue.empty())
        return;
    WaiterCount count(*this);
    auto ready = [this] { return !m_queue.empty() || m_canceled; };
    if (seconds == WAIT_NO_LIMIT) {
        m_condition.wait(lock, ready);
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + scaledSeconds(seconds);
    if (!m_condition.wait_until(lock, deadline, ready))
        throw TimeOutException("ThreadQueue::waitIfEmpty, timeout for a new element");
}

} // namespace Veltora
