// The ES manager and its relays: commands in every wrong order with their
// false results and last-error texts; the codec stand-in relayed, served on
// the manager's RTSP port and read by ffprobe; a lost source stopped and
// retried every 5 s until it returns; a worker's own error (code 0) leaving
// relay 0 alone; a PLAY without answer not reported started; a silent
// source holding up no command (a relay's exchanges run on its own thread);
// a hundred relay cycles. Time scale 5: the 5 s retry in 1 s, the answer
// limit in 1 s, kill's pause in 3.2 s.
#include "Management/StreamingManagerForES.h"

#include "AudioMedia.h"
#include "CapturingLogger.h"
#include "CardTestRoot.h"
#include "Eventually.h"
#include "EventError.h"
#include "Management/RTPRelay.h"
#include "RtspPeers.h"
#include "createObject.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <unistd.h>
#include <thread>

using namespace Veltora;
using Clock = std::chrono::steady_clock;

namespace {

const bool environmentSet =
    cardTestEnvironment(::testing::TempDir() + "esmanager-root-" + std::to_string(getpid()), "5");

constexpr uint32_t RTSP_PORT = 8554;


// Keeps every line with the time it was written.
class TimedLogger : public CapturingLogger {
public:
    void log(LogLevel level, const std::string& message, const char* file, const char* function, int line) override
    {
        {
            std::lock_guard<std::mutex> lock(m_timesMutex);
            m_times.emplace_back(Clock::now(), message);
        }
        CapturingLogger::log(level, message, file, function, line);
    }
    // When lines containing `part` were written.
    std::vector<Clock::time_point> times(const std::string& part)
    {
        std::lock_guard<std::mutex> lock(m_timesMutex);
        std::vector<Clock::time_point> found;
        for (const auto& [time, message] : m_times)
            if (message.find(part) != std::string::npos)
                found.push_back(time);
        return found;
    }
    size_t count(const std::string& part) { return times(part).size(); }

private:
    std::mutex m_timesMutex;
    std::vector<std::pair<Clock::time_point, std::string>> m_times;
};

// A description with one H.264 and one AAC stream.
const std::string SDP = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=scripted\r\nt=0 0\r\n"
                        "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:track1\r\n"
                        "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/2\r\n"
                        "a=fmtp:97 streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;"
                        "indexdeltalength=3;config=1190\r\na=control:track2\r\n";

class ESManager : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(environmentSet);
        StreamingControl::logger = log;
        manager = createObject<StreamingManagerForES>("esmgr");
    }
    void TearDown() override
    {
        if (manager && manager->emissionThread()) {
            manager->stopAllRelays();
            manager->stopServer();
        }
        manager.reset();
    }
    std::string state(const std::string& name) { return manager->getRelayStateString(name); }

    std::shared_ptr<TimedLogger> log = std::make_shared<TimedLogger>();
    std::shared_ptr<StreamingManagerForES> manager;
};

TEST_F(ESManager, commandsInEveryWrongOrderAnswerFalseWithTheirReason)
{
    EXPECT_FALSE(manager->isAlive(1));
    EXPECT_TRUE(log->has(Logger::ERROR, "StreamingManagerForES::isAlive - TIMEOUT ON EMISSION THREAD"));
    const std::string link = "rtsp://127.0.0.1:9/none";
    EXPECT_FALSE(manager->addRelay(link, "a"));
    EXPECT_EQ(manager->lastError(), "Streaming manager is not initialized properly");
    ASSERT_TRUE(manager->init(RTSP_PORT, NETWORK_PROTOCOL_RTP, NETWORK_PROTOCOL_RTP, false));
    EXPECT_FALSE(manager->init(RTSP_PORT, NETWORK_PROTOCOL_RTP, NETWORK_PROTOCOL_RTP, false));
    EXPECT_EQ(manager->lastError(), "Streaming manager is already initialized");

    struct Case {
        const char* what;
        std::function<bool()> call;
        const char* error; // null: succeeds
    };
    StreamingManagerForES& m = *manager;
    const std::vector<Case> cases = {
        {"start before add", [&] { return m.startRelay("a"); }, "Failed StartRelay, session not found"},
        {"stop before add", [&] { return m.stopRelay("a"); }, "Failed StopRelay, session not found"},
        {"remove before add", [&] { return m.removeRelay("a"); }, "Failed RemoveRelay, session not found"},
        {"destination before add", [&] { return m.addRelayDestinationIP("a", "127.0.0.1", 5000); },
         "Failed AddDestinationIP, session not found"},
        {"add", [&] { return m.addRelay(link, "a"); }, nullptr},
        {"add the same name", [&] { return m.addRelay(link, "a"); }, "Failed AddRelay, session name is already used"},
        {"stop a relay never started", [&] { return m.stopRelay("a"); }, "Failed StopRelay, wrong relay state"},
        {"mux mode", [&] { return m.setRelayMuxMode("a", 1, 3000000); }, "Setting mux mode is not supported in ES mode"},
        {"stop the server before it runs", [&] { return m.stopServer(); }, "Failed StopServer, already stopped"},
        {"start the server", [&] { return m.startServer(); }, nullptr},
        {"start it twice", [&] { return m.startServer(); }, "Failed StartServer, already running"},
        {"stop it", [&] { return m.stopServer(); }, nullptr},
        {"stop it twice", [&] { return m.stopServer(); }, "Failed StopServer, already stopped"},
        {"remove", [&] { return m.removeRelay("a"); }, nullptr},
        {"remove twice", [&] { return m.removeRelay("a"); }, "Failed RemoveRelay, session not found"},
        {"stop all without relays", [&] { return m.stopAllRelays(); }, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), c.error == nullptr);
        if (c.error) {
            EXPECT_EQ(manager->lastError(), c.error);
        }
        EXPECT_EQ(manager->callError(), c.error ? c.error : "");
    }
    EXPECT_EQ(manager->getClientIP("a", 1), nullptr);
    EXPECT_EQ(manager->getNumberOfClients("a"), 0);
    EXPECT_FALSE(manager->isAllConnected());
    EXPECT_EQ(state("a"), "RELAY_STATE_INVALID");
}

