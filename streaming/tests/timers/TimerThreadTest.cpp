// The timer thread: timers fire once, in their window and in order, and are
// forgotten; clearing sends nothing; the check loop ends promptly; a failing
// listener costs no timer; the last owner may let go from a listener.
#include "CapturingLogger.h"
#include "EventError.h"
#include "TimerEvent.h"
#include "TimerThread.h"
#include "WorkerSupport.h"
#include "createObject.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace Veltora;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

// Null comes back both for a null event and for an event of another type, such as an EventError,
// so the hooks test the result before calling getId and one listener can sort both kinds of event.
std::shared_ptr<TimerEvent> asTimer(const std::shared_ptr<Event>& event)
{
    return std::dynamic_pointer_cast<TimerEvent>(event);
}

TEST(TimerThread, firesEachTimerOnceInItsWindowAndInOrder)
{
    // Milliseconds between checks; it is also part of the upper bound asserted below, because a
    // timer is noticed only when a check comes round.
    const uint32_t PERIOD = 20;
    auto log = std::make_shared<CapturingLogger>();
    auto timers = createObject<TimerThread>(log, "timers", PERIOD);
    // A listener may arm the next timer from inside its receive.
    auto recorder = std::make_shared<QueueingListener>([&timers](const std::shared_ptr<Event>& event) {
        // The hook runs before the event is queued, so timer 5 is already armed when the test
        // takes timer 4 from the recorder.
        if (asTimer(event) && asTimer(event)->getId() == 4)
            timers->addTimer(createObject<TimerEvent>(5, 10));
    });
    timers->registerListener(recorder);

    struct Armed {
        uint32_t id;
        uint32_t timeout;
    };
    // Timer 4 is added last but is due before 2 and 3, so firing in order of adding would not
    // pass; 2 and 3 share a time-out to test the tie.
    const std::vector<Armed> armed = {{1, 0}, {2, 120}, {3, 120}, {4, 40}};
    for (const Armed& a : armed)
        timers->addTimer(createObject<TimerEvent>(a.id, a.timeout));

    // On an idle machine the order is 1, 4, 5, 2, 3; a loaded one may check
    // late and clear 4, 2 and 3 together, so only the order that holds
    // whatever the load is asserted.
    const std::vector<uint32_t> timeouts = {0, 120, 120, 40, 10}; // by id - 1
    std::vector<uint32_t> order;
    for (size_t n = 0; n < timeouts.size(); ++n) {
        std::shared_ptr<TimerEvent> timer = asTimer(recorder->next());
        ASSERT_NE(nullptr, timer);
        const uint32_t id = timer->getId();
        // This has to be an ASSERT: the id indexes timeouts below, and an id of 0 would wrap id -
        // 1 to a huge index.
        ASSERT_TRUE(id >= 1 && id <= 5) << id;
        order.push_back(id);
        EXPECT_STREQ("Timer event", timer->getDescription());
        EXPECT_FALSE(timer->isBye());
        // Strictly after its time, and at most a period later (plus a
        // generous allowance for a loaded machine).
        const int64_t cleared = timer->getClearingTimeInMs();
        // For timer 4 the time-out is timeouts[3] = 40, so its clearing time must be above 40 and
        // at most 40 + 20 + 1000 = 1060.
        EXPECT_GT(cleared, static_cast<int64_t>(timeouts[id - 1])) << "timer " << id;
        EXPECT_LE(cleared, static_cast<int64_t>(timeouts[id - 1] + PERIOD + 1000)) << "timer " << id;
    }
    // Position of an id in the firing order: for 1, 4, 5, 2, 3, at(5) is 2. A missing id gives
    // order.size(), which could pass as "later", so the sorted comparison below is needed too.
    auto at = [&order](uint32_t id) { return std::find(order.begin(), order.end(), id) - order.begin(); };
    EXPECT_EQ(1u, order.front());
    EXPECT_LT(at(4), at(5)) << "5 is armed when 4 fires";
    EXPECT_LT(at(2), at(3)) << "equal time-outs fire in the order they were added";
    std::vector<uint32_t> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3, 4, 5}), sorted);
    EXPECT_EQ(0u, timers->getTimersWaiting());
    // The fifth event can arrive while the check loop is still finishing, so its end is polled for
    // before the log and the leftover events are looked at.
    ASSERT_TRUE(within10s([&] { return !timers->isWorking(); }));
    EXPECT_TRUE(log->has(Logger::DEBUG, "TimerThread -> No more timers"));
    EXPECT_TRUE(log->has(Logger::DEBUG, "TimerThread -> Done! End of work"));
    EXPECT_TRUE(log->has(Logger::DEBUG, "TimerThread::addTimer -> Adding a new timer event"));
    EXPECT_EQ(0u, recorder->pending()) << "each timer fires once";
}

