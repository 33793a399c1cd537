// The RTSP server's bounds on connections that serve no one (the server of
// both the ES emission thread and the TS manager): clients that connect and
// send nothing, trickle a request that never ends, or ask for things and
// never set up a session are closed after their waits (shortened here), a
// newcomer takes the place of the one that waited longest, of the address
// of the highest count (what it holds and what of it gave way lately),
// after what that one sent is read, one answered a DESCRIBE is kept for a
// while (the newcomer refused when every place is kept), and a viewer gets
// in while the rest of the process holds every descriptor that live555's
// select() can watch. Viewers, whose sessions live, are never closed by
// these bounds. Each client is a plain socket of the test, from a loopback
// address of its own where the test says.
#include "CapturingLogger.h"
#include "Eventually.h"
#include "LiveLoop.h"

#include "Emission/ReclaimingRTSPServer.h"

#include <gtest/gtest.h>

#include <FramedSource.hh>
#include <OnDemandServerMediaSubsession.hh>
#include <SimpleRTPSink.hh>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <thread>

using namespace Veltora;

namespace {

const uint16_t PORT = 8655;
const std::string BASE = "rtsp://127.0.0.1:" + std::to_string(PORT) + "/probe";

// A stream that never sends: what its clients hold is their session.
class SilentSource : public FramedSource {
public:
    explicit SilentSource(UsageEnvironment& env) : FramedSource(env) {}

protected:
    void doGetNextFrame() override {}
};

class SilentSubsession : public OnDemandServerMediaSubsession {
public:
    explicit SilentSubsession(UsageEnvironment& env) : OnDemandServerMediaSubsession(env, True) {}

protected:
    FramedSource* createNewStreamSource(unsigned, unsigned& estBitrate) override
    {
        estBitrate = 100;
        return new SilentSource(envir());
    }
    RTPSink* createNewRTPSink(Groupsock* rtpGroupsock, unsigned char, FramedSource*) override
    {
        return SimpleRTPSink::createNew(envir(), rtpGroupsock, 33, 90000, "video", "MP2T", 1, True, False);
    }
};

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One client connection (from `from`, a loopback address), non-blocking
// after its connect; notes when the server closed it.
class Client {
public:
    explicit Client(const char* from = "127.0.0.1")
    {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = inet_addr(from);
        bind(m_fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(PORT);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
        m_start = std::chrono::steady_clock::now();
        fcntl(m_fd, F_SETFL, O_NONBLOCK);
    }
    ~Client()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return m_connected; }
    void send(const std::string& bytes) { (void)::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

    // Sends a request and waits up to 5 s for its answer's head (the
    // interleaved frames before it skipped); "" when none came.
    std::string request(const std::string& method, const std::string& url, const std::string& headers = "")
    {
        ask(method, url, headers);
        return answer();
    }
    void ask(const std::string& method, const std::string& url, const std::string& headers = "")
    {
        m_received.clear();
        send(method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(++m_cseq) + "\r\n" + headers + "\r\n");
    }
    // The answer to the request asked last, as request() waits for it.
    std::string answer()
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < end) {
            pollfd ready{m_fd, POLLIN, 0};
            poll(&ready, 1, 20);
            if (!drain())
                return "";
            const size_t at = m_received.find("RTSP/1.0 ");
            if (at != std::string::npos && m_received.find("\r\n\r\n", at) != std::string::npos)
                return m_received.substr(at);
        }
        return "";
    }

    // Reads what came; false once the server has closed the connection
    // (and then notes when, in seconds after the connect).
    bool drain()
    {
        char buffer[4096];
        for (;;) {
            const ssize_t got = recv(m_fd, buffer, sizeof buffer, 0);
            if (got > 0) {
                m_received.append(buffer, static_cast<size_t>(got));
                continue;
            }
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return true;
            if (m_closedAfter < 0)
                m_closedAfter = secondsSince(m_start);
            return false;
        }
    }
    // Seconds from its connect to its closing by the server; -1 while open.
    double closedAfter()
    {
        drain();
        return m_closedAfter;
    }

