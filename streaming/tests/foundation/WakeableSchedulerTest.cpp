// The wakeable live555 scheduler: a loop without a tick sleeps while nothing
// happens and wakes at once for another thread's break, trigger or wake; its
// watchers are told after each wake. Sleeping is counted as the loop thread's
// voluntary context switches, which no load can add to.
#include "WakeableScheduler.h"

#include "ThreadWakeups.h"

#include <gtest/gtest.h>

#include <BasicUsageEnvironment.hh>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace Veltora;

namespace {

// One scheduler and its loop on a thread of its own.
class Loop {
public:
    explicit Loop(unsigned granularityUs)
        : scheduler(WakeableScheduler::createNew(granularityUs)), env(BasicUsageEnvironment::createNew(*scheduler))
    {
    }
    ~Loop()
    {
        stop();
        env->reclaim();
        delete scheduler;
    }
    void start()
    {
        std::promise<pid_t> started;
        thread = std::thread([this, &started] {
            started.set_value(currentThreadId());
            scheduler->doEventLoop(&watch);
        });
        tid = started.get_future().get();
    }
    // Breaks the loop from this thread (with `wake`, else only the watch
    // variable raised); false when it did not end within 10 s.
    bool stop(bool wake = true)
    {
        if (!thread.joinable())
            return true;
        std::promise<void> ended;
        auto done = ended.get_future();
        std::thread joiner([this, &ended] {
            thread.join();
            ended.set_value();
        });
        if (wake)
            scheduler->breakLoop(watch);
        else
            watch = 1;
        const bool inTime = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        if (!inTime)
            watch = 1; // let a ticking loop go, at least
        joiner.join();
        return inTime;
    }
    // The loop thread's wake-ups over `window`.
    long wakeupsOver(std::chrono::milliseconds window)
    {
        const long before = threadWakeups(tid);
        std::this_thread::sleep_for(window);
        return threadWakeups(tid) - before;
    }

