#pragma once
// Small workers and listeners for the tests of workers and timer threads,
// and polling with a limit.

#include "Event.h"
#include "EventListener.h"
#include "GlobalThreadTracker.h"
#include "ThreadQueue.h"
#include "ThreadWorker.h"
#include "createObject.h"

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

// A worker whose threadDoWork runs the function given at construction.
class ScriptedWorker : public Veltora::ThreadWorker {
public:
    using Handler = std::function<void(ScriptedWorker&, const std::shared_ptr<Veltora::ThreadMessage>&)>;
    ScriptedWorker(std::shared_ptr<Veltora::Logger> logger, const char* name, Handler handler)
        : ThreadWorker(std::move(logger), name), m_handler(std::move(handler))
    {
    }
    void threadDoWork(std::shared_ptr<Veltora::ThreadMessage> message) override { m_handler(*this, message); }

private:
    Handler m_handler;
};

// Queues what it receives, after running an optional hook on the
// delivering thread; the test takes it with a limit.
class QueueingListener : public Veltora::EventListener {
public:
    using Hook = std::function<void(const std::shared_ptr<Veltora::Event>&)>;
    explicit QueueingListener(Hook hook = nullptr) : m_hook(std::move(hook)) {}
    void receive(std::shared_ptr<Veltora::Event> event) override
    {
        if (m_hook)
            m_hook(event);
        m_events->push(event);
    }
    std::shared_ptr<Veltora::Event> next(uint32_t seconds = 10) { return m_events->pop(seconds); }
    std::size_t pending() { return m_events->size(); }

private:
    Hook m_hook;
    std::shared_ptr<Veltora::ThreadQueue<Veltora::Event>> m_events =
        Veltora::createObject<Veltora::ThreadQueue<Veltora::Event>>();
};

// Whether the thread is in GlobalThreadTracker (its loop runs).
inline bool tracked(Veltora::ThreadId id)
{
    std::vector<Veltora::THREAD_INFO> threads;
    GlobalThreadTracker->getThreads(threads);
    for (const auto& info : threads)
        if (info.id == id)
            return true;
    return false;
}

// Polls `condition` until it holds, at most 10 s; its last answer.
template <typename Condition>
bool within10s(Condition condition)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return condition();
}

// Polls until the thread has left the tracker (its loop ended), at most 10 s.
inline bool untrackedWithin10s(Veltora::ThreadId id)
{
    return within10s([id] { return !tracked(id); });
}