TEST(TimerThread, clearedTimersAreNeverSent)
{
    auto log = std::make_shared<CapturingLogger>();
    auto timers = createObject<TimerThread>(log, "timers", 10);
    auto recorder = std::make_shared<QueueingListener>();
    timers->registerListener(recorder);

    // The test keeps this pointer so that it can read the clearing time again after the timer has
    // been flushed.
    auto timer = createObject<TimerEvent>(9, 60);
    EXPECT_EQ(0, timer->getClearingTimeInMs()) << "never checked";
    timers->addTimer(timer);
    timers->addTimer(createObject<TimerEvent>(10, 80));
    EXPECT_EQ(2u, timers->getTimersWaiting());
    timers->clearAllTimers();
    EXPECT_EQ(0u, timers->getTimersWaiting());
    EXPECT_TRUE(log->has(Logger::DEBUG, "TimerThread::clearAllTimers -> Flushing all pending timers"));

    ASSERT_TRUE(within10s([&] { return !timers->isWorking(); }));
    // Longer than the later time-out plus one period (80 + 10 ms), so a timer that survived the
    // clearing would have shown up by now.
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(0u, recorder->pending());
    EXPECT_EQ(0, timer->getClearingTimeInMs());
}

TEST(TimerThread, checkLoopEndsPromptlyOnStopAndOnDestruction)
{
    // A period of a minute: only the early end of the pause lets these
    // return within seconds.
    auto timers = createObject<TimerThread>(quietLogger(), "slow timers", 60000);
    // Ten minutes, so the timer cannot expire during the test and stays pending throughout.
    timers->addTimer(createObject<TimerEvent>(1, 600000));
    ASSERT_TRUE(within10s([&] { return timers->isWorking(); }));
    // Gives the loop time to enter its one-minute pause, so that stop() has a pause to cut short.
    std::this_thread::sleep_for(milliseconds(50));

    auto start = steady_clock::now();
    timers->stop();
    EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_FALSE(timers->isWorking());
    EXPECT_EQ(1u, timers->getTimersWaiting()) << "stopping the loop keeps the timers";

    // Destroyed with a timer pending and the loop running again.
    timers->addTimer(createObject<TimerEvent>(2, 600000));
    ASSERT_TRUE(within10s([&] { return timers->isWorking(); }));
    // Taken before the reset, since the object cannot be asked afterwards; tracked() needs only
    // the id.
    const ThreadId thread = timers->getThreadId();
    start = steady_clock::now();
    timers.reset();
    EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_FALSE(tracked(thread));
}

TEST(TimerThread, failingListenerLosesNoTimer)
{
    // Timers 1 and 2 expire together and go out in the same check.
    auto timers = createObject<TimerThread>(quietLogger(), "timers", 100);
    // The throw comes before the push, so timer 1 never enters this listener's own queue; the test
    // reads only the recorder's.
    auto thrower = std::make_shared<QueueingListener>([](const std::shared_ptr<Event>& event) {
        if (asTimer(event) && asTimer(event)->getId() == 1)
            throw std::runtime_error("listener failed");
    });
    auto recorder = std::make_shared<QueueingListener>();
    timers->registerListener(thrower);
    timers->registerListener(recorder);

    timers->addTimer(createObject<TimerEvent>(1, 50));
    timers->addTimer(createObject<TimerEvent>(2, 50));
    // Due well after the first two, so it shows that the loop goes on checking after the failure.
    timers->addTimer(createObject<TimerEvent>(3, 300));

    std::vector<std::string> heard;
    // Four events are three timers plus one failure report. An event that is neither kind adds
    // nothing, and the comparison below then fails on the shorter list.
    for (int i = 0; i < 4; ++i) {
        std::shared_ptr<Event> event = recorder->next();
        if (auto timer = asTimer(event))
            heard.push_back("timer " + std::to_string(timer->getId()));
        else if (auto error = std::dynamic_pointer_cast<EventError>(event))
            heard.push_back(error->m_message + " (" + std::to_string(error->m_code) + ")");
    }
    const std::string failure = "timers encountered an error, STD exception: listener failed (0)";
    const std::vector<std::string> expected = {"timer 1", "timer 2", failure, "timer 3"};
    // Sorted copies are compared because the failure report may come before or after timer 2; only
    // the first and last places are asserted.
    std::vector<std::string> sorted = heard, expectedSorted = expected;
    std::sort(sorted.begin(), sorted.end());
    std::sort(expectedSorted.begin(), expectedSorted.end());
    EXPECT_EQ(expectedSorted, sorted) << "every timer and one failure report";
    EXPECT_EQ("timer 1", heard.front());
    EXPECT_EQ("timer 3", heard.back());
    EXPECT_EQ(0u, timers->getTimersWaiting());
}

TEST(TimerThread, lastOwnerMayLetGoFromAListener)
{
    auto timers = createObject<TimerThread>(quietLogger(), "timers", 10);
    const ThreadId thread = timers->getThreadId();
    std::weak_ptr<TimerThread> watch = timers;
    // A shared pointer to a shared pointer: std::function may copy the hook, and every copy must
    // clear the same inner pointer. Clearing it again for timer 2 would do nothing.
    auto owner = std::make_shared<std::shared_ptr<TimerThread>>(timers);
    auto dropper = std::make_shared<QueueingListener>([owner](const std::shared_ptr<Event>&) { owner->reset(); });
    timers->registerListener(dropper);
    timers->addTimer(createObject<TimerEvent>(1, 0));
    timers->addTimer(createObject<TimerEvent>(2, 30));
    // From here the inner pointer is the only strong reference the test holds, unless the hook has
    // already cleared it.
    timers.reset();

    ASSERT_NE(nullptr, dropper->next());
    // The event is queued from inside the delivery, so the object and its thread may outlive
    // next() briefly; both ends are polled for.
    EXPECT_TRUE(within10s([&] { return watch.expired() && !tracked(thread); }));
}

} // namespace