    WakeableScheduler* scheduler;
    BasicUsageEnvironment* env;
    EventLoopWatchVariable watch{0};
    std::thread thread;
    pid_t tid = 0;
};

TEST(WakeableScheduler, aLoopWithoutTickSleepsUntilAnotherThreadBreaksIt)
{
    Loop loop(0);
    ASSERT_TRUE(loop.scheduler->canWake());
    loop.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // live555's 10 ms tick would wake it about 50 times here.
    EXPECT_LE(loop.wakeupsOver(std::chrono::milliseconds(500)), 3);
    EXPECT_TRUE(loop.stop()) << "the loop did not see the raised watch variable";
}

TEST(WakeableScheduler, triggersAndWakesReachTheLoopAtOnceAndItsWatchersAfterEachWake)
{
    Loop loop(0);
    std::promise<void> triggered;
    struct Trigger {
        static void handle(void* done) { static_cast<std::promise<void>*>(done)->set_value(); }
    };
    const EventTriggerId trigger = loop.scheduler->createEventTrigger(Trigger::handle);
    struct Counting : WakeableScheduler::Watcher {
        std::promise<void> told;
        bool once = false;
        void woken() override
        {
            if (!once)
                told.set_value();
            once = true;
        }
    } watcher;
    loop.scheduler->addWatcher(&watcher);
    loop.start();

    // Without the wake neither would ever run: the loop has no task to end its sleep.
    loop.scheduler->triggerEvent(trigger, &triggered);
    EXPECT_EQ(triggered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    loop.scheduler->wake();
    EXPECT_EQ(watcher.told.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

    EXPECT_TRUE(loop.stop());
    loop.scheduler->removeWatcher(&watcher);
    loop.scheduler->deleteEventTrigger(trigger);
}

TEST(WakeableScheduler, aLoopWithATickStillTicks)
{
    // What the owners that cannot wake their loop (test harnesses that only
    // raise the watch variable) keep: live555's tick, which ends the loop.
    Loop loop(10000);
    loop.start();
    EXPECT_TRUE(loop.stop(false));
}

// A timer, the sink it wakes and the zero-delay answers behind it run in one
// turn of the loop (one select()), not one turn each; a task that re-arms
// itself at zero delay still leaves a readable socket its turn.
TEST(WakeableScheduler, runsTheTasksThatAreDueInOneTurnButLeavesTheSocketsTheirs)
{
    WakeableScheduler* scheduler = WakeableScheduler::createNew(0);
    BasicUsageEnvironment* env = BasicUsageEnvironment::createNew(*scheduler);
    // Runs `length` times, each run arming the next at zero delay.
    struct Chain {
        TaskScheduler* scheduler;
        int length;
        int ran = 0;
        TaskToken token = nullptr;
        void arm(int64_t delayUs) { token = scheduler->scheduleDelayedTask(delayUs, run, this); }
        static void run(void* self)
        {
            auto* chain = static_cast<Chain*>(self);
            chain->token = nullptr;
            if (++chain->ran < chain->length)
                chain->arm(0);
        }
    };
    Chain chain{scheduler, 3};
    Chain later{scheduler, 1};
    chain.arm(0);
    later.arm(60000000);
    scheduler->step();
    EXPECT_EQ(3, chain.ran) << "the zero-delay answers wait for no further turn";
    EXPECT_EQ(0, later.ran) << "a task not yet due stays";

    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    ASSERT_EQ(1, write(fds[1], "x", 1));
    struct Reader {
        static void readable(void* self, int) { ++*static_cast<int*>(self); }
    };
    int reads = 0;
    TaskScheduler& tasks = *scheduler; // live555 makes the handling protected in its scheduler
    tasks.setBackgroundHandling(fds[0], SOCKET_READABLE, Reader::readable, &reads);
    Chain endless{scheduler, 1 << 30};
    endless.arm(0);
    for (int turn = 0; turn < 3; ++turn)
        scheduler->step();
    EXPECT_GE(reads, 1) << "the endless chain kept the socket waiting";
    EXPECT_LE(endless.ran, int(3 * WakeableScheduler::MAX_TASKS_PER_STEP));
    EXPECT_GE(endless.ran, 3);

    tasks.disableBackgroundHandling(fds[0]);
    scheduler->unscheduleDelayedTask(later.token);
    scheduler->unscheduleDelayedTask(endless.token);
    close(fds[0]);
    close(fds[1]);
    env->reclaim();
    delete scheduler;
}

// A loop behind its tasks (a task due at every turn, as on a machine that
// keeps the loop's thread from a CPU) still gives every socket that is
// ready its turn at each turn: live555's turn serves one socket, and a
// crowd of connections whose receiver reports wait would be read one a
// turn, each report later than the last, until their sessions were
// reclaimed as silent. A loop with no task due serves one a turn, as
// live555 does.
TEST(WakeableScheduler, aLoopBehindItsTasksServesEveryReadySocketAtEachTurn)
{
    WakeableScheduler* scheduler = WakeableScheduler::createNew(0);
    BasicUsageEnvironment* env = BasicUsageEnvironment::createNew(*scheduler);
    struct Endless {
        TaskScheduler* scheduler;
        int ran = 0;
        TaskToken token = nullptr;
        static void run(void* self)
        {
            auto* chain = static_cast<Endless*>(self);
            ++chain->ran;
            chain->token = chain->scheduler->scheduleDelayedTask(0, run, chain);
        }
    };
    // Each reader takes one byte a call, as live555's RTSP reader takes one
    // frame of a connection a call.
    struct Reader {
        int fds[2] = {-1, -1};
        int reads = 0;
        static void readable(void* self, int)
        {
            auto* reader = static_cast<Reader*>(self);
            char byte;
            if (read(reader->fds[0], &byte, 1) == 1)
                ++reader->reads;
        }
    };
    TaskScheduler& tasks = *scheduler;
    const int CROWD = 40;
    std::vector<Reader> readers(CROWD);
    for (Reader& reader : readers) {
        ASSERT_EQ(0, pipe(reader.fds));
        tasks.setBackgroundHandling(reader.fds[0], SOCKET_READABLE, Reader::readable, &reader);
    }
    struct Case {
        bool behind;
        int turns;
        int leastReads; // of each reader
        int mostReadsInAll;
    };
    for (const Case& c : {Case{false, 3, 0, 3}, Case{true, 2, 2, 2 * CROWD}}) {
        SCOPED_TRACE(c.behind ? "behind its tasks" : "no task due");
        for (Reader& reader : readers) {
            char rest[16];
            pollfd in{reader.fds[0], POLLIN, 0};
            while (poll(&in, 1, 0) == 1 && read(reader.fds[0], rest, sizeof rest) > 0) {
            }
            ASSERT_EQ(2, write(reader.fds[1], "xy", 2));
            reader.reads = 0;
        }
        Endless endless{scheduler};
        if (c.behind)
            endless.token = scheduler->scheduleDelayedTask(0, Endless::run, &endless);
        for (int turn = 0; turn < c.turns; ++turn)
            scheduler->step();
        int least = 1 << 30;
        int all = 0;
        for (const Reader& reader : readers) {
            least = std::min(least, reader.reads);
            all += reader.reads;
        }
        EXPECT_GE(least, c.leastReads) << "a ready socket waited while the tasks ran";
        EXPECT_LE(all, c.mostReadsInAll);
        EXPECT_GE(all, c.turns);
        if (c.behind) {
            EXPECT_GE(endless.ran, c.turns);
            EXPECT_LE(endless.ran, int(c.turns * WakeableScheduler::MAX_TASKS_PER_STEP));
        }
        scheduler->unscheduleDelayedTask(endless.token);
    }
    for (Reader& reader : readers) {
        tasks.disableBackgroundHandling(reader.fds[0]);
        close(reader.fds[0]);
        close(reader.fds[1]);
    }
    env->reclaim();
    delete scheduler;
}

// A watched socket whose handling live555 turns off: its watcher is told
// in a task of its own after that call, once per turn-off, and no more
// once it stops watching; a handler set (a socket passed to another
// reader) tells no one.
TEST(WakeableScheduler, tellsTheWatchersOfASocketWhoseHandlingEnds)
{
    WakeableScheduler* scheduler = WakeableScheduler::createNew(0);
    BasicUsageEnvironment* env = BasicUsageEnvironment::createNew(*scheduler);
    TaskScheduler& tasks = *scheduler;
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    struct Watch {
        int told = 0;
        static void tell(void* self) { ++static_cast<Watch*>(self)->told; }
        static void readable(void*, int) {}
    };
    Watch first, second, other;
    scheduler->watchSocket(fds[0], Watch::tell, &first);
    scheduler->watchSocket(fds[0], Watch::tell, &second);
    scheduler->watchSocket(fds[1], Watch::tell, &other);

    ASSERT_EQ(1, write(fds[1], "x", 1)); // readable: a turn never waits
    tasks.setBackgroundHandling(fds[0], SOCKET_READABLE, Watch::readable, nullptr);
    scheduler->step();
    EXPECT_EQ(0, first.told) << "a socket given a reader has not ended";
    tasks.disableBackgroundHandling(fds[0]);
    EXPECT_EQ(0, first.told) << "told inside live555's call";
    scheduler->step();
    EXPECT_EQ(1, first.told);
    EXPECT_EQ(1, second.told);
    EXPECT_EQ(0, other.told);

    scheduler->unwatchSocket(fds[0], &second);
    tasks.disableBackgroundHandling(fds[0]);
    tasks.disableBackgroundHandling(fds[0]);
    scheduler->step();
    EXPECT_EQ(2, first.told) << "two turn-offs before a turn: told once";
    EXPECT_EQ(1, second.told);

    // One that stops watching before the task runs is not told.
    tasks.disableBackgroundHandling(fds[0]);
    scheduler->unwatchSocket(fds[0], &first);
    scheduler->step();
    EXPECT_EQ(2, first.told);

    // A scheduler deleted with a tell pending drops it.
    tasks.disableBackgroundHandling(fds[1]);
    close(fds[0]);
    close(fds[1]);
    env->reclaim();
    delete scheduler;
    EXPECT_EQ(0, other.told);
}

// A relay's read watch asks whether its loop has input not taken yet: a
// socket that a handler reads and that holds bytes; neither the loop's own
// wake nor a descriptor no handler reads counts.
TEST(WakeableScheduler, saysWhetherASocketItReadsHoldsInputNotTakenYet)
{
    WakeableScheduler* scheduler = WakeableScheduler::createNew(0);
    BasicUsageEnvironment* env = BasicUsageEnvironment::createNew(*scheduler);
    int handled[2], unhandled[2];
    ASSERT_EQ(0, pipe(handled));
    ASSERT_EQ(0, pipe(unhandled));
    struct Reader {
        int fd;
        int reads = 0;
        static void readable(void* self, int)
        {
            auto* reader = static_cast<Reader*>(self);
            char byte;
            if (read(reader->fd, &byte, 1) == 1)
                ++reader->reads;
        }
    } reader{handled[0]};
    TaskScheduler& tasks = *scheduler;
    tasks.setBackgroundHandling(handled[0], SOCKET_READABLE, Reader::readable, &reader);

    EXPECT_FALSE(scheduler->inputWaiting());
    scheduler->wake();
    EXPECT_FALSE(scheduler->inputWaiting()) << "the loop's own wake";
    ASSERT_EQ(1, write(unhandled[1], "x", 1));
    EXPECT_FALSE(scheduler->inputWaiting()) << "a descriptor no handler reads";
    ASSERT_EQ(1, write(handled[1], "x", 1));
    EXPECT_TRUE(scheduler->inputWaiting());
    for (int turn = 0; turn < 3 && reader.reads == 0; ++turn)
        scheduler->step(); // the wake and the byte: something is ready at each turn
    EXPECT_EQ(1, reader.reads);
    EXPECT_FALSE(scheduler->inputWaiting()) << "taken";

    tasks.disableBackgroundHandling(handled[0]);
    for (int fd : {handled[0], handled[1], unhandled[0], unhandled[1]})
        close(fd);
    env->reclaim();
    delete scheduler;
}

// A loop told it may rest (a relay no one watches) wakes once per rest, not
// once per datagram, and still handles every datagram that came meanwhile;
// told otherwise, it wakes for each again.
TEST(WakeableScheduler, aRestingLoopTakesWhatCameMeanwhileInOneWake)
{
    const int receiver = socket(AF_INET, SOCK_DGRAM, 0);
    const int sender = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address));
    socklen_t length = sizeof address;
    ASSERT_EQ(0, getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &length));
    ASSERT_EQ(0, connect(sender, reinterpret_cast<sockaddr*>(&address), sizeof address));

