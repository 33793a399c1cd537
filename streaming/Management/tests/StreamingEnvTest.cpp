// TS mode's RTSP environment: the server it makes on its own or for a
// relay, the sessions that wait for it, and their names. Its 5 s check runs
// on a time scale of 50 (every 100 ms).
#include "Management/StreamingEnv.h"
#include "OnDemandSessions/RTPTarget.h"

#include "CapturingLogger.h"
#include "LiveLoop.h"

#include <RTSPServer.hh>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

using namespace Veltora;

namespace {

const bool scaled = [] { return setenv("QRD_TIME_SCALE", "50", 1) == 0; }();

constexpr uint16_t RTSP_PORT = 8655;

// A relay whose output never started: the session describes it all the same.
class NoOutput : public RTPTarget {
public:
    RTPSink* getRTPSink() override { return nullptr; }
    RTCPInstance* getRTCPInstance() override { return nullptr; }
};

class TSEnvironment : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(scaled);
        StreamingEnv::logger = log;
        env = std::make_shared<StreamingEnv>("ctl", RTSP_PORT, NETWORK_PROTOCOL_RTP, NETWORK_PROTOCOL_RTP, true);
        loop = std::make_unique<LiveLoop>(*env->scheduler(), *env->env());
    }
    void TearDown() override
    {
        loop.reset();
        env.reset();
        StreamingEnv::logger = saved;
    }

    // Polls on the loop until `done` holds, at most 5 s.
    bool waitOnLoop(const std::function<bool()>& done)
    {
        for (int i = 0; i < 500; ++i) {
            bool ok = false;
            loop->onLoop([&] { ok = done(); });
            if (ok)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    size_t count(Logger::LogLevel level, const std::string& line)
    {
        const auto found = log->messages(level);
        return static_cast<size_t>(std::count(found.begin(), found.end(), line));
    }
    bool onServer(const std::string& name)
    {
        return rtspDescribe("127.0.0.1", RTSP_PORT, name).rfind("RTSP/1.0 200 OK", 0) == 0;
    }

    std::shared_ptr<CapturingLogger> log = std::make_shared<CapturingLogger>();
    std::shared_ptr<Logger> saved = StreamingEnv::logger;
    std::shared_ptr<StreamingEnv> env;
    std::unique_ptr<LiveLoop> loop;
    std::shared_ptr<NoOutput> target = std::make_shared<NoOutput>();
};

const std::string TAKEN = "SESSION[hiProxy] -> (RTSP/TS) STILL WAITING TO ADD SESSION TO RTSP SERVER, SESSION NAME IS STILL TAKEN";
const std::string ADDED = "SESSION[hiProxy] -> (RTSP/TS) SESSION ADDED TO SERVER";

} // namespace

TEST_F(TSEnvironment, keepsItsSettingsAndMakesTheServerAtItsFirstCheck)
{
    EXPECT_EQ(RTSP_PORT, env->port());
    EXPECT_EQ(NETWORK_PROTOCOL_RTP, env->txProtocol());
    EXPECT_TRUE(env->hiLatency());
    EXPECT_EQ(nullptr, env->rtspServer());
    loop->start();
    ASSERT_TRUE(waitOnLoop([&] { return env->rtspServer() != nullptr; }));
    EXPECT_EQ("RTSP/1.0 404 ", rtspDescribe("127.0.0.1", RTSP_PORT, "hiProxy").substr(0, 13));
    // The check goes on while nothing is pending, and keeps its server.
    RTSPServer* first = env->rtspServer();
    ASSERT_TRUE(waitOnLoop([&] { return count(Logger::DEBUG, "-- (RTSP/TS) CHECK FOR SESSION TO ADD --") >= 3; }));
    loop->onLoop([&] { EXPECT_EQ(first, env->rtspServer()); });
    EXPECT_EQ(1u, count(Logger::DEBUG, "-- (RTSP/TS) CREATE RTSP SERVER AT PORT 8655"));
}

