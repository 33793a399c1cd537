// The TS manager over relays whose source exchanges are scripted: its
// commands and their answers, one connect and one stop at a time, retries
// after errors but not after a host's stop, removal, exceptions escaping the
// loop, kill and the crash flag. Periods run on a time scale of 20 (the 5 s
// retry in 250 ms, kill's 16 s pause at most 0.8 s); answer limits are the
// card's own. Every test ends with a kill that must end the loop. In a
// network namespace of its own (the fixed RTSP port), with a root of its own
// (the crash flag).
#include "Management/StreamingManagerForTS.h"

#include "CapturingLogger.h"
#include "CardTestRoot.h"
#include "Eventually.h"
#include "EventError.h"
#include "Reception/RTPEventSrcStats.h"
#include "Reception/RTPSourceWrap.h"
#include "ScriptedRelay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <thread>
#include <unistd.h>

using namespace Veltora;

namespace {

const std::string ROOT = ::testing::TempDir() + "tsmanager-root-" + std::to_string(getpid());

const bool environmentSet = cardTestEnvironment(ROOT, "20");

constexpr uint32_t RTSP_PORT = 8656;
const std::string CRASH_FLAG = ROOT + "/tmp/crashflag.txt";


class TSManager : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(environmentSet);
        std::remove(CRASH_FLAG.c_str());
        StreamingControl::logger = log;
        RTPRelay::logger = log;
        manager = make();
        ASSERT_TRUE(manager->init(RTSP_PORT, NETWORK_PROTOCOL_RTP, NETWORK_PROTOCOL_RTP, false));
    }
    void TearDown() override
    {
        // Its loop keeps a manager alive until kill ends it; kill returns
        // once the streaming thread has left the loop, so that nothing of
        // the manager logs once the loggers below are swapped back.
        manager->kill();
        EXPECT_TRUE(manager->waitForWorkCompletionWithin(0)) << "kill returned with the loop still running";
        EXPECT_FALSE(manager->isAlive(10));
        manager.reset();
        StreamingControl::logger = saved;
        RTPRelay::logger = savedRelay;
    }

    std::shared_ptr<StreamingManagerForTS> make()
    {
        auto made = createObject<StreamingManagerForTS>("ctl");
        made->setRelayFactory([this](const std::string&, uint32_t id, const std::string& link, const std::string& name,
                                     std::shared_ptr<NicEnum>, std::shared_ptr<StreamingEnv> env,
                                     std::shared_ptr<RTPRelayPlayCompletion> completion) {
            auto journal = std::make_shared<RelayJournal>();
            journals[name].push_back(journal);
            ids[name].push_back(id);
            auto relay = createObject<ScriptedRelay>(id, link, name, env, completion, scripts[name], journal);
            relay->client().setWraps(wraps[name]);
            return relay;
        });
        return made;
    }

    bool add(const std::string& name) { return manager->addRelay("rtsp://codec/" + name, name); }
    RelayJournal& journal(const std::string& name) { return *journals[name].back(); }
    std::string state(const std::string& name) { return manager->getRelayStateString(name); }
    bool reaches(const std::string& name, const std::string& wanted)
    {
        return eventually([&] { return state(name) == wanted; });
    }
    size_t position(const std::string& line)
    {
        const auto lines = log->messages(Logger::INFO);
        return static_cast<size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
    }

    std::shared_ptr<CapturingLogger> log = std::make_shared<CapturingLogger>();
    std::shared_ptr<Logger> saved = StreamingControl::logger;
    std::shared_ptr<Logger> savedRelay = RTPRelay::logger;
    std::map<std::string, RelayScript> scripts;
    std::map<std::string, std::vector<std::shared_ptr<RTPSourceWrap>>> wraps; // what DESCRIBE would give
    std::map<std::string, std::vector<std::shared_ptr<RelayJournal>>> journals;
    std::map<std::string, std::vector<uint32_t>> ids;
    std::shared_ptr<StreamingManagerForTS> manager;
};

} // namespace

