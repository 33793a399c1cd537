// The emission thread's life and books, on the card's time scale (its 5 s
// ticks last 0.5 s here): sessions that wait for a busy port or a taken
// name, removals of pending and served sessions, stop and work again, the
// statistics of relays it does not serve, and a failed work that the
// watchdog's ping must see. The served relay is one AAC stream over a
// scripted data queue; DESCRIBE on the thread's RTSP server tells what is
// served.
#include "QueueHarness.h"
#include "WorkerSupport.h"

#include "DataQueues/RTPDataQueueAAC.h"
#include "Emission/RTPEmissionThread.h"
#include "EventError.h"

#include <gtest/gtest.h>

#include <GroupsockHelper.hh>

#include <arpa/inet.h>
#include <future>
#include <sys/socket.h>
#include <unistd.h>

using namespace Veltora;

namespace {

const bool timeScaled = setenv("QRD_TIME_SCALE", "10", 1) == 0;
const unsigned PORT = 8654;

// The status of a DESCRIBE of `name` on the emission server; 0 when nothing
// answers within 2 s.
int describeStatus(const std::string& name)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(PORT);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval limit{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    int status = 0;
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        const std::string request = "DESCRIBE rtsp://127.0.0.1:" + std::to_string(PORT) + "/" + name +
                                    " RTSP/1.0\r\nCSeq: 1\r\n\r\n";
        char answer[4096] = {};
        if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size()) &&
            read(fd, answer, sizeof answer - 1) > 12)
            status = atoi(answer + 9); // "RTSP/1.0 200 OK"
    }
    close(fd);
    return status;
}

// A listener that holds the emission port, as another program would.
struct PortTaken {
    PortTaken()
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        const int reuse = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(PORT);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
        listen(fd, 4);
    }
    ~PortTaken() { release(); }
    void release()
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
    int fd;
};

class EmissionThread : public ::testing::Test {
protected:
    void SetUp() override
    {
        ReceivingInterfaceAddr = htonl(INADDR_LOOPBACK);
        emission = createObject<RTPEmissionThread>("emission");
        emission->registerListener(errors);
    }
    void TearDown() override
    {
        if (emission->isWorking())
            emission->stop();
    }
    std::shared_ptr<RTPSession> session(unsigned relayId, const std::string& name)
    {
        std::vector<std::shared_ptr<StreamTarget>> targets;
        auto made = createObject<RTPSession>(relayId, name, targets);
        made->setSourceDataAccess(stream.wrap, stream.queue);
        return made;
    }

    QueueHarness<RTPDataQueueAAC> stream{wrapOf<RTPSourceWrapADTS>("MPEG4-GENERIC", 48000u, std::string("1190"))};
    std::shared_ptr<RTPEmissionThread> emission;
    std::shared_ptr<ErrorCollector> errors = std::make_shared<ErrorCollector>();
};

TEST_F(EmissionThread, aSessionWaitsWhileThePortIsTakenAndIsServedOnceItFrees)
{
    PortTaken taken;
    emission->init(RTP_EMISSION_MODE_ES, PORT);
    emission->work();
    emission->addSession(session(1, "relay")); // returns with the session pending
    taken.release();
    EXPECT_TRUE(within10s([] { return describeStatus("relay") == 200; }));
}

TEST_F(EmissionThread, aRemovedSessionIsCancelledWhilePendingAndDeletedWhenServed)
{
    PortTaken taken;
    emission->init(RTP_EMISSION_MODE_ES, PORT);
    emission->work();
    auto relay = session(1, "relay");
    emission->addSession(relay);
    emission->removeSession(relay); // still pending: never published
    taken.release();
    ASSERT_TRUE(within10s([] { return describeStatus("relay") == 404; })); // the server came up without it

    emission->addSession(relay);
    EXPECT_EQ(200, describeStatus("relay"));
    emission->removeSession(relay);
    EXPECT_EQ(404, describeStatus("relay"));
    // Published again under its name once the old one is gone.
    emission->addSession(relay);
    EXPECT_EQ(200, describeStatus("relay"));
}

