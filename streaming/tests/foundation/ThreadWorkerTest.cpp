// Worker threads: start-up, posting and completion, failures, the thread
// registry, and the end of a worker whose last owner lets go on its own thread.
#include "CapturingLogger.h"
#include "Exception.h"
#include "EventError.h"
#include "GlobalThreadTracker.h"
#include "PingEvent.h"
#include "RTPEventStartRelay.h"
#include "ThreadMsgEvent.h"
#include "ThreadWorker.h"
#include "TimeOutException.h"
#include "WorkerSupport.h"
#include "createObject.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <pthread.h>
#include <sched.h>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Veltora;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

// Drives ThreadWorker from the outside: a test builds a worker around a handler, posts messages
// with work or queueMessage, and watches the results through the messages, the captured log, the
// listeners and the registry of threads. Handlers run on the worker's thread and call signalDone
// to release a poster that waits; one that throws instead leaves its message uncompleted and
// reaches the listeners as an EventError. Variables that a handler captures by reference are
// declared before the worker, so they outlive its thread. The last test has no owner left to stop
// the worker and follows its end through the registry.
void completeAtOnce(ScriptedWorker&, const std::shared_ptr<ThreadMessage>& message)
{
    message->signalDone();
}

TEST(ThreadWorker, startsRegisteredAndLeavesTheRegistryWhenDestroyed)
{
    auto logger = std::make_shared<CapturingLogger>();
    // Written on the worker's thread and read here. The handler stores it before signalDone, so it
    // is set by the time work() returns.
    std::atomic<pthread_t> workerThread{};
    auto worker = createObject<ScriptedWorker>(logger, "tracked", [&](ScriptedWorker&, const auto& message) {
        workerThread = pthread_self();
        message->signalDone();
    });

    // The constructor returned: the thread runs its loop and is registered.
    const ThreadId id = worker->getThreadId();
    std::vector<THREAD_INFO> threads;
    GlobalThreadTracker->getThreads(threads);
    bool found = false;
    // Searched by id, since the registry is global and may list other threads too.
    for (const auto& info : threads)
        if (info.id == id) {
            found = true;
            EXPECT_EQ("tracked", info.name);
            EXPECT_EQ(0u, info.value);
        }
    EXPECT_TRUE(found);

    // The id is the thread's whole handle.
    worker->work();
    EXPECT_EQ(static_cast<ThreadId>(workerThread.load()), id);
    // Logged once the gate is open, so only sure to be there now.
    EXPECT_TRUE(logger->has(Logger::DEBUG, "THREAD WORKER - tracked, READY TO GO"));

    worker.reset();
    EXPECT_FALSE(tracked(id)) << "the entry is gone once the destructor has joined";
    // The full sequence can be compared only now that the worker is gone and adds no more lines.
    // READY TO GO is taken out first: the worker writes it after the constructor may have
    // returned, so its place among the lines of the posting thread varies.
    EXPECT_EQ((std::vector<std::string>{
                  "ThreadWorker - tracked, create thread", "ThreadWorker - tracked, waiting for creation...",
                  "ThreadWorker - tracked, created", "THREAD WORKER - tracked, Sending work message",
                  "THREAD WORKER - tracked, ACTION WORK", "THREAD WORKER - SENDING EXIT MESSAGE...",
                  "THREAD WORKER - tracked, ACTION EXIT", "THREAD WORKER - tracked, LEAVING...",
                  "THREAD WORKER - DESTROYED!"}),
              [&] {
                  auto all = logger->messages(Logger::DEBUG);
                  all.erase(std::remove(all.begin(), all.end(), "THREAD WORKER - tracked, READY TO GO"), all.end());
                  return all;
              }());
}

