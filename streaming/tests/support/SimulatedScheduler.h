#pragma once
// A live555 task scheduler on simulated time, for chains that only use
// delayed tasks (no sockets): time jumps from one due task to the next, so
// minutes of stream run in milliseconds. While it exists it is also the
// framing layer's clock (setFramerClock), at its own time plus an offset
// that a test may step to play a wall clock set forward or back. One at a
// time; made and used on the test's thread.

#include "Framers/FramerClock.h"

#include <UsageEnvironment.hh>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <utility>

class SimulatedScheduler : public TaskScheduler {
public:
    // Starts at `startUs` microseconds since the epoch.
    explicit SimulatedScheduler(int64_t startUs = 1700000000LL * 1000000)
        : m_now(startUs)
    {
        if (active != nullptr)
            throw std::logic_error("one SimulatedScheduler at a time");
        active = this;
        Veltora::setFramerClock(&clock);
    }
    ~SimulatedScheduler() override
    {
        Veltora::setFramerClock(nullptr);
        active = nullptr;
    }

    TaskToken scheduleDelayedTask(int64_t microseconds, TaskFunc* proc, void* clientData) override
    {
        const uint64_t id = ++m_sequence;
        const int64_t due = m_now + (microseconds > 0 ? microseconds : 0);
        m_tasks.emplace(id, Task{due, proc, clientData});
        m_order.emplace(due, id);
        return reinterpret_cast<TaskToken>(static_cast<uintptr_t>(id));
    }
    void unscheduleDelayedTask(TaskToken& token) override
    {
        if (token == nullptr)
            return;
        const auto found = m_tasks.find(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(token)));
        if (found != m_tasks.end()) {
            m_order.erase({found->second.due, found->first});
            m_tasks.erase(found);
        }
        token = nullptr;
    }
    void setBackgroundHandling(int, int, BackgroundHandlerProc*, void*) override {}
    void moveSocketHandling(int, int) override {}
    // Runs tasks until the watch variable is set or none is left.
    void doEventLoop(EventLoopWatchVariable* watch) override
    {
        while ((watch == nullptr || *watch == 0) && runOne(INT64_MAX)) {
        }
    }
    EventTriggerId createEventTrigger(TaskFunc*) override { return 0; }
    void deleteEventTrigger(EventTriggerId) override {}
    void triggerEvent(EventTriggerId, void*) override {}

    int64_t now() const { return m_now; }
    // The framing clock's time of day.
    timeval timeOfDay() const { return toTimeval(m_now + m_clockOffset); }
    static timeval toTimeval(int64_t us) { return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)}; }

    // Runs every task due within `microseconds`; then the time is that much later.
    void runFor(int64_t microseconds)
    {
        const int64_t end = m_now + microseconds;
        while (runOne(end)) {
        }
        m_now = end;
    }
    // Runs tasks until `done` holds or `limitUs` passed; whether it holds.
    bool runUntil(const std::function<bool()>& done, int64_t limitUs)
    {
        const int64_t end = m_now + limitUs;
        while (!done() && runOne(end)) {
        }
        return done();
    }
    // Steps the framing clock (not the tasks' time), as a wall clock set
    // forward (positive) or back.
    void stepClock(int64_t microseconds) { m_clockOffset += microseconds; }
    std::size_t pendingTasks() const { return m_tasks.size(); }

private:
    struct Task {
        int64_t due;
        TaskFunc* proc;
        void* clientData;
    };

    // Runs the earliest task due no later than `end`; false when none is.
    bool runOne(int64_t end)
    {
        if (m_order.empty() || m_order.begin()->first > end)
            return false;
        const auto [due, id] = *m_order.begin();
        m_order.erase(m_order.begin());
        const Task task = m_tasks.at(id);
        m_tasks.erase(id);
        if (due > m_now) {
            m_now = due;
            m_tasksThisInstant = 0;
        } else if (++m_tasksThisInstant > 1000000) {
            // Something reschedules itself without delay: fail, do not hang.
            throw std::runtime_error("SimulatedScheduler: a million tasks at one instant");
        }
        task.proc(task.clientData);
        return true;
    }

    static void clock(timeval* now) { *now = active->timeOfDay(); }

    static inline SimulatedScheduler* active = nullptr;
    int64_t m_now;
    int64_t m_clockOffset = 0;
    uint64_t m_sequence = 0;
    uint64_t m_tasksThisInstant = 0;
    std::map<uint64_t, Task> m_tasks;
    std::set<std::pair<int64_t, uint64_t>> m_order;
};
