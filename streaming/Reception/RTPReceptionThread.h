#pragma once
// The reception thread of one ES relay: a ThreadWorker that makes one data
// queue (unless it only measures) and one QoS measurement per received
// source, then, for each WORK, runs the relay's live555 event loop in which
// the queues read their sources and hand frames on. A read watchdog checks
// every 5 s: a run in which no frame arrives by the second check (10 s), in
// which no frame arrives between two checks, or in which one of the queued
// sources stops delivering while others go on, ends and is reported as idle
// with EventError("Relay <session> is idle[, no data was received from
// server]", relay id). The watchdog judges what the sources sent, not what
// the thread has read of it: a check that finds input waiting unread in the
// relay's sockets (the thread had no turn for a while) looks again 10 ms
// later, once the loop has read it (a period's worth of looks at most: a
// loop that cannot keep up with its input is judged then). At the end of a run every queue hands on
// what it still holds and sends its EventBye.
//
// The data queues report each frame they read through RTPNotification.
//
// Threads: init, getDataQueue, reset, work and stop are called by the ES
// relay on the manager's command thread, never during another of them; a
// run (threadDoWork), the watchdog, notifyReadFrame and everything the
// queues and measurements do run on the worker thread, the only one that
// drives the relay's environment while a run lasts. stop() ends a run from
// any state: a stop that races with a run's start still ends it. work()
// and stop() block up to 30 s (ThreadWorker). isStreaming may be called
// from any thread.

#include "DataQueues/RTPDataQueue.h"
#include "IdleCheckTiming.h"
#include "QOSMeasurement.h"
#include "RTPNotification.h"
#include "RTPSourceWrap.h"
#include "ThreadWorker.h"
#include "WakeableScheduler.h"

#include <UsageEnvironment.hh>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

class BasicUsageEnvironment;

namespace Veltora {

class RTPReceptionThread : public ThreadWorker, public RTPNotification {
public:
    static constexpr int64_t CHECK_INTERVAL_US = 5000000; // the read watchdog's period
    static constexpr unsigned QOS_INTERVAL_US = 5000000;

    // Starts the worker thread (ThreadWorker: up to 5 s). The ES relay
    // passes its name as session and "RTP Reception Thread - Relay: " + name.
    RTPReceptionThread(const char* session, uint32_t relayId, const char* threadName, bool measureOnly);
    ~RTPReceptionThread() override;

    // The relay's environment (not owned) and its sources, once, before the
    // first work: one queue per source by its SDP codec name ("H264",
    // "MPA", "AC3", "L16", "MPEG4-GENERIC"; an empty entry for any other and
    // for an empty source) and one measurement per non-empty source.
    virtual void init(BasicUsageEnvironment* env, const std::vector<std::shared_ptr<RTPSourceWrap>>& sources);
    // RTPNotification: counts a frame for the watchdog.
    void notifyReadFrame(unsigned sourceIndex) override;

    // Entry `index` of the queues (empty for a source without one); index
    // below the number of sources given to init.
    std::shared_ptr<RTPDataQueue> getDataQueue(uint32_t index);
    // The first listener registered (the ES manager) also receives every
    // queue's buffer error.
    void registerListener(std::shared_ptr<EventListener> listener) override;
    // Whether the last watchdog check of the current run saw a frame.
    bool isStreaming();

    void threadDoWork(std::shared_ptr<ThreadMessage> message) override;
    // Starts a run; returns once it runs.
    void work() override;
    // Ends the run (if any) and returns once it has ended.
    void stop() override;
    // Drops the queues (between runs).
    void reset() override;

    void scheduleCheck();
    static void clientCheckStatusTask(void* clientData);
    void checkReadStatus();

    static std::shared_ptr<Logger> logger; // "Veltora.RTPReceptionThread"

protected:
    // Ends the run and reports the relay idle with `text`.
    void declareIdle(const std::string& text);
    std::string sessionTag() const;
    // Whether the run has data queues and none has a listener (no one is
    // served from the relay). Loop thread.
    bool nobodyListens();

    std::string m_session;
    uint32_t m_relayId;
    bool m_measureOnly;
    BasicUsageEnvironment* m_basicUsageEnv;
    TaskScheduler* m_taskScheduler;
    EventLoopWatchVariable m_watchVariable; // the loop runs while it is 0
    // The loop's wake (null when its scheduler is not wakeable): stop()
    // raises the watch variable from another thread and wakes the loop.
    std::shared_ptr<WakeableScheduler::LoopWake> m_loopWake;
    std::atomic<bool> m_stopRequested;      // set by stop(), cleared by work()
    std::vector<std::shared_ptr<RTPDataQueue>> m_dataQueues;
    std::vector<std::shared_ptr<QOSMeasurement>> m_qosMeasurements;
    uint64_t m_framesRead;                      // this run
    std::atomic<uint64_t> m_lastFramesRead;     // as the last check saw it
    uint32_t m_idleChecks;                      // checks without any frame this run
    std::vector<uint64_t> m_sourceFrames;       // this run, per source index
    std::vector<uint64_t> m_sourceFramesAtCheck; // per source, as the last check saw them
    uint32_t m_checks;                           // checks this run
    TaskToken m_checkTask;
    IdleCheckTiming m_checkTiming{CHECK_INTERVAL_US};
};

} // namespace Veltora