TEST(ThreadWorker, workReturnsOnceSignalledWhileTheWorkGoesOn)
{
    auto release = createObject<ThreadGate>();
    auto worker = createObject<ScriptedWorker>(quietLogger(), "long work", [release](ScriptedWorker&, const auto& message) {
        // Completing the message before blocking is what lets work() return early. The handler
        // then sits at the closed gate, so isWorking() is sure to be true until the unlock.
        message->signalDone();
        release->enter(WAIT_NO_LIMIT);
    });
    EXPECT_FALSE(worker->isWorking());
    worker->work();
    EXPECT_TRUE(worker->isWorking());
    release->unlock();
    // The unlock only lets the handler go on; without this wait the next check would race with its
    // return.
    worker->waitForWorkCompletion();
    EXPECT_FALSE(worker->isWorking());
}

TEST(ThreadWorker, stopEndsALoopThatPollsForMessages)
{
    std::atomic<bool> loopLeft{false};
    auto worker = createObject<ScriptedWorker>(quietLogger(), "poller", [&](ScriptedWorker& self, const auto& message) {
        message->signalDone();
        // Nothing else is posted to this worker, so the poll ends only if stop() itself makes a
        // message show up in the queue.
        while (!self.hasMessage())
            sleepExecution(1);
        loopLeft = true;
    });
    worker->work();
    const auto start = steady_clock::now();
    worker->stop();
    // Read right after stop(), so stop() must have waited for the handler to leave, not merely
    // asked it to.
    EXPECT_TRUE(loopLeft);
    EXPECT_FALSE(worker->isWorking());
    EXPECT_LT(steady_clock::now() - start, milliseconds(5000));
}

TEST(ThreadWorker, queuedCommandCarriesTheHandlersVerdict)
{
    auto worker = createObject<ScriptedWorker>(quietLogger(), "commands", [](ScriptedWorker&, const auto& message) {
        // The cast is unchecked: this handler relies on being given nothing but ThreadMsgEvent
        // messages as work.
        auto carried = std::static_pointer_cast<ThreadMsgEvent>(message);
        // Building a std::string makes this a comparison of text; two const char* would be
        // compared by address.
        if (carried->m_event->getDescription() == std::string("RTP Start event")) {
            // Result and error must be written before signalDone, because the poster reads them as
            // soon as its wait ends.
            carried->m_result = false;
            carried->m_error = "no relay named main";
        }
        message->signalDone();
    });

    auto ping = createObject<ThreadMsgEvent>(createObject<PingEvent>());
    worker->queueMessage(ping, true);
    // The handler left these fields alone for the ping, so success and an empty error are what a
    // message starts with.
    EXPECT_TRUE(ping->m_result);
    EXPECT_EQ("", ping->m_error);

    auto start = createObject<ThreadMsgEvent>(createObject<RTPEventStartRelay>("main"));
    worker->queueMessage(start, false); // returns at once; the wait is the poster's
    start->waitDone(10);
    EXPECT_FALSE(start->m_result);
    EXPECT_EQ("no relay named main", start->m_error);

    worker->queueMessage(nullptr, true); // ignored
    worker->stop();
}

TEST(ThreadWorker, unknownActionsAreLoggedAndCompleted)
{
    auto logger = std::make_shared<CapturingLogger>();
    auto worker = createObject<ScriptedWorker>(logger, "odd", completeAtOnce);
    for (uint32_t action : {0u, 7u, 0xFFFFFFFFu}) {
        // The cast lets through numbers that name no action. The post waits for completion, so a
        // worker that dropped such a message without signalling it would leave the test hanging
        // here.
        auto message = createObject<ThreadMessage>(static_cast<ThreadMessage::ACTION>(action));
        const auto start = steady_clock::now();
        worker->queueMessage(message, true);
        EXPECT_LT(steady_clock::now() - start, milliseconds(5000)) << action;
    }
    EXPECT_EQ((std::vector<std::string>(3, "THREAD WORKER - odd, ACTION UNKNOWN")), logger->messages(Logger::ERROR));
}