TEST_F(TSManager, commandsAnswerAsTheRelayListStands)
{
    EXPECT_TRUE(add("hiProxy"));
    EXPECT_EQ("RELAY_STATE_IDLE", state("hiProxy"));
    // A second relay of the name is refused and dropped on the streaming
    // thread; the first one is untouched and the id is used up.
    EXPECT_FALSE(add("hiProxy"));
    EXPECT_EQ("Failed AddRelay, session name is already used", manager->lastError());
    EXPECT_TRUE(log->has(Logger::ERROR, "SESSION[hiProxy] ADD RELAY LINK: rtsp://codec/hiProxy - FAILED"));
    ASSERT_EQ(2u, journals["hiProxy"].size());
    EXPECT_TRUE(eventually([&] { return journals["hiProxy"][1]->destroyed.load(); }));
    EXPECT_NE(std::this_thread::get_id(), journals["hiProxy"][1]->destroyedOn);
    EXPECT_FALSE(journals["hiProxy"][0]->destroyed);
    EXPECT_TRUE(add("loProxy"));
    EXPECT_EQ((std::vector<uint32_t>{0, 1}), ids["hiProxy"]);
    EXPECT_EQ((std::vector<uint32_t>{2}), ids["loProxy"]);

    struct Refusal {
        std::function<bool()> command;
        const char* reason;
    };
    const std::vector<Refusal> refusals = {
        {[&] { return manager->startRelay("absent"); }, "Failed StartRelay, session not found"},
        {[&] { return manager->stopRelay("absent"); }, "Failed StopRelay, session not found"},
        {[&] { return manager->removeRelay("absent"); }, "Failed RemoveRelay, session not found"},
        {[&] { return manager->setRelayMuxMode("absent", 1, 0); }, "Failed SetMuxMode, session not found"},
        {[&] { return manager->addRelayDestinationIP("absent", "10.0.0.2", 1234); },
         "Failed AddDestinationIP, session not found"},
        {[&] { return manager->startRelay("HIPROXY"); }, "Failed StartRelay, session not found"},
    };
    for (const Refusal& r : refusals) {
        EXPECT_FALSE(r.command()) << r.reason;
        EXPECT_EQ(r.reason, manager->lastError());
        EXPECT_EQ(r.reason, manager->callError());
    }
    // Successes leave the last reason in place; the call's own outcome is
    // the success.
    EXPECT_TRUE(manager->startServer());
    EXPECT_TRUE(manager->startServer());
    EXPECT_TRUE(manager->stopServer());
    EXPECT_EQ("Failed StartRelay, session not found", manager->lastError());
    EXPECT_EQ("", manager->callError());

    EXPECT_EQ(0xFFFFFFFFu, manager->getRelayMuxMode("absent"));
    EXPECT_EQ(0u, manager->getRelayMuxMode("hiProxy"));
    EXPECT_TRUE(manager->setRelayMuxMode("hiProxy", 7, 0));
    EXPECT_EQ(7u, manager->getRelayMuxMode("hiProxy"));

    EXPECT_TRUE(manager->addRelayDestinationIP("hiProxy", "239.1.1.1", 5000));
    EXPECT_TRUE(manager->addRelayDestinationIP("hiProxy", "10.0.0.2", 1234));
    std::vector<std::string> destinations{"kept"};
    manager->getRelayDestinationIPs("hiProxy", destinations);
    EXPECT_EQ((std::vector<std::string>{"kept", "239.1.1.1:5000", "10.0.0.2:1234"}), destinations);
    std::vector<std::string> names;
    manager->fillRelayNames(names);
    EXPECT_EQ((std::vector<std::string>{"hiProxy", "loProxy"}), names);

    EXPECT_EQ("RELAY_STATE_INVALID", state("absent"));
    EXPECT_EQ(0, manager->getRelayState("absent"));
    EXPECT_TRUE(manager->isAlive(10));
    // TS mode keeps no output statistics.
    std::vector<int> clients{5};
    manager->getClientIds("hiProxy", clients);
    EXPECT_EQ(std::vector<int>{5}, clients);
    EXPECT_EQ(nullptr, manager->getClientIP("hiProxy", 1));
    EXPECT_EQ(0, manager->getNumberOfClients("hiProxy"));
    EXPECT_EQ(0.0, manager->getClientClockDrift("hiProxy", 1));
}

