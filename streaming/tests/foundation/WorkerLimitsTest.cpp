// The worker's fixed limits (5 s start, 30 s posts and destructor), run ten
// times faster through the card's time scale so that a test shows them.
#include "CapturingLogger.h"
#include "ThreadWorker.h"
#include "TimeOutException.h"
#include "WorkerSupport.h"
#include "createObject.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>

using namespace Veltora;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

// Before main, so before the library first reads the scale: 30 s become 3 s.
const bool timeScaled = setenv("QRD_TIME_SCALE", "10", 1) == 0;

TEST(WorkerLimits, workThatIsNeverCompletedTimesOut)
{
    ASSERT_TRUE(timeScaled);
    auto worker = createObject<ScriptedWorker>(nullptr, "silent", [](ScriptedWorker&, const auto&) {});
    const auto start = steady_clock::now();
    try {
        worker->work();
        FAIL() << "work() returned without completion";
    } catch (const TimeOutException& e) {
        EXPECT_STREQ("ThreadGate::enter, timeout reached", e.what());
    }
    const auto waited = steady_clock::now() - start;
    EXPECT_GE(waited, milliseconds(3000));
    EXPECT_LT(waited, milliseconds(10000));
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
    const auto waited = steady_clock::now() - start;
    EXPECT_GE(waited, milliseconds(3000));
    EXPECT_LT(waited, milliseconds(15000));
    EXPECT_TRUE(logger->has(Logger::ERROR, "THREAD WORKER - stuck, thread did not leave within 30 s; left to end on its own"));
    EXPECT_TRUE(tracked(id));

    release->unlock();
    EXPECT_TRUE(untrackedWithin10s(id));
}

} // namespace
