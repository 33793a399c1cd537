// The relay base's retry: cued 5 s ahead after a start, 1 s after a failed
// retry, 15 s while the client reports an idle source; one retry pending at
// most; none after the relay is gone. On a time scale of 20. And the TS
// clients' local port pool.
#include "Management/RTPRelay.h"
#include "Management/RTPRelayCallback.h"
#include "Management/RTSPClientForTS.h"

#include "CapturingLogger.h"
#include "Eventually.h"
#include "LiveLoop.h"
#include "ScriptedRelay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <vector>
#include <thread>

using namespace Veltora;

namespace {

const bool scaled = [] { return setenv("QRD_TIME_SCALE", "20", 1) == 0; }();

// A relay on the base retry (as the ES relay): connect and start succeed as
// the test says, synchronously.
class BaseRetryRelay : public RTPRelay, public RTPRelayCallback {
public:
    explicit BaseRetryRelay(BasicUsageEnvironment* env)
        : RTPRelay("ctl", 3, "rtsp://codec/hiProxy", "hiProxy", nullptr, 8554)
    {
        m_client = createObject<ScriptedClient>("hiProxy", 3, env);
    }
    ScriptedClient& client() { return static_cast<ScriptedClient&>(*m_client); }

    void reset() override { cancelRetry(); }
    void connect() override
    {
        ++connects;
        if (onConnect)
            onConnect(connects);
        if (connectSucceeds)
            setState(RELAY_STATE_CONNECTED);
    }
    void start() override
    {
        if (getState() == RELAY_STATE_CONNECTED)
            setState(RELAY_STATE_STARTED);
    }
    void stop() override { setState(RELAY_STATE_IDLE); }
    void cancel() override {}
    void handleConnectCompletion(bool) override {}
    void handlePlayCompletion(bool) override {}
    void handleTeardownCompletion(bool) override {}

    std::atomic<int> connects{0};
    std::atomic<bool> connectSucceeds{false};
    // Called on the loop with the count, before the attempt's outcome: the
    // test changes the script at a given attempt, whatever the machine's pace
    // (retries 50 ms apart outrun a test thread that polls from outside).
    std::function<void(int)> onConnect;
};


} // namespace

TEST(RelayRetry, delaysFollowTheRetryCountAndTheSourcesIdleness)
{
    ASSERT_TRUE(scaled);
    auto log = std::make_shared<CapturingLogger>();
    const auto saved = RTPRelay::logger;
    RTPRelay::logger = log;
    LiveLoop loop;
    auto relay = createObject<BaseRetryRelay>(static_cast<BasicUsageEnvironment*>(&loop.env()));
    loop.start();
    auto delays = [&] {
        std::vector<std::string> seen;
        for (const std::string& line : log->messages(Logger::WARN))
            seen.push_back(line.substr(line.rfind("in ") + 3));
        return seen;
    };
    const std::string cue = "SESSION[hiProxy] Cue start RTP relay for rtsp://codec/hiProxy, next connection in ";

    // Three attempts fail; the fourth fails with the source reported idle;
    // the fifth succeeds.
    relay->onConnect = [&](int attempt) {
        if (attempt == 4)
            relay->client().markIdle();
        if (attempt == 5)
            relay->connectSucceeds = true;
    };
    loop.onLoop([&] { relay->cueRetryEvent(); });
    EXPECT_TRUE(eventually([&] { return relay->getState() == RELAY_STATE_STARTED; }));
    EXPECT_EQ(5, relay->connects);
    // Success sets the count back: the next cue waits 5 s again. Two cues
    // in a row leave one retry.
    loop.onLoop([&] {
        relay->stop();
        relay->cueRetryEvent();
        relay->cueRetryEvent();
    });
    EXPECT_TRUE(eventually([&] { return relay->getState() == RELAY_STATE_STARTED; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(6, relay->connects);
    EXPECT_EQ((std::vector<std::string>{"5 seconds", "1 seconds", "1 seconds", "1 seconds", "15 seconds",
                                        "5 seconds", "5 seconds"}),
              delays());
    EXPECT_TRUE(log->has(Logger::INFO, "RTPRelay::retryConnection -> CONNECTED rtsp://codec/hiProxy WITH SUCCESS"));
    EXPECT_TRUE(log->has(Logger::DEBUG, "RTPRelay::retryConnection -> CONNECTION TO rtsp://codec/hiProxy FAILED!"));

    // A relay destroyed with its retry pending is never called.
    loop.onLoop([&] {
        relay->stop();
        relay->cueRetryEvent();
        relay.reset();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    loop.stop();
    RTPRelay::logger = saved;
}

TEST(RelayRetry, noEnvironmentNoRetry)
{
    auto log = std::make_shared<CapturingLogger>();
    const auto saved = RTPRelay::logger;
    RTPRelay::logger = log;
    auto relay = createObject<BaseRetryRelay>(nullptr);
    relay->cueRetryEvent();
    EXPECT_TRUE(log->has(Logger::ERROR, "SESSION[hiProxy] Failed retry connection, no env!"));
    EXPECT_EQ(RELAY_STATE_IDLE, relay->getState());
    EXPECT_STREQ("RELAY_STATE_CANCEL", relayStateText(RELAY_STATE_CANCEL));
    EXPECT_STREQ("RELAY_STATE_ERROR", relayStateText(RELAY_STATE_ERROR));
    EXPECT_STREQ("RELAY_STATE_INVALID", relayStateText(7));
    RTPRelay::logger = saved;
}

// The local port pool of the TS clients without destinations: even ports
// from 7000, skipping those in use, back to 7000 after 7098, never past it.
TEST(LocalPortPool, handsOutEvenPortsInTurnSkippingUsedOnesAndWrapsAfter7098)
{
    struct Case {
        const char* what;
        uint32_t next;
        std::set<uint32_t> used;
        std::vector<uint32_t> expected; // ports handed out in turn
    };
    std::set<uint32_t> allButFirst;
    for (uint32_t port = 7002; port <= 7098; port += 2)
        allButFirst.insert(port);
    const Case cases[] = {
        {"from the start", 7000, {}, {7000, 7002, 7004}},
        {"a freed port is not reused before the wrap", 7004, {7002}, {7004, 7006}},
        {"7000 free again after 7098", 7096, {7002, 7004}, {7096, 7098, 7000, 7006}},
        {"at 7098 with 7000 in use", 7098, {7000}, {7098, 7002}},
        {"every other port in use", 7000, allButFirst, {7000, 7002}},
    };
    for (const Case& c : cases) {
        RTSPClientForTS::s_nextLocalPort = c.next;
        RTSPClientForTS::s_usedLocalPorts = c.used;
        std::vector<uint32_t> got;
        for (size_t i = 0; i < c.expected.size(); ++i) {
            got.push_back(RTSPClientForTS::allocateLocalPort());
            EXPECT_GE(RTSPClientForTS::s_nextLocalPort, 7000u) << c.what;
            EXPECT_LE(RTSPClientForTS::s_nextLocalPort, 7098u) << c.what;
        }
        EXPECT_EQ(c.expected, got) << c.what;
    }
}