// A started relay's source statistics make it streaming and fill its
// input statistics; the getters truncate kbit/s toward zero.
TEST_F(TSManager, sourceStatisticsReachTheRelayAndItsGetters)
{
    wraps["hiProxy"] = {createObject<RTPSourceWrapH264>(nullptr, nullptr, 0, 0, 5000, "video", "H264", 0, ""),
                        nullptr,
                        createObject<RTPSourceWrapADTS>(nullptr, nullptr, 0, 2, 256, "audio", "MPEG4-GENERIC",
                                                            48000, "1190")};
    ASSERT_TRUE(add("hiProxy"));
    EXPECT_FALSE(manager->setUDPSocketSizeMax(65536));
    EXPECT_TRUE(manager->setUDPSocketSizeMax(262144));
    EXPECT_EQ(262144, manager->getUDPSocketSizeMax());
    EXPECT_TRUE(manager->setRTPReorderingDelay(5));
    EXPECT_EQ(5, manager->getRTPReorderingDelay());
    ASSERT_TRUE(manager->startRelay("hiProxy"));
    ASSERT_TRUE(reaches("hiProxy", "RELAY_STATE_STARTED"));

    auto report = [&](uint32_t index, uint32_t expected, uint32_t received, double kbps) {
        auto stats = createObject<RTPEventSrcStats>("hiProxy", ids["hiProxy"][0], index, "H264");
        stats->m_packetsExpected = expected;
        stats->m_packetsReceived = received;
        stats->m_kbpsNow = kbps;
        manager->receive(stats);
        EXPECT_TRUE(manager->isAlive(10)); // handled once the ping is
    };
    report(0, 1000, 990, 1999.9);
    EXPECT_EQ("RELAY_STATE_STREAMING", state("hiProxy"));
    EXPECT_EQ(10, manager->getPacketLostVideoIn("hiProxy"));
    EXPECT_EQ(1999, manager->getBitRateAvgVideoIn("hiProxy"));
    report(0, 1200, 1200, 2000.9);
    EXPECT_EQ(0, manager->getPacketLostVideoIn("hiProxy"));
    EXPECT_EQ(2000, manager->getBitRateAvgVideoIn("hiProxy"));
    EXPECT_EQ(1999, manager->getBitRateMinVideoIn("hiProxy"));
    EXPECT_EQ(2000, manager->getBitRateMaxVideoIn("hiProxy"));
    report(2, 50, 40, 128.5);
    EXPECT_EQ(10, manager->getPacketLostAudioIn("hiProxy"));
    EXPECT_EQ(128, manager->getBitRateAvgAudioIn("hiProxy"));
    report(1, 10, 0, 1.0); // the empty entry: ignored
    EXPECT_EQ(0, manager->getBitRateAvgVideoIn("absent"));

    // After a stop the relay has no streams until it connects again.
    ASSERT_TRUE(manager->stopRelay("hiProxy"));
    ASSERT_TRUE(reaches("hiProxy", "RELAY_STATE_IDLE"));
    EXPECT_EQ(0, manager->getBitRateAvgVideoIn("hiProxy"));
    EXPECT_EQ(0, manager->getPacketLostAudioIn("hiProxy"));
}

