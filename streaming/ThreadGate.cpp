/*
 * A gate that threads wait at: it starts closed, unlock opens it and wakes every waiter, and it
 * stays open until lock closes it again.
 */
#include "ThreadGate.h"

#include "TimeOutException.h"
#include "TimeScale.h"

#include <chrono>

namespace Veltora {

ThreadGate::ThreadGate() : m_locked(true) {}

ThreadGate::~ThreadGate() = default;

void ThreadGate::lock()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_locked = true;
}

void ThreadGate::unlock()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_locked = false;
    m_condition.notify_all();
}

bool ThreadGate::isLocked()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_locked;
}

template <typename Duration>
bool ThreadGate::waitOpen(std::unique_lock<std::mutex>& guard, Duration limit, bool noLimit)
{
    // Tested again under the mutex after each wake-up, so a thread woken just before the gate
    // closes again goes on waiting.
    auto open = [this] { return !m_locked; };
    if (noLimit) {
        m_condition.wait(guard, open);
        return true;
    }
    return m_condition.wait_until(guard, std::chrono::steady_clock::now() + limit, open);
}

void ThreadGate::wait(uint32_t milliseconds)
{
    std::unique_lock<std::mutex> guard(m_mutex);
    // The result is dropped: the caller cannot tell an open gate from a timeout, whereas enter
    // throws.
    waitOpen(guard, scaledMilliseconds(milliseconds), milliseconds == WAIT_NO_LIMIT);
}

void ThreadGate::enter(uint32_t seconds)
{
    std::unique_lock<std::mutex> guard(m_mutex);
    if (!waitOpen(guard, std::chrono::seconds(seconds), seconds == WAIT_NO_LIMIT))
        throw TimeOutException("ThreadGate::enter, timeout reached");
}

} // namespace Veltora
