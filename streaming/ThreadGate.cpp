#include "ThreadGate.h"

#include "TimeOutException.h"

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

void ThreadGate::wait(uint32_t milliseconds)
{
    std::unique_lock<std::mutex> guard(m_mutex);
    if (!m_locked)
        return;
    if (milliseconds == WAIT_NO_LIMIT) {
        m_condition.wait(guard, [this] { return !m_locked; });
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    m_condition.wait_until(guard, deadline, [this] { return !m_locked; });
}

void ThreadGate::enter(uint32_t seconds)
{
    std::unique_lock<std::mutex> guard(m_mutex);
    if (!m_locked)
        return;
    if (seconds == WAIT_NO_LIMIT) {
        m_condition.wait(guard, [this] { return !m_locked; });
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    if (!m_condition.wait_until(guard, deadline, [this] { return !m_locked; }))
        throw TimeOutException("ThreadGate::enter, timeout reached");
}

} // namespace Veltora