// One connect exchange at a time: the second relay waits for the first's PLAY.
TEST_F(TSManager, connectsOneRelayAtATime)
{
    scripts["hiProxy"].connectMs = 200;
    ASSERT_TRUE(add("hiProxy"));
    ASSERT_TRUE(add("loProxy"));
    EXPECT_TRUE(manager->startRelay("hiProxy"));
    EXPECT_TRUE(manager->startRelay("loProxy"));
    EXPECT_TRUE(log->has(Logger::INFO, "StreamingManagerForTS::doConnect -> START NOW FOR hiProxy, SIZE = 1"));
    EXPECT_TRUE(log->has(Logger::INFO, "StreamingManagerForTS::doConnect -> WAIT QUEUE FOR loProxy, SIZE = 1"));
    EXPECT_EQ(0, journal("loProxy").connects);
    ASSERT_TRUE(reaches("loProxy", "RELAY_STATE_STARTED"));
    EXPECT_EQ("RELAY_STATE_STARTED", state("hiProxy"));
    EXPECT_LT(position("StreamingManagerForTS::handlePlayCompletion -> PLAY COMPLETED FOR SESSION hiProxy, PLAY SIZE = 1"),
              position("StreamingManagerForTS::handlePlayCompletion -> CONNECT STARTING FOR SESSION loProxy"));
    EXPECT_FALSE(manager->startRelay("hiProxy"));
    EXPECT_EQ("Failed StartRelay, wrong relay state", manager->lastError());
    EXPECT_TRUE(log->has(Logger::ERROR, "SESSION[hiProxy] Cannot start RTP relay for rtsp://codec/hiProxy, wrong state!"));
}

// Failed plays and errors are retried 5 s after the teardown; a relay the
// host stopped, or never started, stays down until the host starts it.
TEST_F(TSManager, errorsAndFailedPlaysAreRetriedHostStopsAreNot)
{
    scripts["broken"].playSucceeds = false;
    for (const char* name : {"broken", "good", "never"})
        ASSERT_TRUE(add(name));
    ASSERT_TRUE(manager->startRelay("broken"));
    ASSERT_TRUE(manager->startRelay("good"));
    EXPECT_TRUE(eventually([&] { return journal("broken").connects >= 3; }));
    EXPECT_TRUE(log->has(Logger::WARN, "SESSION[broken] Cue start RTP relay for rtsp://codec/broken, next connection in 5 seconds"));
    ASSERT_TRUE(manager->removeRelay("broken"));

    ASSERT_TRUE(reaches("good", "RELAY_STATE_STARTED"));
    manager->receive(createObject<EventError>("Relay #1 has lost is streaming source", ids["good"][0]));
    EXPECT_TRUE(eventually([&] { return journal("good").connects == 2 && state("good") == "RELAY_STATE_STARTED"; }));
    EXPECT_TRUE(log->has(Logger::ERROR, "SESSION[good] EVENT ERROR, STOPPING RELAY 1"));

    ASSERT_TRUE(manager->stopRelay("good"));
    ASSERT_TRUE(manager->stopRelay("never"));
    ASSERT_TRUE(reaches("good", "RELAY_STATE_IDLE"));
    // An error reported after the stop does not start it either.
    manager->receive(createObject<EventError>("late error", ids["good"][0]));
    std::this_thread::sleep_for(std::chrono::milliseconds(750)); // three retry delays
    EXPECT_EQ(2, journal("good").connects);
    EXPECT_EQ(0, journal("never").connects);
    EXPECT_EQ("RELAY_STATE_IDLE", state("never"));

    ASSERT_TRUE(manager->startRelay("good"));
    EXPECT_TRUE(reaches("good", "RELAY_STATE_STARTED"));
    EXPECT_EQ(3, journal("good").connects);
}