// A relay's session goes straight onto a server made for it; a second one of
// the same name waits until live555 has destroyed the first.
TEST_F(TSEnvironment, aSessionWaitsUntilItsNameIsFree)
{
    bool answer = true;
    loop->onLoop([&] { answer = env->addRTSPSession("hiProxy", target); });
    EXPECT_FALSE(answer);
    EXPECT_EQ(1u, count(Logger::INFO, ADDED));
    loop->start();
    const std::string sdp = rtspDescribe("127.0.0.1", RTSP_PORT, "hiProxy");
    EXPECT_NE(std::string::npos, sdp.find("s=Session streamed by \"Quarnell Streaming Manager\"\r\ni=QRD-6x94\r\n"))
        << sdp;
    EXPECT_NE(std::string::npos, sdp.find("m=video 0 RTP/AVP 33\r\n")) << sdp;

    loop->onLoop([&] { env->addRTSPSession("hiProxy", target); });
    ASSERT_TRUE(waitOnLoop([&] { return count(Logger::INFO, TAKEN) >= 2; })); // once at once, then per check
    EXPECT_EQ(1u, count(Logger::INFO, ADDED));
    // live555 deletes the first (as when its relay stops): the name is free
    // and the waiting session goes on at the next check.
    loop->onLoop([&] { env->rtspServer()->deleteServerMediaSession("hiProxy"); });
    EXPECT_TRUE(log->has(Logger::INFO, "SESSION[hiProxy] -> (RTSP/TS) DEAD SESSION WAS REMOVED"));
    ASSERT_TRUE(waitOnLoop([&] { return count(Logger::INFO, ADDED) == 2; }));
    EXPECT_TRUE(onServer("hiProxy"));

    // Removing it from the server frees the name at once.
    loop->onLoop([&] { env->removeRTSPSession("hiProxy"); });
    EXPECT_FALSE(onServer("hiProxy"));
    loop->onLoop([&] { env->addRTSPSession("hiProxy", target); });
    EXPECT_EQ(3u, count(Logger::INFO, ADDED));
}

// Withdrawing a waiting session destroys it and leaves the server alone;
// the older session keeps its name.
TEST_F(TSEnvironment, removingAWaitingSessionLeavesTheServerAlone)
{
    loop->onLoop([&] { env->addRTSPSession("hiProxy", target); });
    loop->onLoop([&] { env->addRTSPSession("hiProxy", target); });
    loop->start();
    loop->onLoop([&] { env->removeRTSPSession("hiProxy"); });
    EXPECT_TRUE(log->has(Logger::INFO,
                         "SESSION[hiProxy] -> (RTSP/TS) REMOVED SESSION FROM PENDING ADD LIST, ADD SESSION WAS CANCELLED"));
    EXPECT_FALSE(log->has(Logger::INFO, "SESSION[hiProxy] -> (RTSP/TS) DEAD SESSION WAS REMOVED"));
    EXPECT_TRUE(onServer("hiProxy"));
    const size_t taken = count(Logger::INFO, TAKEN);
    loop->onLoop([&] { env->addRTSPSession("hiProxy", target); });
    EXPECT_EQ(taken + 1, count(Logger::INFO, TAKEN));
    EXPECT_EQ(1u, count(Logger::INFO, ADDED));
}

// A busy port: every check reports it and the session waits; once the port
// is free the next check makes the server and puts the session on it.
TEST_F(TSEnvironment, retriesTheServerWhileItsPortIsTaken)
{
    auto bindPort = [](int family) {
        int fd = socket(family, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_storage address{};
        socklen_t length;
        if (family == AF_INET) {
            auto& in = reinterpret_cast<sockaddr_in&>(address);
            in.sin_family = AF_INET;
            in.sin_port = htons(RTSP_PORT);
            length = sizeof in;
        } else {
            auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
            in6.sin6_family = AF_INET6;
            in6.sin6_port = htons(RTSP_PORT);
            int only = 1;
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
            length = sizeof in6;
        }
        EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&address), length));
        listen(fd, 1);
        return fd;
    };
    const int busy4 = bindPort(AF_INET);
    const int busy6 = bindPort(AF_INET6);
    loop->onLoop([&] { env->addRTSPSession("hiProxy", target); });
    EXPECT_EQ(nullptr, env->rtspServer());
    EXPECT_TRUE(log->has(Logger::INFO,
                         "SESSION[hiProxy] -> (RTSP/TS) STILL WAITING TO ADD SESSION TO RTSP SERVER, SERVER NOT STARTED"));
    loop->start();
    ASSERT_TRUE(waitOnLoop([&] {
        const auto errors = log->messages(Logger::ERROR);
        return std::count_if(errors.begin(), errors.end(), [](const std::string& line) {
                   return line.rfind("Failed to create RTSP server: ", 0) == 0;
               }) >= 2;
    }));
    close(busy4);
    close(busy6);
    ASSERT_TRUE(waitOnLoop([&] { return count(Logger::INFO, ADDED) == 1; }));
    EXPECT_TRUE(onServer("hiProxy"));
}

// Destruction closes the server and the waiting sessions, each calling back
// into the environment while it is whole.
TEST_F(TSEnvironment, destructionClosesServerAndWaitingSessions)
{
    loop->onLoop([&] {
        env->addRTSPSession("hiProxy", target);
        env->addRTSPSession("hiProxy", target);
        env->addRTSPSession("loProxy", target);
    });
    loop.reset();
    env.reset();
    EXPECT_EQ(1u, count(Logger::INFO, "SESSION[hiProxy] -> (RTSP/TS) DEAD SESSION WAS REMOVED"));
    EXPECT_EQ(1u, count(Logger::INFO, "SESSION[loProxy] -> (RTSP/TS) DEAD SESSION WAS REMOVED"));
    EXPECT_TRUE(log->has(Logger::INFO, "-- (RTSP/TS) SERVER DESTROYED --"));
}
