#pragma once
// The registry of the library's threads. Every worker thread enters itself
// when it starts and leaves when its loop ends; the loading program reads
// the registry through GlobalThreadTracker. Every operation holds the
// tracker's mutex; any thread.

#include "ObjectBase.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <pthread.h>
#include <string>
#include <vector>

namespace Veltora {

// A thread's native handle, kept whole: unsigned long is the width of
// pthread_t on Linux (32 bits on the card's ARM host, 64 on a 64-bit host).
using ThreadId = unsigned long;
static_assert(sizeof(ThreadId) >= sizeof(pthread_t), "a thread id must hold a whole pthread_t");

struct THREAD_INFO {
    ThreadId id;       // the worker's native thread handle
    std::string name;  // the worker's name
    uint32_t value;    // third argument of addThread; workers register 0
};

class ThreadTracker : public ObjectBase {
public:
    // Sets the entry of `id`, replacing one with the same id.
    void addThread(ThreadId id, const std::string& name, uint32_t value);
    // Erases the entry of `id`, if any.
    void removeThread(ThreadId id);
    // Appends a copy of every entry, in ascending id order, behind what
    // `list` already holds.
    void getThreads(std::vector<THREAD_INFO>& list);

private:
    std::mutex m_mutex;
    std::map<ThreadId, THREAD_INFO> m_threads;
};

} // namespace Veltora