TEST_F(TSManager, removalEndsARelayWhateverItsTransaction)
{
    scripts["connecting"].connectMs = 300;
    scripts["failing"].playSucceeds = false;
    for (const char* name : {"idle", "connecting", "failing"})
        ASSERT_TRUE(add(name));

    ASSERT_TRUE(manager->removeRelay("idle"));
    EXPECT_EQ("RELAY_STATE_INVALID", state("idle"));

    ASSERT_TRUE(manager->startRelay("connecting"));
    ASSERT_TRUE(manager->removeRelay("connecting"));
    EXPECT_EQ("RELAY_STATE_CANCEL", state("connecting"));
    EXPECT_TRUE(reaches("connecting", "RELAY_STATE_INVALID"));
    EXPECT_EQ(1, journal("connecting").stops);

    // Removed while its retry waits: the retry does nothing.
    ASSERT_TRUE(manager->startRelay("failing"));
    ASSERT_TRUE(eventually([&] {
        return log->has(Logger::WARN, "SESSION[failing] Cue start RTP relay for rtsp://codec/failing, next connection in 5 seconds");
    }));
    ASSERT_TRUE(manager->removeRelay("failing"));
    EXPECT_EQ("RELAY_STATE_INVALID", state("failing"));
    std::this_thread::sleep_for(std::chrono::milliseconds(750));
    EXPECT_EQ(1, journal("failing").connects);
    EXPECT_TRUE(journal("failing").destroyed);
}

// An exception out of a relay's code on the loop is charged to the relay
// named by GLOBAL_ERROR_LAST_RTP_RELAY_ID: that relay is stopped and retried.
TEST_F(TSManager, anExceptionEscapingTheLoopStopsAndRetriesTheRelayItNames)
{
    scripts["faulty"].throwWhilePlaying = true;
    ASSERT_TRUE(add("faulty"));
    ASSERT_TRUE(manager->startRelay("faulty"));
    ASSERT_TRUE(eventually([&] {
        return log->has(Logger::ERROR, "StreamingThread VELTORA exception caught: scripted framer failure");
    }));
    EXPECT_TRUE(eventually([&] { return log->has(Logger::ERROR, "SESSION[faulty] EVENT ERROR, STOPPING RELAY 0"); }));
    EXPECT_TRUE(log->has(Logger::ERROR,
                         "StreamingManager::threadDoWork -> ERROR : EXCEPTION WAS THROWN FROM ONE RELAY OPERATION, ID: 0"));
    EXPECT_EQ(std::string(64, '/'), log->messages(Logger::ERROR).at(0));
    EXPECT_TRUE(eventually([&] { return journal("faulty").connects == 2 && state("faulty") == "RELAY_STATE_STARTED"; }));
    EXPECT_TRUE(manager->isAlive(10));
    EXPECT_EQ(-1, GLOBAL_ERROR_LAST_RTP_RELAY_ID);
}

TEST_F(TSManager, killRemovesEveryRelayAndEndsTheLoop)
{
    for (const char* name : {"hiProxy", "loProxy"}) {
        ASSERT_TRUE(add(name));
        ASSERT_TRUE(manager->startRelay(name));
    }
    ASSERT_TRUE(reaches("loProxy", "RELAY_STATE_STARTED"));
    manager->kill();
    EXPECT_TRUE(log->has(Logger::INFO, "StreamingThread::kill - REMOVE ALL SUCCEEDED"));
    // The pause ends with the last removal, not after its full 16 s.
    EXPECT_TRUE(log->has(Logger::INFO, "StreamingThread::kill - waiting up to 16 s for the stops of 2 relay(s)"));
    EXPECT_TRUE(log->hasPrefix(Logger::INFO, "StreamingThread::kill - every relay removed after "));
    EXPECT_TRUE(log->has(Logger::INFO, "StreamingThread::kill - SUCCEEDED"));
    EXPECT_EQ("RELAY_STATE_INVALID", state("hiProxy"));
    EXPECT_EQ("RELAY_STATE_INVALID", state("loProxy"));
    EXPECT_TRUE(journal("hiProxy").destroyed && journal("loProxy").destroyed);
    EXPECT_FALSE(manager->isAlive(1));
    // A killed manager can be set up again.
    EXPECT_TRUE(manager->init(RTSP_PORT, NETWORK_PROTOCOL_RTP, NETWORK_PROTOCOL_UDP, false));
    EXPECT_TRUE(manager->isAlive(10));
}