    // SETUP of the probe's stream over TCP (or UDP) and PLAY: a viewer.
    bool play(bool tcp)
    {
        const std::string setup =
            request("SETUP", BASE + "/track1",
                    tcp ? "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"
                        : "Transport: RTP/AVP;unicast;client_port=40000-40001\r\n");
        const size_t at = setup.find("Session: ");
        if (setup.rfind("RTSP/1.0 200", 0) != 0 || at == std::string::npos)
            return false;
        const std::string session = setup.substr(at + 9, setup.find_first_of(";\r", at) - at - 9);
        return request("PLAY", BASE + "/", "Session: " + session + "\r\n").rfind("RTSP/1.0 200", 0) == 0;
    }

private:
    int m_fd;
    bool m_connected;
    unsigned m_cseq = 0;
    std::chrono::steady_clock::time_point m_start;
    std::string m_received;
    double m_closedAfter = -1;
};

// `count` clients, the i-th from `from`[i % its size], that are made again
// as soon as the server closes them, each sending `ask` ("OPTIONS",
// "DESCRIBE") once it is connected, or nothing at all (""); driven by a
// thread of their own until stop().
class Crowd {
public:
    Crowd(const char* from, unsigned count, bool ask)
        : Crowd(std::vector<std::string>{from}, count, ask ? "OPTIONS" : "")
    {
    }
    Crowd(std::vector<std::string> from, unsigned count, std::string ask) : m_from(std::move(from)), m_ask(ask)
    {
        for (unsigned i = 0; i < count; ++i)
            m_clients.push_back(make(i));
        m_thread = std::thread([this] {
            while (m_running) {
                for (size_t i = 0; i < m_clients.size(); ++i)
                    if (m_clients[i]->closedAfter() >= 0) {
                        m_clients[i] = make(i);
                        ++m_closed;
                    }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    ~Crowd() { stop(); }
    // It is made again no more; what it holds stays.
    void stop()
    {
        m_running = false;
        if (m_thread.joinable())
            m_thread.join();
    }
    // Its connections the server has closed so far.
    unsigned closed() const { return m_closed; }
    // Its connections the server holds (after stop()).
    unsigned open()
    {
        return static_cast<unsigned>(
            std::count_if(m_clients.begin(), m_clients.end(), [](auto& c) { return c->closedAfter() < 0; }));
    }

private:
    std::unique_ptr<Client> make(size_t i)
    {
        auto client = std::make_unique<Client>(m_from[i % m_from.size()].c_str());
        if (!m_ask.empty())
            client->ask(m_ask, BASE);
        return client;
    }

    const std::vector<std::string> m_from;
    const std::string m_ask;
    std::vector<std::unique_ptr<Client>> m_clients;
    std::atomic<bool> m_running{true};
    std::atomic<unsigned> m_closed{0};
    std::thread m_thread;
};

class ConnectionBounds : public ::testing::Test {
protected:
    void serve(ReclaimingRTSPServer::ConnectionLimits limits)
    {
        // The sanitizer looks at the object of a virtual call, the first
        // time, through a descriptor of its own: the server's logger is
        // called once before the tests take every descriptor.
        std::shared_ptr<Logger> logger = m_logger;
        VELTORA_LOG_INFO(logger, "serving on " << PORT);
        VELTORA_LOG_WARN(logger, "serving on " << PORT);
        m_server = ReclaimingRTSPServer::createNew(m_loop.env(), Port(PORT), 65, m_logger, "TEST ", limits);
        ASSERT_NE(m_server, nullptr) << m_loop.env().getResultMsg();
        ServerMediaSession* session = ServerMediaSession::createNew(m_loop.env(), "probe");
        session->addSubsession(new SilentSubsession(m_loop.env()));
        m_server->addServerMediaSession(session);
        m_loop.start();
    }
    void TearDown() override { close(); }
    void close()
    {
        m_loop.stop();
        if (m_server != nullptr)
            Medium::close(m_server);
        m_server = nullptr;
    }
    // The server's lines that contain `text`.
    std::vector<std::string> said(const std::string& text)
    {
        std::vector<std::string> found;
        for (const auto& entry : m_logger->entries())
            if (entry.second.find(text) != std::string::npos)
                found.push_back(entry.second);
        return found;
    }

    LiveLoop m_loop;
    std::shared_ptr<CapturingLogger> m_logger = std::make_shared<CapturingLogger>();
    ReclaimingRTSPServer* m_server = nullptr;
};

// The process's descriptor limit set to `limit` for its life; fill() takes
// every free descriptor below FD_SETSIZE (and the limit), as the rest of a
// busy process would.
class DescriptorFill {
public:
    explicit DescriptorFill(rlim_t limit) : m_saved{}
    {
        getrlimit(RLIMIT_NOFILE, &m_saved);
        rlimit wanted = m_saved;
        wanted.rlim_cur = limit;
        m_set = setrlimit(RLIMIT_NOFILE, &wanted) == 0;
    }
    ~DescriptorFill()
    {
        for (const int fd : m_held)
            close(fd);
        setrlimit(RLIMIT_NOFILE, &m_saved);
    }
    bool set() const { return m_set; }
    void fill()
    {
        for (;;) {
            const int fd = open("/dev/null", O_RDONLY);
            if (fd < 0)
                return;
            if (fd >= FD_SETSIZE) {
                close(fd);
                return;
            }
            m_held.push_back(fd);
        }
    }
    // Lets the lowest held descriptor go.
    void release()
    {
        auto lowest = std::min_element(m_held.begin(), m_held.end());
        close(*lowest);
        m_held.erase(lowest);
    }

private:
    rlimit m_saved;
    bool m_set;
    std::vector<int> m_held;
};

} // namespace

TEST_F(ConnectionBounds, aConnectionWithoutASessionIsClosedAfterItsWaitsAndAViewerNever)
{
    // 1 s without a whole request, 3 s without a session.
    serve({1, 3, 256});
    Client idle, trickle, asker, tcpViewer, udpViewer;
    ASSERT_TRUE(idle.connected() && trickle.connected() && asker.connected());
    ASSERT_TRUE(tcpViewer.play(true));
    ASSERT_TRUE(udpViewer.play(false));
    trickle.send("OPTIONS " + BASE + " RTSP/1.0\r\nCSeq: 1\r\nX-Slow: ");
    // The asker's OPTIONS come every 0.3 s, the trickle's bytes every 0.2 s,
    // until the asker is closed; the viewers are looked at 2 s later.
    const auto start = std::chrono::steady_clock::now();
    auto nextAsk = start;
    while (asker.closedAfter() < 0 && secondsSince(start) < 60) {
        trickle.send("a");
        if (std::chrono::steady_clock::now() >= nextAsk) {
            asker.send("OPTIONS " + BASE + " RTSP/1.0\r\nCSeq: 2\r\n\r\n");
            nextAsk += std::chrono::milliseconds(300);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const auto askerGone = std::chrono::steady_clock::now();
    while (secondsSince(askerGone) < 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));

    struct Case {
        const char* name;
        Client& client;
        double wait; // closed after it, not before
    };
    const Case closed[] = {{"sends nothing", idle, 1}, {"trickles a request", trickle, 1}, {"asks, no SETUP", asker, 3}};
    for (const Case& c : closed) {
        EXPECT_GE(c.client.closedAfter(), c.wait) << c.name;
        EXPECT_LT(c.client.closedAfter(), c.wait + 30) << c.name;
    }
    EXPECT_LT(tcpViewer.closedAfter(), 0);
    EXPECT_LT(udpViewer.closedAfter(), 0);
    EXPECT_GE(said("RTSP connections closed: ").size(), 2u);
    EXPECT_FALSE(said("sent no whole request for 1 s (the last: client 127.0.0.1:").empty());
    EXPECT_FALSE(said("1 set up no session for 3 s (the last: client 127.0.0.1:").empty());
}

TEST_F(ConnectionBounds, aNewcomerTakesThePlaceOfTheConnectionThatWaitedLongestForARequest)
{
    // At most 4 connections without a session; waits that do not end here.
    serve({600, 600, 4});
    Client viewer;
    ASSERT_TRUE(viewer.play(true));
    Client idle1, idle2, idle3;
    Client asker;
    ASSERT_EQ(asker.request("OPTIONS", BASE).rfind("RTSP/1.0 200", 0), 0u);
    // Each newcomer is answered; the connections that sent nothing go first.
    std::vector<std::unique_ptr<Client>> newcomers;
    for (int i = 0; i < 3; ++i) {
        newcomers.push_back(std::make_unique<Client>());
        EXPECT_EQ(newcomers.back()->request("DESCRIBE", BASE).rfind("RTSP/1.0 200", 0), 0u) << i;
    }
    for (Client* gone : {&idle1, &idle2, &idle3})
        EXPECT_TRUE(eventually([gone] { return gone->closedAfter() >= 0; }, 10000));
    EXPECT_LT(asker.closedAfter(), 0);
    // Then the one whose request is oldest.
    newcomers.push_back(std::make_unique<Client>());
    EXPECT_EQ(newcomers.back()->request("DESCRIBE", BASE).rfind("RTSP/1.0 200", 0), 0u);
    EXPECT_TRUE(eventually([&asker] { return asker.closedAfter() >= 0; }, 10000));
    for (const auto& newcomer : newcomers)
        EXPECT_LT(newcomer->closedAfter(), 0);
    EXPECT_LT(viewer.closedAfter(), 0);
    EXPECT_TRUE(eventually([this] { return !said("gave way to newer ones (4 without a session held at most)").empty(); },
                           10000));
}

TEST_F(ConnectionBounds, aConnectionThatAskedGivesWayOnlyOnceNoneThatNeverAskedIsLeft)
{
    // Clients that connect and never send a whole request, made again as
    // fast as the bound closes them, come faster than a viewer sends its
    // next request on a busy machine: they must not push the viewer out.
    serve({600, 600, 4});
    Client asker;
    ASSERT_EQ(asker.request("OPTIONS", BASE).rfind("RTSP/1.0 200", 0), 0u);
    std::vector<std::unique_ptr<Client>> swarm;
    for (int i = 0; i < 12; ++i) {
        swarm.push_back(std::make_unique<Client>());
        if (i % 2 == 1)
            swarm.back()->send(std::string("\x16\x03\x01garbage")); // no whole request
    }
    // The oldest of them give way to the newer ones; three are held beside the asker.
    EXPECT_TRUE(eventually([&swarm] {
        return std::count_if(swarm.begin(), swarm.end(), [](auto& c) { return c->closedAfter() >= 0; }) == 9;
    }, 10000));
    for (size_t i = 0; i < swarm.size(); ++i)
        EXPECT_EQ(i < 9, swarm[i]->closedAfter() >= 0) << i;
    EXPECT_LT(asker.closedAfter(), 0);
    EXPECT_EQ(asker.request("DESCRIBE", BASE).rfind("RTSP/1.0 200", 0), 0u);
}

// A crowd from one address, made again as fast as the bound closes it,
// gives way to itself: a newcomer from another address that waits through
// the crowd's turning over the bound twice before it asks is answered,
// every one, whether the crowd asks or sends nothing. The bound holds.
TEST_F(ConnectionBounds, aCrowdFromOneAddressNeverPushesOutANewcomerFromAnother)
{
    const unsigned bound = 8;
    serve({600, 600, bound});
    struct Row {
        const char* name;
        bool ask;
    };
    for (const Row& row : {Row{"asking", true}, Row{"silent", false}}) {
        SCOPED_TRACE(row.name);
        Crowd crowd("127.0.0.1", bound + 4, row.ask);
        const unsigned newcomers = 5;
        unsigned answered = 0;
        for (unsigned i = 0; i < newcomers; ++i) {
            Client newcomer("127.0.0.2");
            ASSERT_TRUE(newcomer.connected());
            const unsigned before = crowd.closed();
            ASSERT_TRUE(eventually([&] { return crowd.closed() >= before + 2 * bound; }, 30000));
            answered += newcomer.request("DESCRIBE", BASE).rfind("RTSP/1.0 200", 0) == 0;
        }
        crowd.stop();
        printf("%s crowd of %u from 127.0.0.1, bound %u: %u of %u newcomers from 127.0.0.2 answered, "
               "%u crowd connections closed\n",
               row.name, bound + 4, bound, answered, newcomers, crowd.closed());
        EXPECT_EQ(newcomers, answered);
        EXPECT_TRUE(eventually([&crowd] { return crowd.open() <= bound; }, 10000)) << crowd.open();
    }
}

// A newcomer whose request has come when the bound chooses is answered: the
// server, late (a busy machine), takes the newcomer and in the same turn
// more of a crowd from the newcomer's own address that asks; the newcomer,
// not yet read, is read before one of them gives way.
TEST_F(ConnectionBounds, aNewcomersRequestThatHasComeIsAnsweredWhateverTheBoundChooses)
{
    const unsigned bound = 8;
    serve({600, 600, bound});
    std::vector<std::unique_ptr<Client>> crowd;
    auto ask = [&crowd] {
        crowd.push_back(std::make_unique<Client>());
        crowd.back()->ask("OPTIONS", BASE);
    };
    for (unsigned i = 0; i < bound; ++i)
        ask();
    for (auto& client : crowd)
        ASSERT_EQ(client->answer().rfind("RTSP/1.0 200", 0), 0u);
    const unsigned newcomers = 5;
    unsigned answered = 0;
    for (unsigned i = 0; i < newcomers; ++i) {
        m_loop.stop();
        Client newcomer;
        newcomer.ask("DESCRIBE", BASE);
        for (int more = 0; more < 4; ++more)
            ask();
        m_loop.start();
        answered += newcomer.answer().rfind("RTSP/1.0 200", 0) == 0;
    }
    printf("%u of %u newcomers answered\n", answered, newcomers);
    EXPECT_EQ(newcomers, answered);
    // The crowd gave way instead: it holds the bound, less the place the
    // last newcomer left.
    EXPECT_TRUE(eventually([&crowd, bound] {
        return std::count_if(crowd.begin(), crowd.end(), [](auto& c) { return c->closedAfter() < 0; }) == bound - 1;
    }, 10000));
}

// The admission table. Beside a crowd made again as fast as the bound
// closes it (one connection each from three times the bound's addresses, or
// twice the bound from the viewer's own address; silent, asking OPTIONS, or
// asking DESCRIBE from an address of its own), none of these is pushed out:
// a viewer whose DESCRIBE was answered and that sends its SETUP 0.5 or 2 s
// later (and no sooner than the crowd has turned the bound over twice),
// whatever a second connection of its address does; that second
// connection, made then, that asks for its DESCRIBE once the crowd has
// turned the bound over twice; a newcomer from an address outside the crowd
// that asks after that turnover. The bound holds. A second connection of
// the crowd's own address is one of the crowd until its DESCRIBE has come
// (it asks at once, and its fate is not judged; the viewer asks again on a
// new connection until its DESCRIBE is answered). Each row's addresses are
// its own.
TEST_F(ConnectionBounds, noCrowdPushesOutAViewerBetweenItsRequestsNorANewcomerOfAnotherAddress)
{
    const unsigned bound = 32;
    serve({600, 600, bound});
    enum Where { MANY, VIEWERS, OTHER };
    struct Row {
        const char* name;
        Where from;
        const char* ask;
        double pause; // the viewer's, between its DESCRIBE and SETUP (s)
    };
    const Row rows[] = {
        {"many addresses, silent", MANY, "", 0.5},
        {"many addresses, silent", MANY, "", 2},
        {"many addresses, asking", MANY, "OPTIONS", 0.5},
        {"many addresses, asking", MANY, "OPTIONS", 2},
        {"the viewer's address, silent", VIEWERS, "", 0.5},
        {"the viewer's address, silent", VIEWERS, "", 2},
        {"the viewer's address, asking", VIEWERS, "OPTIONS", 0.5},
        {"the viewer's address, asking", VIEWERS, "OPTIONS", 2},
        {"another address, describing", OTHER, "DESCRIBE", 2},
    };
    const auto ok = [](const std::string& answer) { return answer.rfind("RTSP/1.0 200", 0) == 0; };
    for (unsigned r = 0; r < sizeof rows / sizeof rows[0]; ++r) {
        const Row& row = rows[r];
        SCOPED_TRACE(std::string(row.name) + ", pause " + std::to_string(row.pause) + " s");
        const std::string viewerAt = "127.0.2." + std::to_string(r + 1);
        const std::string outsideAt = "127.0.4." + std::to_string(r + 1);
        std::vector<std::string> crowdAt;
        if (row.from == MANY)
            for (unsigned i = 0; i < 3 * bound; ++i)
                crowdAt.push_back("127." + std::to_string(r + 1) + ".0." + std::to_string(i + 1));
        else
            crowdAt.push_back(row.from == VIEWERS ? viewerAt : "127.0.3." + std::to_string(r + 1));
        Crowd crowd(crowdAt, row.from == MANY ? 3 * bound : 2 * bound, row.ask);
        ASSERT_TRUE(eventually([&] { return crowd.closed() >= bound; }, 30000));

        // Of the crowd's own address, the viewer is one of the crowd until
        // its DESCRIBE has come: it tries again, as a player would.
        std::unique_ptr<Client> viewerConnection;
        unsigned tries = 0;
        bool described = false;
        while (!described && tries < (row.from == VIEWERS ? 20u : 1u)) {
            viewerConnection = std::make_unique<Client>(viewerAt.c_str());
            described = ok(viewerConnection->request("DESCRIBE", BASE));
            ++tries;
        }
        Client& viewer = *viewerConnection;
        const auto answered = std::chrono::steady_clock::now();
        Client second(viewerAt.c_str()), outsider(outsideAt.c_str());
        if (row.from == VIEWERS)
            second.ask("DESCRIBE", BASE);
        const unsigned before = crowd.closed();
        ASSERT_TRUE(eventually([&] { return crowd.closed() >= before + 2 * bound; }, 30000));
        if (row.from != VIEWERS)
            second.ask("DESCRIBE", BASE);
        outsider.ask("DESCRIBE", BASE);
        const bool secondAnswered = ok(second.answer());
        const bool outsiderAnswered = ok(outsider.answer());
        while (secondsSince(answered) < row.pause)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const double paused = secondsSince(answered);
        const unsigned turned = crowd.closed() - before;
        const bool viewerPlays = viewer.play(true);
        const bool secondPlays = second.play(true);
        crowd.stop();
        // The viewer and the second hold sessions; the outsider does not.
        const bool bounded = eventually(
            [&] { return crowd.open() + (outsider.closedAfter() < 0 ? 1 : 0) <= bound; }, 10000);
        printf("%-30s pause %.1f s (%.2f s, crowd closed %u meanwhile): viewer (DESCRIBE tried %u times) %s, "
               "second %s, outsider %s, crowd holds %u of bound %u\n",
               row.name, row.pause, paused, turned, tries,
               !described ? "reset before its DESCRIBE's answer" : viewerPlays ? "plays" : "reset before SETUP",
               !secondAnswered ? "reset before its DESCRIBE's answer" : secondPlays ? "plays" : "reset before SETUP",
               outsiderAnswered ? "answered" : "reset", crowd.open(), bound);
        EXPECT_TRUE(described);
        EXPECT_TRUE(viewerPlays);
        if (row.from != VIEWERS) {
            EXPECT_TRUE(secondAnswered);
            EXPECT_TRUE(secondPlays);
        }
        EXPECT_TRUE(outsiderAnswered);
        EXPECT_TRUE(bounded) << crowd.open();
    }
}

// Connections kept after their answered DESCRIBE hold every place: a
// newcomer is refused (closed unanswered) rather than one of them. One
// address keeps at most its share of places (3 here): its DESCRIBEs
// answered beyond them keep none, and those give way to newcomers of other
// addresses. Once the grace has run (1 s in the second server), a newcomer
// takes the place of the connection kept longest.
TEST_F(ConnectionBounds, aNewcomerIsRefusedRatherThanAViewerBetweenItsRequests)
{
    ReclaimingRTSPServer::ConnectionLimits limits{600, 600, 8};
    limits.graceSeconds = 600;
    limits.graceMostPerAddress = 3;
    serve(limits);
    const auto described = [](Client& client) {
        return client.request("DESCRIBE", BASE).rfind("RTSP/1.0 200", 0) == 0;
    };
    {
        std::vector<std::unique_ptr<Client>> first, second;
        for (unsigned i = 0; i < 5; ++i) {
            first.push_back(std::make_unique<Client>("127.0.5.1"));
            ASSERT_TRUE(described(*first.back())) << i;
        }
        for (unsigned i = 0; i < 3; ++i) {
            second.push_back(std::make_unique<Client>("127.0.5.2"));
            ASSERT_TRUE(described(*second.back())) << i;
        }
        // Two newcomers take the places of the two of 127.0.5.1 that were not kept.
        Client newcomer1("127.0.6.1"), newcomer2("127.0.6.2");
        EXPECT_TRUE(described(newcomer1));
        EXPECT_TRUE(described(newcomer2));
        Client refused("127.0.6.3");
        EXPECT_EQ(refused.request("DESCRIBE", BASE), "");
        EXPECT_TRUE(eventually([&refused] { return refused.closedAfter() >= 0; }, 10000));
        for (size_t i = 0; i < first.size(); ++i)
            EXPECT_EQ(i >= 3, eventually([&] { return first[i]->closedAfter() >= 0; }, i >= 3 ? 10000 : 0)) << i;
        for (auto& client : second)
            EXPECT_LT(client->closedAfter(), 0);
        EXPECT_LT(newcomer1.closedAfter(), 0);
        EXPECT_LT(newcomer2.closedAfter(), 0);
        EXPECT_TRUE(eventually([this] {
            return !said("RTSP connections refused: 1 found each of the 8 places without a session held by a client "
                         "within 600 s of an answered DESCRIBE or SETUP (the last: client 127.0.6.3:").empty();
        }, 10000));
    } // the clients close first: the server's port keeps nothing of them

    close();
    limits.graceSeconds = 1;
    serve(limits);
    std::vector<std::unique_ptr<Client>> kept;
    const auto start = std::chrono::steady_clock::now();
    for (unsigned i = 0; i < 8; ++i) {
        kept.push_back(std::make_unique<Client>(("127.0.7." + std::to_string(i + 1)).c_str()));
        ASSERT_TRUE(described(*kept.back())) << i;
    }
    // Refused while the grace runs, then let in.
    double inAfter = -1;
    while (inAfter < 0 && secondsSince(start) < 60) {
        Client newcomer("127.0.8.1");
        if (described(newcomer))
            inAfter = secondsSince(start);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_GE(inAfter, 1);
    EXPECT_TRUE(eventually([&kept] { return kept.front()->closedAfter() >= 0; }, 10000));
}

// live555 listens without SO_REUSEADDR: what the server closed must not
// keep its port from a server made again at once.
TEST_F(ConnectionBounds, aServerMadeAgainGetsThePortAtOnceAfterItsBoundsClosedConnections)
{
    serve({600, 600, 1});
    {
        Client first, second;
        ASSERT_EQ(second.request("OPTIONS", BASE).rfind("RTSP/1.0 200", 0), 0u);
        ASSERT_TRUE(eventually([&first] { return first.closedAfter() >= 0; }, 10000));
    }
    close();
    serve({600, 600, 1});
    Client again;
    EXPECT_EQ(again.request("OPTIONS", BASE).rfind("RTSP/1.0 200", 0), 0u);
}

// Descriptors taken by the rest of the process: every one select() can
// watch (the limit above FD_SETSIZE: an accepted connection lands above), or
// every one the limit allows (accept fails). Each time, the connection that
// waits gives way to the newcomer. Above FD_SETSIZE, once the newcomer
// plays (its stream's sockets land above too, unwatched: it plays inside
// its connection), no connection waits and the next one is refused; at the
// limit, the next one (its own socket made with a descriptor set free)
// takes the newcomer's place while it still waits. What each step saw is
// judged once the descriptors are free again (a failure's report needs
// some).
TEST_F(ConnectionBounds, aViewerGetsInWhileTheProcessHoldsEveryDescriptorSelectCanWatch)
{
    struct Row {
        const char* name;
        rlim_t limit;
    };
    const Row rows[] = {{"above FD_SETSIZE", 2 * FD_SETSIZE}, {"at FD_SETSIZE", FD_SETSIZE}};
    serve({15, 60, 256});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const bool above = row.limit > FD_SETSIZE;
        struct Seen {
            bool waitingAnswered = false, newcomerAnswered = false, waitingClosed = false, newcomerPlays = false,
                 nextRefused = false, nextAnswered = false, newcomerClosed = false;
        } seen;
        {
            DescriptorFill fill(row.limit);
            if (!fill.set())
                GTEST_SKIP() << "cannot set the descriptor limit to " << row.limit;
            Client waiting;
            seen.waitingAnswered = waiting.request("OPTIONS", BASE).rfind("RTSP/1.0 200", 0) == 0;
            fill.fill();
            if (!above)
                fill.release(); // for the newcomer's own socket
            Client newcomer; // asks OPTIONS: an answered DESCRIBE would keep it for its grace
            seen.newcomerAnswered = newcomer.request("OPTIONS", BASE).rfind("RTSP/1.0 200", 0) == 0;
            seen.waitingClosed = eventually([&waiting] { return waiting.closedAfter() >= 0; }, 10000);
            if (above) {
                seen.newcomerPlays = newcomer.play(true);
                Client next;
                seen.nextRefused = eventually([&next] { return next.closedAfter() >= 0; }, 10000);
                seen.newcomerClosed = newcomer.closedAfter() >= 0;
            } else {
                fill.release();
                Client next;
                seen.nextAnswered = next.request("DESCRIBE", BASE).rfind("RTSP/1.0 200", 0) == 0;
                seen.newcomerClosed = eventually([&newcomer] { return newcomer.closedAfter() >= 0; }, 10000);
            }
        }
        EXPECT_TRUE(seen.waitingAnswered);
        EXPECT_TRUE(seen.newcomerAnswered);
        EXPECT_TRUE(seen.waitingClosed);
        EXPECT_EQ(seen.newcomerPlays, above);
        EXPECT_EQ(seen.nextRefused, above);
        EXPECT_EQ(seen.nextAnswered, !above);
        EXPECT_EQ(seen.newcomerClosed, !above);
    }
    EXPECT_TRUE(eventually([this] { return !said("RTSP connections refused: 1 found no descriptor below 1024").empty(); },
                           10000));
}