// Callers on several threads whose commands fail at the same time: each
// reads its own command's reason.
TEST_F(ESManager, eachCallerReadsItsOwnCommandsReason)
{
    ASSERT_TRUE(manager->init(RTSP_PORT, NETWORK_PROTOCOL_RTP, NETWORK_PROTOCOL_RTP, false));
    ASSERT_TRUE(manager->addRelay("rtsp://127.0.0.1:9/none", "a"));
    struct Caller {
        std::function<bool()> command;
        std::string reason; // empty: succeeds
        int wrong = 0;
    };
    StreamingManagerForES& m = *manager;
    std::vector<Caller> callers = {
        {[&] { return m.stopRelay("a"); }, "Failed StopRelay, wrong relay state"},
        {[&] { return m.removeRelay("absent"); }, "Failed RemoveRelay, session not found"},
        {[&] { return m.setRelayMuxMode("a", 1, 0); }, "Setting mux mode is not supported in ES mode"},
        {[&] { return m.addRelayDestinationIP("a", "127.0.0.1", 5000); }, ""},
    };
    std::vector<std::thread> threads;
    for (Caller& caller : callers)
        threads.emplace_back([&caller, &m] {
            for (int i = 0; i < 200; ++i)
                if (caller.command() != caller.reason.empty() || m.callError() != caller.reason)
                    ++caller.wrong;
        });
    for (auto& thread : threads)
        thread.join();
    for (const Caller& caller : callers)
        EXPECT_EQ(0, caller.wrong) << caller.reason;
}

TEST_F(ESManager, servesTheCodecStreamsRetriesALostSourceAndLeavesRelayZeroToItsOwnErrors)
{
    rtsppeers::CodecServer codec(audiomedia::directory(), "aac", "aac", false);
    ASSERT_TRUE(manager->init(RTSP_PORT, NETWORK_PROTOCOL_RTP, NETWORK_PROTOCOL_RTP, false));
    ASSERT_TRUE(manager->addRelay(rtsppeers::CodecServer::url("hiProxy"), "hiProxy")); // relay 0
    ASSERT_TRUE(manager->startRelay("hiProxy"));   // before the server: connected, not served yet
    ASSERT_TRUE(eventually([&] { return state("hiProxy") == "RELAY_STATE_STARTED"; }));
    EXPECT_FALSE(manager->startRelay("hiProxy"));
    EXPECT_EQ(manager->lastError(), "Failed StartRelay, wrong relay state");
    ASSERT_TRUE(manager->startServer());
    ASSERT_TRUE(eventually([&] { return state("hiProxy") == "RELAY_STATE_STREAMING"; }));
    EXPECT_TRUE(manager->isAllConnected());
    EXPECT_TRUE(manager->isAlive(10));

    const std::string probe = audiomedia::run(
        "ffprobe -v error -rtsp_transport tcp -show_entries stream=codec_name -of csv=p=0 rtsp://127.0.0.1:" +
        std::to_string(RTSP_PORT) + "/hiProxy 2>&1");
    EXPECT_NE(probe.find("h264"), std::string::npos) << probe;
    EXPECT_NE(probe.find("aac"), std::string::npos) << probe;

    // A worker's own failure (code 0) is logged; relay 0 keeps streaming.
    manager->receive(createObject<EventError>("a worker failed", 0));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(state("hiProxy"), "RELAY_STATE_STREAMING");
    EXPECT_EQ(log->count("EVENT ERROR, STOPPING RELAY"), 0u);

    // The source goes (as a codec reset): stopped, retried every 5 s (1 s
    // here, the timer checked every 200 ms), back once it returns.
    ASSERT_TRUE(codec.control("disable hiProxy"));
    ASSERT_TRUE(eventually([&] { return log->count("] EVENT ERROR, STOPPING RELAY 0") > 0; }));
    const std::string retry = "] Cannot start RTP relay for " + rtsppeers::CodecServer::url("hiProxy") +
                              ", failed to connect, retry in 5 seconds";
    ASSERT_TRUE(eventually([&] { return log->count(retry) >= 2; }));
    ASSERT_TRUE(codec.control("enable hiProxy"));
    ASSERT_TRUE(eventually([&] { return state("hiProxy") == "RELAY_STATE_STREAMING"; }));
    const auto attempts = log->times("] Starting RTP relay for ");
    ASSERT_GE(attempts.size(), 3u);
    for (size_t i = 2; i < attempts.size(); ++i) { // the retries: 5 to 6 s apart (scaled), plus the attempt
        const double gap = std::chrono::duration<double>(attempts[i] - attempts[i - 1]).count();
        EXPECT_GE(gap, 0.95) << i;
        EXPECT_LE(gap, 2.5) << i;
    }
    ASSERT_TRUE(manager->removeRelay("hiProxy"));
    EXPECT_EQ(state("hiProxy"), "RELAY_STATE_INVALID");
}