TEST_F(EmissionThread, aSecondSessionOfATakenNameWaitsUntilTheFirstIsGone)
{
    emission->init(RTP_EMISSION_MODE_ES, PORT);
    emission->work();
    auto first = session(1, "relay");
    auto second = session(2, "relay");
    emission->addSession(first);
    emission->addSession(second); // pending: the name is taken
    EXPECT_EQ(200, describeStatus("relay"));
    emission->removeSession(first);
    // The second relay goes on the server at the next tick.
    EXPECT_TRUE(within10s([] { return describeStatus("relay") == 200; }));
    emission->removeSession(second);
    EXPECT_EQ(404, describeStatus("relay"));
}

TEST_F(EmissionThread, stopClosesTheServerAndWorkServesAgainOnceSessionsAreAdded)
{
    emission->init(RTP_EMISSION_MODE_ES, PORT);
    emission->work();
    emission->addSession(session(1, "relay"));
    EXPECT_EQ(200, describeStatus("relay"));
    EXPECT_TRUE(emission->isAlive(5));
    emission->stop();
    EXPECT_EQ(0, describeStatus("relay"));

    emission->work();
    ASSERT_TRUE(within10s([] { return describeStatus("relay") == 404; })); // a server, no session
    emission->addSession(session(1, "relay"));
    EXPECT_EQ(200, describeStatus("relay"));
}

TEST_F(EmissionThread, aRelayItDoesNotServeHasNoStatistics)
{
    emission->init(RTP_EMISSION_MODE_ES, PORT);
    emission->work();
    emission->addSession(session(1, "relay"));
    std::vector<int> ids{7};
    std::vector<std::string> ips{"x"};
    emission->getClientIds(2, ids);
    emission->getClientIPs(2, ips);
    EXPECT_EQ(std::vector<int>{7}, ids);
    EXPECT_EQ(std::vector<std::string>{"x"}, ips);
    EXPECT_EQ(0, emission->getNumberOfClients(2));
    EXPECT_EQ("", emission->getClientIP(2, 1));
    EXPECT_EQ(0, emission->getClientPacketLost(2, 1));
    EXPECT_EQ(0, emission->getClientBitRateAvg(2, 1));
    EXPECT_EQ(0, emission->getClientBitRateMax(2, 1));
    EXPECT_EQ(1000000, emission->getClientBitRateMin(2, 1));
    EXPECT_EQ(0.0, emission->getClientClockDrift(2, 1));
    EXPECT_EQ(0, emission->getBitRateAvgVideoOut(2) + emission->getBitRateAvgAudioOut(2));
    EXPECT_EQ(0, emission->getPacketLostVideoOut(2) + emission->getPacketLostAudioOut(2));
    // The served relay has its subsession and no client yet.
    EXPECT_EQ(0, emission->getNumberOfClients(1));
}

TEST_F(EmissionThread, aWorkThatFailedFailsThePingThatWaitedForIt)
{
    // The ping of a watchdog that waits while the work fails must not pass.
    emission->init(static_cast<RTP_EMISSION_MODE>(1), PORT);
    EXPECT_TRUE(emission->isOutputtingTS());
    auto ping = std::async(std::launch::async, [this] { return emission->isAlive(30); });
    ASSERT_TRUE(within10s([this] { return !emission->isWorking(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // the ping is queued
    emission->work();
    ASSERT_EQ(std::future_status::ready, ping.wait_for(std::chrono::seconds(10)));
    EXPECT_FALSE(ping.get());
    EXPECT_FALSE(emission->isAlive(1)); // nothing serves the pings any more
    ASSERT_TRUE(within10s([this] { return !errors->errors().empty(); }));
    EXPECT_EQ(0u, errors->errors().front().second);
    EXPECT_EQ(0, describeStatus("relay"));
}

} // namespace
