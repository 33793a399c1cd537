// The worker's fixed limits (5 s start, 30 s posts and destructor) are
// answer limits: exact whatever the card's time scale, which shortens only
// periods (sleeps, a gate's wait, a queue's pop, timers).
#include "CapturingLogger.h"
#include "ThreadWorker.h"
#include "TimeOutException.h"
#include "WorkerSupport.h"
#include "TimeScale.h"
#include "TimerEvent.h"
#include "createObject.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

using namespace Veltora;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

// Before main, so before the library first reads the scale.
const bool timeScaled = setenv("QRD_TIME_SCALE", "10", 1) == 0;

TEST(WorkerLimits, workThatIsNeverCompletedTimesOut)
{
    ASSERT_TRUE(timeScaled);
    auto worker = createObject<ScriptedWorker>(quietLogger(), "silent", [](ScriptedWorker&, const auto&) {});
    const auto start = steady_clock::now();
    try {
        worker->work();
        FAIL() << "work() returned without completion";
    } catch (const TimeOutException& e) {
        EXPECT_STREQ("ThreadGate::enter, timeout reached", e.what());
    }
    EXPECT_GE(steady_clock::now() - start, milliseconds(30000)); // not shortened by the scale
    worker->stop(); // the loop itself is fine
}

// A threadDoWork that ignores hasMessage and never returns in time: the
// destructor gives up after its limit, throws nothing, and the thread ends
// later without touching the destroyed worker.
class Stuck : public ThreadWorker {
public:
    Stuck(std::shared_ptr<Logger> logger, std::shared_ptr<ThreadGate> release)
        : ThreadWorker(std::move(logger), "stuck"), m_release(std::move(release))
    {
    }
    void threadDoWork(std::shared_ptr<ThreadMessage> message) override
    {
        std::shared_ptr<ThreadGate> release = m_release; // this object may be gone when it opens
        message->signalDone();
        release->enter(WAIT_NO_LIMIT);
    }

private:
    std::shared_ptr<ThreadGate> m_release;
};

TEST(WorkerLimits, destructorGivesUpOnAThreadThatDoesNotLeave)
{
    auto logger = std::make_shared<CapturingLogger>();
    auto release = createObject<ThreadGate>();
    auto worker = createObject<Stuck>(logger, release);
    const ThreadId id = worker->getThreadId();
    worker->work();

    const auto start = steady_clock::now();
    EXPECT_NO_THROW(worker.reset());
    EXPECT_GE(steady_clock::now() - start, milliseconds(30000));
    EXPECT_TRUE(logger->has(Logger::ERROR, "THREAD WORKER - stuck, thread did not leave within 30 s; left to end on its own"));
    EXPECT_TRUE(tracked(id));

    release->unlock();
    EXPECT_TRUE(untrackedWithin10s(id));
}

// Every period follows the one rule: the card's value, divided by the scale
// once, in the primitive that waits. An answer limit is never divided.
TEST(WorkerLimits, periodsFollowTheTimeScaleAnswerLimitsDoNot)
{
    ASSERT_TRUE(timeScaled);
    auto closed = createObject<ThreadGate>();
    auto empty = createObject<ThreadQueue<int>>();
    struct Case {
        const char* wait;
        std::function<void()> run;
    };
    const std::vector<Case> periods = {
        {"ThreadGate::wait(1000 ms)", [&] { closed->wait(1000); }},
        {"ThreadQueue::pop(1 s)", [&] { EXPECT_THROW(empty->pop(1), TimeOutException); }},
        {"sleepExecution(1000 ms)", [] { sleepExecution(1000); }},
        {"a 1000 ms timer", [] {
             auto timer = createObject<TimerEvent>(1, 1000);
             while (!timer->hasExpired())
                 std::this_thread::sleep_for(milliseconds(1));
         }},
    };
    for (const Case& c : periods) {
        SCOPED_TRACE(c.wait);
        const auto start = steady_clock::now();
        c.run();
        const auto waited = steady_clock::now() - start;
        EXPECT_GE(waited, milliseconds(100));
        EXPECT_LT(waited, milliseconds(1000)) << "not shortened";
    }
    EXPECT_EQ(100000, scaledMicroseconds(1000000)); // a live555 task delay
    EXPECT_EQ(0, scaledMicroseconds(0));
    EXPECT_EQ(1, scaledMicroseconds(1));

    const auto start = steady_clock::now();
    EXPECT_THROW(closed->enter(1), TimeOutException);
    EXPECT_GE(steady_clock::now() - start, milliseconds(1000)) << "ThreadGate::enter(1 s) was shortened";
}

} // namespace