TEST(ThreadWorker, failureInWorkIsBroadcastAsErrorAndTheLoopGoesOn)
{
    struct Case {
        std::function<void()> raise;
        std::string text;
    };
    // The rows go from the most specific kind to the least: TimeOutException is reported with the
    // same prefix as Exception, a std exception keeps its text, and a thrown int has none to
    // report.
    const std::vector<Case> cases = {
        {[] { throw Exception("relay table corrupt"); },
         "N encountered an error, VELTORA exception: relay table corrupt"},
        {[] { throw TimeOutException("ThreadGate::enter, timeout reached"); },
         "N encountered an error, VELTORA exception: ThreadGate::enter, timeout reached"},
        {[] { throw std::runtime_error("bad_alloc-ish"); }, "N encountered an error, STD exception: bad_alloc-ish"},
        {[] { throw 42; }, "N encountered an error, unknown exception"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto logger = std::make_shared<CapturingLogger>();
        auto worker = createObject<ScriptedWorker>(logger, "N", [&c](ScriptedWorker&, const auto& message) {
            // A ThreadMsgEvent is let off, so the ping posted later completes with this same
            // handler while the plain WORK message fails.
            if (message->m_action == ThreadMessage::WORK && !std::dynamic_pointer_cast<ThreadMsgEvent>(message))
                c.raise();
            message->signalDone();
        });
        auto first = std::make_shared<QueueingListener>();
        auto second = std::make_shared<QueueingListener>();
        worker->registerListener(first);
        worker->registerListener(second);

        auto failing = createObject<ThreadMessage>(ThreadMessage::WORK);
        // Posted without waiting: the handler throws before signalDone, so a waiting poster would
        // not be released.
        worker->queueMessage(failing, false);
        for (auto* listener : {first.get(), second.get()}) {
            auto event = std::dynamic_pointer_cast<EventError>(listener->next());
            // Asserted, not just expected, as the pointer is dereferenced next; a listener given
            // another kind of event would leave it null.
            ASSERT_NE(nullptr, event);
            EXPECT_EQ(c.text, event->getDescription());
            EXPECT_EQ(0u, event->m_code);
        }
        EXPECT_TRUE(logger->has(Logger::ERROR, "THREAD WORKER: " + c.text));
        EXPECT_THROW(failing->waitDone(0), TimeOutException) << "a failed message is not completed";

        // The loop goes on with the next message.
        auto next = createObject<ThreadMsgEvent>(createObject<PingEvent>());
        worker->queueMessage(next, true);
        EXPECT_TRUE(next->m_result);
    }
}

TEST(ThreadWorker, listenerFailingOnTheErrorIsLogged)
{
    class Throwing : public EventListener {
    public:
        void receive(std::shared_ptr<Event>) override { throw std::logic_error("cannot take it"); }
    };
    auto logger = std::make_shared<CapturingLogger>();
    // Throws on whatever it is given and never completes a message, which is why the WORK below is
    // posted without waiting.
    auto worker = createObject<ScriptedWorker>(logger, "W", [](ScriptedWorker&, const auto&) {
        throw Exception("boom");
    });
    auto throwing = std::make_shared<Throwing>();
    auto after = std::make_shared<QueueingListener>();
    // Registered ahead of the listener that works, to show that one failing does not keep the
    // error from the other.
    worker->registerListener(throwing);
    worker->registerListener(after);

    worker->queueMessage(createObject<ThreadMessage>(ThreadMessage::WORK), false);
    auto event = after->next();
    EXPECT_STREQ("W encountered an error, VELTORA exception: boom", event->getDescription());
    // Stopping also orders the next check: the loop may still be busy with the failed broadcast
    // when `after` has its event, and stop() returns once that is over.
    worker->stop(); // the loop is still alive
    EXPECT_TRUE(logger->has(Logger::ERROR, "THREAD WORKER - W, a listener failed on the error event: cannot take it"));
}

TEST(ThreadWorker, logsItsSchedulingPolicy)
{
    auto logger = std::make_shared<CapturingLogger>();
    auto worker = createObject<ScriptedWorker>(logger, "sched", completeAtOnce);
    worker->logPriority();
    EXPECT_TRUE(logger->has(Logger::INFO, "ThreadWorker::logPriority -> INHERITED, policy=SCHED_OTHER, priority=0"));

    // Tests run with QRD_NO_SCHED_FIFO=1: the worker keeps its policy.
    ASSERT_EQ(0, setenv("QRD_NO_SCHED_FIFO", "1", 1));
    // A skipped change counts as success, so callers need not treat the variable as an error.
    EXPECT_TRUE(worker->setRealtimePriority());
    EXPECT_TRUE(logger->has(Logger::INFO, "ThreadWorker::setRealtimePriority -> SKIPPED, QRD_NO_SCHED_FIFO is set"));
    // Exactly the two lines so far, the inherited policy and the skip: nothing claims that a
    // priority was applied.
    EXPECT_EQ(2u, logger->messages(Logger::INFO).size());

    // As on the card.
    ASSERT_EQ(0, unsetenv("QRD_NO_SCHED_FIFO"));
    const bool applied = worker->setRealtimePriority();
    // Put back before any check on the outcome can leave the test, since the environment belongs
    // to the whole process and later tests count on it.
    ASSERT_EQ(0, setenv("QRD_NO_SCHED_FIFO", "1", 1));
    // Whether a thread may take SCHED_FIFO depends on the rights of the process, so both outcomes
    // are accepted, each with its own log line.
    if (applied) {
        const int top = sched_get_priority_max(SCHED_FIFO);
        EXPECT_TRUE(logger->has(Logger::INFO, "ThreadWorker::setRealtimePriority -> APPLIED, policy=SCHED_FIFO, "
                                              "priority=" + std::to_string(top)));
        // Reads the policy back, so the change is seen on the thread itself and not just in the
        // line that announced it.
        worker->logPriority();
        EXPECT_TRUE(logger->has(Logger::INFO, "ThreadWorker::logPriority -> INHERITED, policy=SCHED_FIFO, priority=" +
                                                  std::to_string(top)));
    } else {
        const auto errors = logger->messages(Logger::ERROR);
        ASSERT_EQ(1u, errors.size());
        // Only the start of the line is compared, because the error code after it depends on the
        // system.
        EXPECT_EQ(0u, errors[0].find("ThreadWorker::setRealtimePriority -> ERROR pthread_setschedparam, code: "));
    }
}

TEST(ThreadTracker, keepsWholeIdsInAscendingOrder)
{
    auto tracker = createObject<ThreadTracker>();
    // With a 64-bit unsigned long the mask changes nothing and the id needs more than 32 bits, so
    // a registry that cut ids short would fail below. With 32 bits it leaves 0x12345678, which
    // fits.
    const ThreadId wide = static_cast<ThreadId>(0x7f12345678ULL & static_cast<unsigned long long>(~0UL));
    tracker->addThread(20, "twenty", 0);
    tracker->addThread(10, "first ten", 0);
    // Adding an id again replaces its entry: the name becomes "ten" and the value 5, with no
    // second line for 10. It also comes after 20, so the ascending order is not that of insertion.
    tracker->addThread(10, "ten", 5);
    tracker->addThread(wide, "wide", 0);
    tracker->addThread(30, "thirty", 0);
    tracker->removeThread(30);
    // Was never added; removing it must change nothing.
    tracker->removeThread(31);

    // getThreads appends and keeps what the list holds: 1 entry already there plus 10, 20 and the
    // wide id make 4.
    std::vector<THREAD_INFO> list{{1, "already there", 9}};
    tracker->getThreads(list);
    ASSERT_EQ(4u, list.size());
    EXPECT_EQ("already there", list[0].name);
    EXPECT_EQ(10u, list[1].id);
    EXPECT_EQ("ten", list[1].name);
    EXPECT_EQ(5u, list[1].value);
    EXPECT_EQ(20u, list[2].id);
    EXPECT_EQ(wide, list[3].id);
}

// A worker whose last reference drops on its own thread: inside threadDoWork
// (it held itself until then), or when the loop releases the message that
// carries the last reference. m_hold keeps the first WORK busy until the test
// has let go of its own references.
class SelfOwned : public ThreadWorker {
public:
    SelfOwned(std::shared_ptr<std::atomic<ThreadId>> destroyedOn, std::shared_ptr<ThreadGate> hold)
        : ThreadWorker(quietLogger(), "self owned"), m_destroyedOn(std::move(destroyedOn)), m_hold(std::move(hold))
    {
    }
    // Records which thread runs the destructor. The value is shared with the test, which reads it
    // after this object is gone.
    ~SelfOwned() override { *m_destroyedOn = static_cast<ThreadId>(pthread_self()); }
    void threadDoWork(std::shared_ptr<ThreadMessage> message) override
    {
        message->signalDone();
        // The carrying message must not reach the gate or m_keep: it returns here, and the
        // reference inside it goes when the loop releases the message.
        if (std::dynamic_pointer_cast<ThreadMsgEvent>(message))
            return;
        m_hold->enter(WAIT_NO_LIMIT);
        std::shared_ptr<ThreadWorker> last;
        // Swapping into a local delays the destruction to the closing brace, after the last use of
        // a member. When the reference travels in a message, m_keep is null and `last` releases
        // nothing.
        last.swap(m_keep);
    } // `last` may be the last reference: the worker ends here, on its own thread
    // Set by the test to the worker itself, a cycle that keeps it alive until threadDoWork empties
    // this member.
    std::shared_ptr<ThreadWorker> m_keep;

private:
    std::shared_ptr<std::atomic<ThreadId>> m_destroyedOn;
    std::shared_ptr<ThreadGate> m_hold;
};

// An event that keeps a worker alive, carried in a message to that worker.
class Carrier : public Event {
public:
    explicit Carrier(std::shared_ptr<ThreadWorker> worker) : m_worker(std::move(worker)) {}
    const char* getDescription() const override { return "carrier"; }
    // Closes a cycle from worker to queued message to event and back, which lasts until the loop
    // lets go of the message.
    std::shared_ptr<ThreadWorker> m_worker;
};

TEST(ThreadWorker, lastOwnerLettingGoOnTheWorkersOwnThreadEndsIt)
{
    for (bool viaMessage : {false, true}) {
        SCOPED_TRACE(viaMessage ? "the loop drops the carrying message" : "threadDoWork drops the last reference");
        auto destroyedOn = std::make_shared<std::atomic<ThreadId>>(0);
        auto hold = createObject<ThreadGate>();
        auto worker = createObject<SelfOwned>(destroyedOn, hold);
        // Fetched now because the worker can no longer be asked once the test has dropped its
        // reference.
        const ThreadId id = worker->getThreadId();
        if (viaMessage) {
            worker->queueMessage(createObject<ThreadMessage>(ThreadMessage::WORK), false);
            // Queued behind the WORK that waits at the gate, so it is still pending, with its
            // reference, when the test lets go.
            worker->queueMessage(createObject<ThreadMsgEvent>(createObject<Carrier>(worker)), false);
        } else {
            worker->m_keep = worker;
            worker->queueMessage(createObject<ThreadMessage>(ThreadMessage::WORK), false);
        }
        worker.reset();
        // Still 0, so the reset was not the last release. Without the closed gate the worker could
        // give up its reference first and be destroyed on the test's thread instead.
        EXPECT_EQ(0u, destroyedOn->load());
        hold->unlock();

        // With no worker left to stop or join, the vanishing registry entry is the sign that the
        // thread has come to its end.
        EXPECT_TRUE(untrackedWithin10s(id));
        EXPECT_EQ(id, destroyedOn->load()) << "destroyed on the worker's own thread";
    }
}

} // namespace