TEST_F(ESManager, aPlayWithoutAnswerIsNotStartedAndASilentSourceHoldsNothingLong)
{
    rtsppeers::ScriptedRtspServer noPlay([](const std::string& method, const std::string& cseq, const std::string&) {
        using S = rtsppeers::ScriptedRtspServer;
        if (method == "DESCRIBE")
            return S::response("200 OK", cseq, "", SDP);
        if (method == "SETUP")
            return S::response("200 OK", cseq, "Session: 42\r\nTransport: RTP/AVP;unicast;client_port=6000-6001;"
                                               "server_port=7000-7001\r\n");
        if (method == "PLAY")
            return std::string(); // never answered
        return S::response("200 OK", cseq);
    });
    rtsppeers::ScriptedRtspServer silent([](const std::string&, const std::string&, const std::string&) {
        return std::string();
    });
    ASSERT_TRUE(manager->init(RTSP_PORT, NETWORK_PROTOCOL_RTP, NETWORK_PROTOCOL_RTP, false));
    ASSERT_TRUE(manager->startServer());
    ASSERT_TRUE(manager->addRelay(noPlay.url("a"), "a"));
    ASSERT_TRUE(manager->addRelay(silent.url("b"), "b"));

    ASSERT_TRUE(manager->startRelay("a"));
    // Torn down and idle again, never started.
    ASSERT_TRUE(eventually([&] {
        const auto methods = noPlay.methods();
        return std::find(methods.begin(), methods.end(), "TEARDOWN") != methods.end() &&
               state("a") == "RELAY_STATE_IDLE";
    }));
    EXPECT_EQ(log->count("SESSION[a] Adding session to emission server"), 0u);
    EXPECT_GE(log->count("StreamingManagerForES::doConnect -> CONNECTED"), 1u);
    const auto methods = noPlay.methods();

    // DESCRIBE never answered (given up after 5 s, 1 s here): the start is
    // answered at once, and while b waits every command and the watchdog's
    // ping are answered at once too.
    auto start = Clock::now();
    ASSERT_TRUE(manager->startRelay("b"));
    ASSERT_TRUE(manager->isAlive(1));
    ASSERT_TRUE(manager->addRelayDestinationIP("a", "127.0.0.1", 5000));
    EXPECT_EQ(state("b"), "RELAY_STATE_IDLE");
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
    // Both retried; the command thread and the relay list stay free between.
    ASSERT_TRUE(eventually([&] { return noPlay.methods().size() > methods.size() + 2; }));
    ASSERT_TRUE(eventually([&] { return log->count("SESSION[b] Cannot start RTP relay for") >= 2; }));
    start = Clock::now();
    EXPECT_TRUE(manager->isAlive(10));
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
    ASSERT_TRUE(manager->removeRelay("a"));
    ASSERT_TRUE(manager->removeRelay("b"));
}

TEST_F(ESManager, aHundredRelayCyclesOnTheCodecLeaveNothingBehind)
{
    rtsppeers::CodecServer codec(audiomedia::directory(), "aac", "aac", false);
    ASSERT_TRUE(manager->init(RTSP_PORT, NETWORK_PROTOCOL_RTP, NETWORK_PROTOCOL_RTP, false));
    ASSERT_TRUE(manager->startServer());
    for (int cycle = 0; cycle < 100; ++cycle) {
        SCOPED_TRACE(cycle);
        ASSERT_TRUE(manager->addRelay(rtsppeers::CodecServer::url(cycle % 2 ? "loProxy" : "hiProxy"), "r"));
        ASSERT_TRUE(manager->startRelay("r"));
        ASSERT_TRUE(eventually([&] { return state("r") == "RELAY_STATE_STARTED"; }));
        if (cycle % 3 == 0) {
            ASSERT_TRUE(manager->stopRelay("r"));
        }
        ASSERT_TRUE(manager->removeRelay("r"));
    }
    EXPECT_TRUE(manager->isAlive(10));
    // The removed relays' stops end, and with them their threads.
    EXPECT_TRUE(eventually([&] { return manager->relaysHeld() == 0; }));
}

} // namespace