    Loop loop(0);
    struct Reader {
        int socket;
        std::atomic<int> datagrams{0};
        static void readable(void* self, int)
        {
            auto* reader = static_cast<Reader*>(self);
            char byte;
            if (recv(reader->socket, &byte, 1, 0) == 1)
                ++reader->datagrams;
        }
    } reader{receiver};
    std::atomic<bool> idle{true};
    TaskScheduler& tasks = *loop.scheduler;
    tasks.setBackgroundHandling(receiver, SOCKET_READABLE, Reader::readable, &reader);
    loop.scheduler->setRest([&idle] { return idle.load(); });
    loop.start();

    // One datagram a millisecond, as a relay's packets come.
    const int count = 300;
    const long before = threadWakeups(loop.tid);
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(1, send(sender, "x", 1, 0));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (int wait = 0; wait < 1000 && reader.datagrams < count; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const long resting = threadWakeups(loop.tid) - before;
    EXPECT_EQ(count, reader.datagrams.load()) << "a datagram that came during a rest was not handled";
    EXPECT_LT(resting, count / 4) << "the resting loop woke for the datagrams one by one";

    idle = false;
    loop.scheduler->wake(); // ends the rest under way
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const unsigned long rests = loop.scheduler->restsTaken();
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(1, send(sender, "x", 1, 0));
        // Each datagram handled before the next is sent: a wake-up each.
        for (int wait = 0; wait < 1000 && reader.datagrams < count + i + 1; ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(count + 20, reader.datagrams.load());
    // (Not judged by wake-ups: a loop kept from sleeping by a busy machine
    // finds the next datagram without one.)
    EXPECT_EQ(rests, loop.scheduler->restsTaken()) << "a loop no longer idle still rested";

    EXPECT_TRUE(loop.stop());
    tasks.disableBackgroundHandling(receiver);
    close(sender);
    close(receiver);
}

// A socket held for writing is watched for room while its own handler is
// set aside (its reading pauses); handlers set for it meanwhile are kept,
// and the last one takes over when the hold ends.
TEST(WakeableScheduler, aSocketHeldForWritingSetsItsOwnHandlerAsideAndGetsTheLastOneBack)
{
    WakeableScheduler* scheduler = WakeableScheduler::createNew(0);
    TaskScheduler& tasks = *scheduler;
    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    ASSERT_EQ(1, write(pair[1], "x", 1)); // pair[0] is readable from now on
    int first = 0, second = 0, writable = 0;
    auto count = [](void* counter, int) { ++*static_cast<int*>(counter); };
    // Some turns of the loop (a task keeps each from waiting).
    auto turns = [&] {
        for (int i = 0; i < 5; ++i) {
            TaskToken tick = tasks.scheduleDelayedTask(1000, [](void*) {}, nullptr);
            scheduler->step();
            tasks.unscheduleDelayedTask(tick);
        }
    };
    tasks.setBackgroundHandling(pair[0], SOCKET_READABLE, count, &first);
    scheduler->holdForWriting(pair[0], [&] { ++writable; });
    EXPECT_TRUE(scheduler->heldForWriting(pair[0]));
    turns();
    EXPECT_GT(writable, 0);
    EXPECT_EQ(0, first) << "its reading pauses";
    tasks.setBackgroundHandling(pair[0], SOCKET_READABLE, count, &second); // as live555 may meanwhile
    turns();
    EXPECT_EQ(0, second);
    scheduler->releaseForWriting(pair[0]);
    EXPECT_FALSE(scheduler->heldForWriting(pair[0]));
    writable = 0;
    turns();
    EXPECT_EQ(0, first);
    EXPECT_GT(second, 0) << "the last handler set takes over";
    EXPECT_EQ(0, writable);
    // A handler dropped during the hold stays dropped.
    scheduler->holdForWriting(pair[0], [&] { ++writable; });
    tasks.disableBackgroundHandling(pair[0]);
    scheduler->releaseForWriting(pair[0]);
    second = 0;
    turns();
    EXPECT_EQ(0, second);
    close(pair[0]);
    close(pair[1]);
    delete scheduler;
}

} // namespace
