// Gates and queues: their limits in seconds and milliseconds, no limit, and
// the behaviour of a queue destroyed under its waiters.
#include "CancelException.h"
#include "ThreadGate.h"
#include "ThreadQueue.h"
#include "TimeOutException.h"
#include "WorkerSupport.h"
#include "createObject.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace Veltora;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

// Runs gates and queues against real threads: one blocks in enter, wait or pop while another opens
// the gate, pushes an element or destroys the queue. The limits are checked by tables whose rows
// each get a fresh object and bounds on the time waited, the lower one tight and the upper one
// seconds wide for a loaded machine. Helper threads own a copy of the smart pointer, so the object
// outlives them; the destruction test hands out a raw pointer instead, so that its own reset is
// what ends the queue.
const int NEVER = -1;

// The cast truncates, so 999.9 ms reads as 999 and fails a lower bound of 1000: a wait that ends
// early is not rounded up into a pass.
milliseconds since(steady_clock::time_point start)
{
    return std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
}

TEST(ThreadGate, limitsAsTheirUnitsSay)
{
    // The two differ when time runs out: enter throws TimeOutException while wait just returns, so
    // every WAIT row expects no throw, even on a gate that stays closed.
    enum Op { ENTER, WAIT };
    struct Case {
        const char* name;
        Op op;
        uint32_t limit;   // seconds for enter, milliseconds for wait
        bool openBefore;
        int openAfterMs;  // another thread opens the gate then; NEVER: stays closed
        bool throws;
        milliseconds atLeast;
        milliseconds below;
    };
    // The bounds tell the units apart: enter(1) counted in milliseconds would end well before 1000
    // ms, and wait(300) counted in seconds would go far past 2300 ms.
    const std::vector<Case> cases = {
        {"enter(5) on an open gate", ENTER, 5, true, NEVER, false, milliseconds(0), milliseconds(1000)},
        {"enter(0) on a closed gate", ENTER, 0, false, NEVER, true, milliseconds(0), milliseconds(1000)},
        {"enter(1) on a gate that stays closed", ENTER, 1, false, NEVER, true, milliseconds(1000), milliseconds(3000)},
        {"enter(5) opened after 200 ms", ENTER, 5, false, 200, false, milliseconds(200), milliseconds(4000)},
        {"enter(no limit) opened after 200 ms", ENTER, WAIT_NO_LIMIT, false, 200, false, milliseconds(200),
         milliseconds(4000)},
        {"wait(0) on a closed gate", WAIT, 0, false, NEVER, false, milliseconds(0), milliseconds(1000)},
        {"wait(300) on a gate that stays closed", WAIT, 300, false, NEVER, false, milliseconds(300),
         milliseconds(2300)},
        {"wait(5000) opened after 200 ms", WAIT, 5000, false, 200, false, milliseconds(200), milliseconds(4000)},
        {"wait(no limit) opened after 200 ms", WAIT, WAIT_NO_LIMIT, false, 200, false, milliseconds(200),
         milliseconds(4000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto gate = createObject<ThreadGate>();
        if (c.openBefore)
            gate->unlock();
        const auto start = steady_clock::now(); // before the opener starts counting
        std::thread opener;
        // Holding `c` by reference is fine because the thread is joined before this iteration
        // ends.
        if (c.openAfterMs != NEVER)
            opener = std::thread([gate, &c] {
                std::this_thread::sleep_for(milliseconds(c.openAfterMs));
                gate->unlock();
            });
        bool threw = false;
        try {
            if (c.op == ENTER)
                gate->enter(c.limit);
            else
                gate->wait(c.limit);
        } catch (const TimeOutException& e) {
            threw = true;
            EXPECT_STREQ("ThreadGate::enter, timeout reached", e.what());
        }
        // Measured before the join: an enter that wrongly returned at 0 ms would otherwise be
        // stretched to the opener's 200 ms and pass.
        const auto waited = since(start);
        if (opener.joinable())
            opener.join();
        EXPECT_EQ(c.throws, threw);
        EXPECT_GE(waited, c.atLeast);
        EXPECT_LT(waited, c.below);
    }
}

TEST(ThreadGate, staysOpenUntilLockedAgain)
{
    ThreadGate gate;
    EXPECT_TRUE(gate.isLocked());
    gate.unlock();
    EXPECT_FALSE(gate.isLocked());
    // Passing does not close the gate behind the caller. With limit 0 a gate that did close would
    // throw on the second round instead of blocking.
    for (int i = 0; i < 3; ++i)
        EXPECT_NO_THROW(gate.enter(0));
    gate.lock();
    EXPECT_THROW(gate.enter(0), TimeOutException);
}

TEST(ThreadGate, opensForEveryWaiter)
{
    auto gate = createObject<ThreadGate>();
    std::atomic<int> through{0};
    std::vector<std::thread> waiters;
    // Were only one waiter released, the others would time out after 10 s, and an exception
    // leaving a thread function ends the whole test program.
    for (int i = 0; i < 4; ++i)
        waiters.emplace_back([gate, &through] {
            gate->enter(10);
            ++through;
        });
    // Gives the waiters time to block first. One that is late finds the gate open and still
    // passes, so the count does not depend on this delay.
    std::this_thread::sleep_for(milliseconds(100));
    gate->unlock();
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(4, through.load());
}

TEST(ThreadQueue, popLimitsInSeconds)
{
    struct Case {
        const char* name;
        std::vector<int> preloaded;
        int pushAfterMs; // value 99 pushed by another thread then
        uint32_t limit;
        bool throws;
        // Compared only when pop returns; the 0 in the throwing rows is never looked at.
        int expected;
        milliseconds atLeast;
        milliseconds below;
    };
    const std::vector<Case> cases = {
        {"pop(1) on a queue that stays empty", {}, NEVER, 1, true, 0, milliseconds(1000), milliseconds(3000)},
        {"pop(0) on an empty queue", {}, NEVER, 0, true, 0, milliseconds(0), milliseconds(1000)},
        {"pop(1) takes the oldest at once", {1, 2}, NEVER, 1, false, 1, milliseconds(0), milliseconds(1000)},
        {"pop(5) with a push after 200 ms", {}, 200, 5, false, 99, milliseconds(200), milliseconds(4000)},
        {"pop(no limit) with a push after 200 ms", {}, 200, WAIT_NO_LIMIT, false, 99, milliseconds(200),
         milliseconds(4000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto queue = createObject<ThreadQueue<int>>();
        for (int value : c.preloaded)
            queue->push(std::make_shared<int>(value));
        const auto start = steady_clock::now();
        std::thread producer;
        if (c.pushAfterMs != NEVER)
            producer = std::thread([queue, &c] {
                std::this_thread::sleep_for(milliseconds(c.pushAfterMs));
                queue->push(std::make_shared<int>(99));
            });
        try {
            std::shared_ptr<int> value = queue->pop(c.limit);
            EXPECT_FALSE(c.throws);
            EXPECT_EQ(c.expected, *value);
        } catch (const TimeOutException& e) {
            EXPECT_TRUE(c.throws);
            EXPECT_STREQ("ThreadQueue::waitIfEmpty, timeout for a new element", e.what());
        }
        const auto waited = since(start);
        // Joined before the size check, so no push is still running when the elements are counted.
        if (producer.joinable())
            producer.join();
        EXPECT_GE(waited, c.atLeast);
        EXPECT_LT(waited, c.below);
        // One element was taken from a preloaded queue, so {1, 2} leaves 1. Empty rows leave 0, as
        // a pushed 99 was popped again; the test for empty keeps 0 - 1 from wrapping around.
        EXPECT_EQ(c.preloaded.empty() ? 0u : c.preloaded.size() - 1, queue->size());
    }
}

TEST(ThreadQueue, keepsEachProducersOrder)
{
    const int producers = 4, perProducer = 2000;
    auto queue = createObject<ThreadQueue<std::pair<int, int>>>();
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
        threads.emplace_back([queue, p] {
            for (int i = 0; i < perProducer; ++i)
                queue->push(std::make_shared<std::pair<int, int>>(p, i));
        });
    // Maps a producer to the number expected from it next, starting at 0 on first sight. Producers
    // may interleave freely: (2,0), (0,0), (2,1) passes, while (2,1) ahead of (2,0) fails.
    std::map<int, int> next;
    for (int n = 0; n < producers * perProducer; ++n) {
        auto item = queue->pop(10);
        EXPECT_EQ(next[item->first], item->second) << "producer " << item->first;
        // Set from the element received, not counted up, so one gap gives one failure: expecting 5
        // and getting 7 makes 8 the next expected.
        next[item->first] = item->second + 1;
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(0u, queue->size());
}

// Lets the test see when its waiters are inside the queue.
template <typename T>
class ProbeQueue : public ThreadQueue<T> {
public:
    // Reads the count under the queue's own mutex. The `this->` is required because the base class
    // depends on T.
    unsigned waiters()
    {
        std::lock_guard<std::mutex> lock(this->m_mutex);
        return this->m_waiters;
    }
};

TEST(ThreadQueue, destroyedUnderItsWaitersCancelsThem)
{
    auto queue = createObject<ProbeQueue<std::string>>();
    // A shared pointer held by the waiters would keep the queue alive, and the reset below would
    // destroy nothing.
    ProbeQueue<std::string>* raw = queue.get();
    std::atomic<int> canceled{0};
    std::vector<std::thread> waiters;
    // One wait without limit and one with; 30 s lies beyond the 10 s bound at the end, so running
    // out of time cannot pass for a cancellation.
    for (uint32_t limit : {WAIT_NO_LIMIT, 30u})
        waiters.emplace_back([raw, limit, &canceled] {
            try {
                raw->pop(limit);
            } catch (const CancelException& e) {
                EXPECT_STREQ("ThreadQueue is canceled", e.what());
                ++canceled;
            }
        });
    const auto start = steady_clock::now();
    // Both must be inside pop before the reset, or a late thread would call into a destroyed
    // queue.
    ASSERT_TRUE(within10s([raw] { return raw->waiters() >= 2; }));
    ASSERT_EQ(2u, raw->waiters());

    queue.reset(); // returns once both waiters are out
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(2, canceled.load());
    EXPECT_LT(since(start), milliseconds(10000));
}

TEST(ThreadQueue, destroyedWithElementsReleasesThem)
{
    auto element = std::make_shared<int>(5);
    {
        auto queue = createObject<ThreadQueue<int>>();
        queue->push(element);
        // The test's reference and the queue's: the queue shares the element instead of copying
        // the int.
        EXPECT_EQ(2, element.use_count());
    }
    EXPECT_EQ(1, element.use_count());
}

} // namespace
