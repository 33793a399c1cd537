// The emission thread's life and books, on the card's time scale (its 5 s
// ticks last 0.5 s here): sessions that wait for a busy port or a taken
// name, removals of pending and served sessions (whose clients lose their
// connections), stop and work again, the statistics of relays it does not
// serve, and a failed work that the watchdog's ping must see. The served
// relay is one AAC stream over a scripted data queue; DESCRIBE on the
// thread's RTSP server tells what is served.
#include "QueueHarness.h"
#include "WorkerSupport.h"

#include "DataQueues/RTPDataQueueAAC.h"
#include "DataQueues/RTPDataQueueH264.h"
#include "DataQueues/RTPDataQueueMPA.h"
#include "Emission/RTPEmissionThread.h"
#include "EventError.h"

#include <gtest/gtest.h>

#include <GroupsockHelper.hh>

#include <algorithm>
#include <arpa/inet.h>
#include <future>
#include <sys/socket.h>
#include <unistd.h>

using namespace Veltora;

namespace {

const bool timeScaled = setenv("QRD_TIME_SCALE", "10", 1) == 0;
const unsigned PORT = 8654;
// The port of a server that closes its clients' connections: the TIME_WAIT
// they leave on its side keeps live555 (no address reuse) off that port
// for a minute.
const unsigned CLOSING_PORT = 8655;

// The value after `key` in `text`, from `from` on, spaces before it skipped,
// up to the first of `ends` or the end of the line; empty when `key` is not
// there. `next`, where given, is where the value ends.
std::string valueAfter(const std::string& text, const std::string& key, const char* ends = "\r\n",
                       size_t from = 0, size_t* next = nullptr)
{
    size_t at = text.find(key, from);
    if (at == std::string::npos)
        return "";
    at = text.find_first_not_of(' ', at + key.size());
    if (at == std::string::npos)
        return "";
    const size_t end = std::min(text.find_first_of(ends, at), text.find_first_of("\r\n", at));
    if (next != nullptr)
        *next = std::min(end, text.size());
    return text.substr(at, end - at);
}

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

// A client's RTSP connection to the emission server on `port`; every read
// waits 5 s at most. Interleaved frames that come before an answer are
// passed over, noting an RTCP BYE.
class RtspConnection {
public:
    explicit RtspConnection(unsigned port) : m_port(port)
    {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval limit{5, 0};
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        connect(m_fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    ~RtspConnection() { close(m_fd); }

    // The answer's status (0: none); `headers` gets its header lines.
    int request(const std::string& method, const std::string& url, const std::string& extra,
                std::string* headers = nullptr, std::string* body = nullptr)
    {
        const std::string text = method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(++m_cseq) + "\r\n" +
                                 extra + "\r\n";
        if (write(m_fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            return 0;
        size_t end;
        while (skipFrames(), (end = m_pending.find("\r\n\r\n")) == std::string::npos || m_pending[0] == '$')
            if (!readMore())
                return 0;
        const std::string head = m_pending.substr(0, end + 2);
        const size_t bodySize = std::strtoul(valueAfter(head, "Content-Length:").c_str(), nullptr, 10);
        while (m_pending.size() < end + 4 + bodySize)
            if (!readMore())
                return 0;
        if (headers != nullptr)
            *headers = head;
        if (body != nullptr)
            *body = m_pending.substr(end + 4, bodySize);
        m_pending.erase(0, end + 4 + bodySize);
        return head.size() > 12 ? atoi(head.c_str() + 9) : 0;
    }

    // Plays every stream of `name`, inside this connection (from channel
    // `channel` on) or over UDP to `udpPort`; the session's id.
    std::string play(const std::string& name, bool interleaved, unsigned udpPort = 0, unsigned channel = 0)
    {
        const std::string url = "rtsp://127.0.0.1:" + std::to_string(m_port) + "/" + name;
        std::string headers, body, session;
        EXPECT_EQ(200, request("DESCRIBE", url, "", &headers, &body));
        size_t at = 0;
        for (std::string control; !(control = valueAfter(body, "a=control:", " \t\r\n", at, &at)).empty();) {
            if (control == "*")
                continue;
            const std::string transport =
                interleaved ? "RTP/AVP/TCP;unicast;interleaved=" + std::to_string(channel) + "-" +
                                  std::to_string(channel + 1)
                            : "RTP/AVP;unicast;client_port=" + std::to_string(udpPort) + "-" +
                                  std::to_string(udpPort + 1);
            channel += 2;
            EXPECT_EQ(200, request("SETUP", url + "/" + control,
                                   "Transport: " + transport + "\r\n" +
                                       (session.empty() ? "" : "Session: " + session + "\r\n"),
                                   &headers));
            const std::string id = valueAfter(headers, "Session:", "; \t");
            if (!id.empty())
                session = id;
        }
        EXPECT_EQ(200, request("PLAY", url + "/", "Session: " + session + "\r\n"));
        return session;
    }

    // Sends one interleaved frame on `channel`.
    bool sendFrame(unsigned channel, const std::string& packet)
    {
        std::string frame = {'$', static_cast<char>(channel), static_cast<char>(packet.size() >> 8),
                             static_cast<char>(packet.size() & 0xFF)};
        frame += packet;
        return write(m_fd, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size());
    }

    // Whether the server closes the connection within 5 s.
    bool closedByServer()
    {
        while (readMore())
            skipFrames();
        return m_closed;
    }
    bool byeSeen() const { return m_bye; }

private:
    bool readMore()
    {
        char buffer[65536];
        const ssize_t got = read(m_fd, buffer, sizeof buffer);
        if (got == 0)
            m_closed = true;
        if (got <= 0)
            return false;
        m_pending.append(buffer, static_cast<size_t>(got));
        return true;
    }
    void skipFrames()
    {
        while (m_pending.size() >= 4 && m_pending[0] == '$') {
            const size_t size = static_cast<uint8_t>(m_pending[2]) << 8 | static_cast<uint8_t>(m_pending[3]);
            if (m_pending.size() < 4 + size)
                return;
            // RTCP (odd channels): a compound packet whose parts each start
            // with their type in byte 1 and their length in 32-bit words - 1.
            for (size_t at = 4; (m_pending[1] & 1) != 0 && at + 4 <= 4 + size;
                 at += 4 + 4 * (static_cast<uint8_t>(m_pending[at + 2]) << 8 | static_cast<uint8_t>(m_pending[at + 3])))
                m_bye = m_bye || static_cast<uint8_t>(m_pending[at + 1]) == 203;
            m_pending.erase(0, 4 + size);
        }
    }

    unsigned m_port;
    int m_fd;
    int m_cseq = 0;
    std::string m_pending;
    bool m_closed = false;
    bool m_bye = false;
};

// A UDP port on the loopback that clients playing over UDP name (what
// comes is not read); 0 when none could be bound.
struct UdpPort {
    UdpPort()
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in bound{};
        bound.sin_family = AF_INET;
        bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof bound;
        if (bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0)
            port = ntohs(bound.sin_port);
    }
    ~UdpPort() { close(fd); }
    int fd;
    unsigned port = 0;
};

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

TEST_F(EmissionThread, theClientsOfARemovedSessionAreToldByTheCloseOfTheirConnections)
{
    emission->init(RTP_EMISSION_MODE_ES, CLOSING_PORT);
    emission->work();
    auto relay = session(1, "relay");
    auto other = session(2, "other");
    emission->addSession(relay);
    emission->addSession(other);
    UdpPort udp;
    ASSERT_NE(0u, udp.port);

    RtspConnection interleaved(CLOSING_PORT), overUdp(CLOSING_PORT), both(CLOSING_PORT);
    interleaved.play("relay", true);
    overUdp.play("relay", false, udp.port);
    const std::string ended = both.play("relay", false, udp.port);
    const std::string going = both.play("other", false, udp.port);
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(CLOSING_PORT) + "/";
    ASSERT_EQ(200, both.request("GET_PARAMETER", url + "relay/", "Session: " + ended + "\r\n"));

    emission->removeSession(relay);
    // The stream's end (RTCP BYE), then the connection's.
    EXPECT_TRUE(interleaved.closedByServer());
    EXPECT_TRUE(interleaved.byeSeen());
    EXPECT_TRUE(overUdp.closedByServer());
    // A connection that carries another session stays; the ended one is gone.
    EXPECT_EQ(454, both.request("GET_PARAMETER", url + "relay/", "Session: " + ended + "\r\n"));
    EXPECT_EQ(200, both.request("GET_PARAMETER", url + "other/", "Session: " + going + "\r\n"));
}

// A connection that carries a session of another relay stays when one
// relay's session ends, and answers for the ended one with 454, whichever
// of the two plays inside the connection (on channels of its own or the
// same ones), whether the relay or the client ended it. A player goes on
// sending its receiver reports on the ended session's channels until it
// learns of the end (this one's SSRC holds a '$' and a channel of the
// other session): they are dropped, not read as a request, also once the
// connection holds no session.
TEST_F(EmissionThread, theEndedSessionAnswers454OnAConnectionThatCarriesAnotherRelaysSession)
{
    emission->init(RTP_EMISSION_MODE_ES, PORT);
    emission->work();
    auto relay = session(1, "relay");
    auto other = session(2, "other");
    emission->addSession(other);
    UdpPort udp;
    ASSERT_NE(0u, udp.port);
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(PORT) + "/";
    const std::string report("\x80\xC9\x00\x01\x24\x02\x00\x10", 8); // RTCP RR, no report blocks
    struct Case {
        const char* name;
        bool endedInside, otherInside, tornDown;
        unsigned otherChannel;
    };
    const Case cases[] = {{"both inside", true, true, false, 2},
                          {"the ended inside, the other over UDP", true, false, false, 2},
                          {"the ended over UDP, the other inside", false, true, false, 2},
                          {"both inside, the ended torn down", true, true, true, 2},
                          {"the ended inside and torn down, the other over UDP", true, false, true, 2},
                          {"both inside on the same channels", true, true, false, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        emission->addSession(relay);
        RtspConnection both(PORT);
        const std::string ended = both.play("relay", c.endedInside, udp.port, 0);
        const std::string going = both.play("other", c.otherInside, udp.port, c.otherChannel);
        ASSERT_EQ(200, both.request("GET_PARAMETER", url + "relay/", "Session: " + ended + "\r\n"));
        if (c.tornDown) {
            EXPECT_EQ(200, both.request("TEARDOWN", url + "relay/", "Session: " + ended + "\r\n"));
        } else {
            emission->removeSession(relay);
        }
        if (c.endedInside) {
            ASSERT_TRUE(both.sendFrame(1, report));
        }
        EXPECT_EQ(454, both.request("GET_PARAMETER", url + "relay/", "Session: " + ended + "\r\n"));
        // A request on the whole server, whatever session it names.
        EXPECT_EQ(200, both.request("GET_PARAMETER", "*", "Session: " + ended + "\r\n"));
        EXPECT_EQ(200, both.request("GET_PARAMETER", url + "other/", "Session: " + going + "\r\n"));
        EXPECT_EQ(200, both.request("TEARDOWN", url + "other/", "Session: " + going + "\r\n"));
        if (c.endedInside) {
            ASSERT_TRUE(both.sendFrame(1, report));
        }
        if (c.otherInside) {
            ASSERT_TRUE(both.sendFrame(c.otherChannel + 1, report));
        }
        EXPECT_EQ(454, both.request("GET_PARAMETER", url + "relay/", "Session: " + ended + "\r\n"));
        if (c.tornDown)
            emission->removeSession(relay);
    }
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

// The live stream sources reading `queue` (the harness's own collector not
// counted).
unsigned readers(const std::shared_ptr<RTPDataQueue>& queue)
{
    auto live = createObject<EventNotifier>();
    queue->copyListeners(live);
    return live->getListenersCount() - 1;
}

// In TS mode a relay's transport stream takes its H.264 stream and the first
// of its audio streams: a client's chain reads those two queues only, and
// the bit rate announced is theirs (7000 + 256 kbit/s, not the second
// audio's 128).
TEST_F(EmissionThread, aTransportStreamTakesTheFirstOfTwoAudioStreams)
{
    QueueHarness<RTPDataQueueH264> video{[](RTPSource* source) -> std::shared_ptr<RTPSourceWrap> {
        return createObject<RTPSourceWrapH264>(source, nullptr, 7u, 0u, 7000u, "video", "H264", 0x4d401eu, "");
    }};
    QueueHarness<RTPDataQueueMPA> second{[](RTPSource* source) -> std::shared_ptr<RTPSourceWrap> {
        return createObject<RTPSourceWrapMPA>(source, nullptr, 7u, 2u, 128u, "audio", "MPA");
    }};
    std::vector<std::shared_ptr<StreamTarget>> targets;
    auto relay = createObject<RTPSession>(1u, "relay", targets);
    relay->setSourceDataAccess(video.wrap, video.queue);
    relay->setSourceDataAccess(stream.wrap, stream.queue); // AAC, 256 kbit/s
    relay->setSourceDataAccess(second.wrap, second.queue);

    emission->init(RTP_EMISSION_MODE_TS, PORT);
    emission->work();
    emission->addSession(relay);
    RtspConnection client(PORT);
    std::string headers, sdp;
    ASSERT_EQ(200, client.request("DESCRIBE", "rtsp://127.0.0.1:" + std::to_string(PORT) + "/relay", "", &headers,
                                  &sdp));
    EXPECT_NE(std::string::npos, sdp.find("b=AS:7256\r\n")) << sdp;
    EXPECT_NE(std::string::npos, sdp.find("m=video 0 RTP/AVP 33\r\n")) << sdp;
    EXPECT_EQ(std::string::npos, sdp.find("m=audio")) << sdp;
    client.play("relay", true);
    EXPECT_EQ(1u, readers(video.queue));
    EXPECT_EQ(1u, readers(stream.queue));
    EXPECT_EQ(0u, readers(second.queue));
    emission->stop(); // the chain goes before the queues' harnesses
}

} // namespace
