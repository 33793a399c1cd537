#pragma once
// A live555 task scheduler on simulated time: delayed tasks run in time
// order and the clock jumps to each task's time, so a day of stream time
// takes as long as its work. No sockets (setBackgroundHandling is refused);
// event triggers run at the next step. Single thread.

#include <BasicUsageEnvironment.hh>

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

class VirtualTimeScheduler : public TaskScheduler {
public:
    explicit VirtualTimeScheduler(uint64_t startMicros = 1000000000ULL) : m_now(startMicros) {}

    uint64_t nowMicros() const { return m_now; }
    timeval nowTimeval() const
    {
        timeval time;
        time.tv_sec = static_cast<time_t>(m_now / 1000000);
        time.tv_usec = static_cast<suseconds_t>(m_now % 1000000);
        return time;
    }

    TaskToken scheduleDelayedTask(int64_t microseconds, TaskFunc* proc, void* clientData) override
    {
        const uint64_t due = m_now + static_cast<uint64_t>(microseconds > 0 ? microseconds : 0);
        const uint64_t id = ++m_lastId;
        m_tasks.emplace(Key{due, id}, Task{proc, clientData});
        return reinterpret_cast<TaskToken>(static_cast<uintptr_t>(id));
    }

    void unscheduleDelayedTask(TaskToken& prevTask) override
    {
        if (prevTask != nullptr) {
            const uint64_t id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(prevTask));
            for (auto it = m_tasks.begin(); it != m_tasks.end(); ++it) {
                if (it->first.id == id) {
                    m_tasks.erase(it);
                    break;
                }
            }
        }
        prevTask = nullptr;
    }

    void setBackgroundHandling(int, int conditionSet, BackgroundHandlerProc*, void*) override
    {
        if (conditionSet != 0)
            abort(); // no sockets on simulated time
    }
    void moveSocketHandling(int, int) override {}

    // Runs tasks until the watch variable is set, no task is left, or the
    // clock would pass `untilMicros`.
    void runUntil(uint64_t untilMicros, EventLoopWatchVariable* watch = nullptr)
    {
        while ((watch == nullptr || *watch == 0) && !m_tasks.empty()) {
            auto first = m_tasks.begin();
            if (first->first.due > untilMicros)
                break;
            m_now = first->first.due;
            const Task task = first->second;
            m_tasks.erase(first);
            task.proc(task.clientData);
        }
        if (untilMicros > m_now && (watch == nullptr || *watch == 0))
            m_now = untilMicros;
    }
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
    uint64_t m_now;
    uint64_t m_lastId = 0;
    std::map<Key, Task> m_tasks;
    std::vector<TaskFunc*> m_triggers;
};
