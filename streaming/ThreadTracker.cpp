/*
 * Maps thread ids to entries under one mutex, handing out copies.
 */
#include "ThreadTracker.h"

namespace Veltora {

void ThreadTracker::addThread(ThreadId id, const std::string& name, uint32_t value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Assignment overwrites; insert would keep the old entry of a reused id.
    m_threads[id] = THREAD_INFO{id, name, value};
}

void ThreadTracker::removeThread(ThreadId id)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_threads.erase(id);
}

void ThreadTracker::getThreads(std::vector<THREAD_INFO>& list)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The map iterates by key, hence the ascending ids.
    for (const auto& entry : m_threads)
        list.push_back(entry.second);
}

} // namespace Veltora
