#pragma once
// A live555 task scheduler on simulated time, for chains that only use
// delayed tasks (no sockets: asking to watch one aborts): tasks run in time
// order and the clock jumps to each task's time, so minutes or days of
// stream take as long as their work. Event triggers run at the next step.
// While it exists it is also the framing layer's clock (setFramerClock), at
// its own time plus an offset that a test may step to play a wall clock set
// forward or back; the clock goes back to the one before it when it ends.
// Made and used on the test's thread.

#include "Framers/FramerClock.h"

#include <UsageEnvironment.hh>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

class SimulatedScheduler : public TaskScheduler {
public:
    // Starts at `startMicros` since the epoch.
    explicit SimulatedScheduler(uint64_t startMicros = 1700000000ULL * 1000000) : m_now(startMicros)
    {
        m_previous = active;
        active = this;
        Veltora::setFramerClock(&clock);
    }
    ~SimulatedScheduler() override
    {
        active = m_previous;
        Veltora::setFramerClock(active != nullptr ? &clock : nullptr);
    }
    SimulatedScheduler(const SimulatedScheduler&) = delete;
    SimulatedScheduler& operator=(const SimulatedScheduler&) = delete;

    TaskToken scheduleDelayedTask(int64_t microseconds, TaskFunc* proc, void* clientData) override
    {
        const uint64_t id = ++m_lastId;
        const uint64_t due = m_now + static_cast<uint64_t>(microseconds > 0 ? microseconds : 0);
        m_tasks.emplace(Key{due, id}, Task{proc, clientData});
        m_dueOf.emplace(id, due);
        return reinterpret_cast<TaskToken>(static_cast<uintptr_t>(id));
    }
    void unscheduleDelayedTask(TaskToken& token) override
    {
        if (token != nullptr) {
            const uint64_t id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(token));
            const auto found = m_dueOf.find(id);
            if (found != m_dueOf.end()) {
                m_tasks.erase(Key{found->second, id});
                m_dueOf.erase(found);
            }
        }
        token = nullptr;
    }
    void setBackgroundHandling(int, int conditionSet, BackgroundHandlerProc*, void*) override
    {
        if (conditionSet != 0)
            abort(); // no sockets on simulated time
    }
    void moveSocketHandling(int, int) override {}
    void doEventLoop(EventLoopWatchVariable* watch) override { runUntil(UINT64_MAX, watch); }

    EventTriggerId createEventTrigger(TaskFunc* proc) override
    {
        m_triggers.push_back(proc);
        return static_cast<EventTriggerId>(m_triggers.size());
    }
    void deleteEventTrigger(EventTriggerId id) override
    {
        if (id > 0 && id <= m_triggers.size())
            m_triggers[id - 1] = nullptr;
    }
    void triggerEvent(EventTriggerId id, void* clientData) override
    {
        if (id > 0 && id <= m_triggers.size() && m_triggers[id - 1] != nullptr)
            scheduleDelayedTask(0, m_triggers[id - 1], clientData);
    }

    uint64_t nowMicros() const { return m_now; }
    int64_t now() const { return static_cast<int64_t>(m_now); }
    timeval nowTimeval() const { return toTimeval(static_cast<int64_t>(m_now)); }
    // The framing clock's time of day.
    timeval timeOfDay() const { return toTimeval(static_cast<int64_t>(m_now) + m_clockOffset); }
    static timeval toTimeval(int64_t us)
    {
        return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    }

    // Runs tasks until the watch variable is set, no task is left, or the
    // clock would pass `untilMicros`; then the clock is at `untilMicros`
    // (unless the watch ended the run).
    void runUntil(uint64_t untilMicros, EventLoopWatchVariable* watch = nullptr)
    {
        while ((watch == nullptr || *watch == 0) && !m_tasks.empty()) {
            const auto first = m_tasks.begin();
            if (first->first.due > untilMicros)
                break;
            if (first->first.due > m_now) {
                m_now = first->first.due;
                m_tasksThisInstant = 0;
            } else if (++m_tasksThisInstant > 1000000) {
                // Something reschedules itself without delay: fail, do not hang.
                throw std::runtime_error("SimulatedScheduler: a million tasks at one instant");
            }
            const Task task = first->second;
            m_dueOf.erase(first->first.id);
            m_tasks.erase(first);
            task.proc(task.clientData);
        }
        if (untilMicros > m_now && (watch == nullptr || *watch == 0))
            m_now = untilMicros;
    }
    // Runs every task due within `microseconds`.
    void runFor(int64_t microseconds) { runUntil(m_now + static_cast<uint64_t>(microseconds)); }

    // Steps the framing clock (not the tasks' time), as a wall clock set
    // forward (positive) or back.
    void stepClock(int64_t microseconds) { m_clockOffset += microseconds; }
    // The thread stalls (a loaded machine): the clock moves on and nothing
    // runs meanwhile; what fell due runs after, in order, late.
    void stall(int64_t microseconds)
    {
        m_now += static_cast<uint64_t>(microseconds);
        m_tasksThisInstant = 0;
    }
    size_t pendingTasks() const { return m_tasks.size(); }

private:
    struct Key {
        uint64_t due;
        uint64_t id;
        bool operator<(const Key& other) const { return due != other.due ? due < other.due : id < other.id; }
    };
    struct Task {
        TaskFunc* proc;
        void* clientData;
    };

    static void clock(timeval* now) { *now = active->timeOfDay(); }

    static inline SimulatedScheduler* active = nullptr;
    SimulatedScheduler* m_previous = nullptr;
    uint64_t m_now;
    int64_t m_clockOffset = 0;
    uint64_t m_lastId = 0;
    uint64_t m_tasksThisInstant = 0;
    std::map<Key, Task> m_tasks;
    std::map<uint64_t, uint64_t> m_dueOf; // task id -> due time
    std::vector<TaskFunc*> m_triggers;
};