// Callers on several threads whose commands fail at the same time: each
// reads its own command's reason, while the shared last error holds
// whichever came last.
TEST_F(TSManager, eachCallerReadsItsOwnCommandsReason)
{
    ASSERT_TRUE(add("hiProxy"));
    struct Caller {
        std::function<bool()> command;
        std::string reason; // empty: succeeds
        int wrong = 0;
    };
    std::vector<Caller> callers = {
        {[&] { return add("hiProxy"); }, "Failed AddRelay, session name is already used"},
        {[&] { return manager->removeRelay("absent"); }, "Failed RemoveRelay, session not found"},
        {[&] { return manager->startRelay("absent"); }, "Failed StartRelay, session not found"},
        {[&] { return manager->setRelayMuxMode("hiProxy", 1, 0); }, ""},
    };
    std::vector<std::thread> threads;
    for (Caller& caller : callers)
        threads.emplace_back([&caller, this] {
            for (int i = 0; i < 200; ++i)
                if (caller.command() != caller.reason.empty() || manager->callError() != caller.reason)
                    ++caller.wrong;
        });
    for (auto& thread : threads)
        thread.join();
    for (const Caller& caller : callers)
        EXPECT_EQ(0, caller.wrong) << caller.reason;
    const std::string last = manager->lastError();
    EXPECT_TRUE(last == callers[0].reason || last == callers[1].reason || last == callers[2].reason) << last;
    // Another manager's outcome is not this one's.
    EXPECT_FALSE(manager->removeRelay("absent"));
    auto other = make();
    EXPECT_FALSE(other->startRelay("x"));
    EXPECT_EQ("", manager->callError());
    EXPECT_EQ("Failed StartRelay, streaming manager is not initialized", other->callError());
}

// A command the streaming thread does not answer in time: false, its own
// reason says so, and the shared last error keeps its text.
TEST_F(TSManager, aCommandNotAnsweredInTimeSaysSo)
{
    scripts["stuck"].stopBlocksMs = 6000; // past the 5 s answer limit
    ASSERT_TRUE(add("stuck"));
    EXPECT_FALSE(manager->startRelay("absent"));
    ASSERT_TRUE(manager->startRelay("stuck"));
    ASSERT_TRUE(reaches("stuck", "RELAY_STATE_STARTED"));
    EXPECT_FALSE(manager->stopRelay("stuck")); // its stop holds the streaming thread
    EXPECT_EQ("Failed StopRelay, no answer from the streaming manager within 5 s", manager->callError());
    EXPECT_EQ("Failed StartRelay, session not found", manager->lastError());
}

// Before init and after kill there is no loop to hand a command to: each
// is refused at once with the manager's text (addRelay builds nothing).
TEST_F(TSManager, commandsWithoutARunningLoopAreRefusedAtOnceAndInitIsNotRepeated)
{
    EXPECT_FALSE(manager->init(RTSP_PORT, NETWORK_PROTOCOL_RTP, NETWORK_PROTOCOL_RTP, false));
    EXPECT_EQ("Failed Init, already initialized", manager->lastError());

    auto idle = make();
    auto killed = make();
    ASSERT_TRUE(killed->init(RTSP_PORT + 2, NETWORK_PROTOCOL_RTP, NETWORK_PROTOCOL_RTP, false));
    killed->kill();
    struct Refusal {
        const char* command;
        std::function<bool(StreamingManagerForTS&)> call;
    };
    const std::vector<Refusal> refusals = {
        {"AddRelay", [](StreamingManagerForTS& m) { return m.addRelay("rtsp://codec/hiProxy", "hiProxy"); }},
        {"AddDestinationIP", [](StreamingManagerForTS& m) { return m.addRelayDestinationIP("hiProxy", "10.0.0.2", 5000); }},
        {"SetMuxMode", [](StreamingManagerForTS& m) { return m.setRelayMuxMode("hiProxy", 1, 4000000); }},
        {"StartRelay", [](StreamingManagerForTS& m) { return m.startRelay("hiProxy"); }},
        {"StopRelay", [](StreamingManagerForTS& m) { return m.stopRelay("hiProxy"); }},
        {"RemoveRelay", [](StreamingManagerForTS& m) { return m.removeRelay("hiProxy"); }},
        {"StartServer", [](StreamingManagerForTS& m) { return m.startServer(); }},
        {"StopServer", [](StreamingManagerForTS& m) { return m.stopServer(); }},
        {"StopAllRelays", [](StreamingManagerForTS& m) { return m.stopAllRelays(); }},
    };
    for (StreamingManagerForTS* without : {idle.get(), killed.get()}) {
        for (const Refusal& r : refusals) {
            SCOPED_TRACE(r.command);
            EXPECT_FALSE(r.call(*without));
            EXPECT_EQ(std::string("Failed ") + r.command + ", streaming manager is not initialized",
                      without->lastError());
            EXPECT_EQ(without->lastError(), without->callError());
        }
        EXPECT_FALSE(without->isAlive(10));
        without->kill(); // nothing to end
    }
    EXPECT_TRUE(journals.empty()) << "a relay was built without a loop";
    EXPECT_FALSE(log->has(Logger::ERROR, "StreamingThread::startServer - FAILED: ThreadGate::enter, timeout reached"));
}

// kill ends the loop whatever the relays do: a relay that holds the
// streaming thread past the removal's answer limit does not keep it running.
TEST_F(TSManager, killEndsTheLoopWhenTheRemovalIsNotAnswered)
{
    scripts["stuck"].stopBlocksMs = 6000; // past the 5 s answer limit
    ASSERT_TRUE(add("stuck"));
    ASSERT_TRUE(manager->startRelay("stuck"));
    ASSERT_TRUE(reaches("stuck", "RELAY_STATE_STARTED"));
    manager->kill();
    EXPECT_TRUE(log->has(Logger::ERROR, "StreamingThread::kill - REMOVE ALL FAILED: ThreadGate::enter, timeout reached"));
    EXPECT_TRUE(log->has(Logger::INFO, "StreamingThread::kill - SUCCEEDED"));
    EXPECT_TRUE(manager->waitForWorkCompletionWithin(0));
    EXPECT_TRUE(journal("stuck").destroyed);
    EXPECT_EQ("RELAY_STATE_INVALID", state("stuck"));
}

// A host that drops a running manager without kill: the loop notices at its
// next wake-up, drops the relays on its own thread and ends.
TEST_F(TSManager, aManagerDroppedWithoutKillEndsItsLoop)
{
    auto dropped = make();
    ASSERT_TRUE(dropped->init(RTSP_PORT + 3, NETWORK_PROTOCOL_RTP, NETWORK_PROTOCOL_RTP, false));
    ASSERT_TRUE(dropped->addRelay("rtsp://codec/orphan", "orphan"));
    ASSERT_TRUE(dropped->startRelay("orphan"));
    ASSERT_TRUE(eventually([&] { return std::string(dropped->getRelayStateString("orphan")) == "RELAY_STATE_STARTED"; }));
    std::weak_ptr<StreamingManagerForTS> watch = dropped;
    dropped.reset();
    EXPECT_TRUE(eventually([&] { return journal("orphan").destroyed && watch.expired(); }));
    EXPECT_NE(std::this_thread::get_id(), journal("orphan").destroyedOn);
    EXPECT_TRUE(log->has(Logger::WARN, "StreamingThread - the host let go of the manager without kill: dropping its 1 relay(s) and ending"));
}

TEST_F(TSManager, initWaitsOutACrashFlagAndRemovesIt)
{
    std::ofstream(CRASH_FLAG) << "";
    auto restarted = make();
    EXPECT_TRUE(restarted->init(RTSP_PORT + 1, NETWORK_PROTOCOL_RTP, NETWORK_PROTOCOL_RTP, false));
    EXPECT_TRUE(log->has(Logger::INFO, "STREAMING SERVER CRASH DETECTED, WAITING TO START... 30 SECONDS"));
    EXPECT_FALSE(std::ifstream(CRASH_FLAG).good());
    EXPECT_TRUE(restarted->isAlive(10));
    restarted->kill();
}
