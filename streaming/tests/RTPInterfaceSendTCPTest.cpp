// The library's RTP-over-TCP send replaces live555's: a partly accepted
// interleaved frame is completed with a bounded blocking send.
#include <BasicUsageEnvironment.hh>
#include <GroupsockHelper.hh>
#include <RTSPServer.hh>
#include <liveMedia.hh>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct TestMedium : Medium {
    explicit TestMedium(UsageEnvironment& env) : Medium(env) {}
};

// Captures what live555 writes to its environment.
class CapturingEnv : public BasicUsageEnvironment {
public:
    static CapturingEnv* createNew(TaskScheduler& s) { return new CapturingEnv(s); }
    std::string text;
    UsageEnvironment& operator<<(char const* str) override { text += str ? str : "(null)"; return *this; }
    UsageEnvironment& operator<<(int i) override { text += std::to_string(i); return *this; }
    UsageEnvironment& operator<<(unsigned u) override { text += std::to_string(u); return *this; }
    UsageEnvironment& operator<<(double d) override { text += std::to_string(d); return *this; }
    UsageEnvironment& operator<<(void* p) override { text += std::to_string(reinterpret_cast<uintptr_t>(p)); return *this; }

protected:
    explicit CapturingEnv(TaskScheduler& s) : BasicUsageEnvironment(s) {}
};

class SendOverTCP : public ::testing::Test {
protected:
    void SetUp() override
    {
        // On loopback only: spare live555 its multicast probe for our address.
        ReceivingInterfaceAddr = htonl(INADDR_LOOPBACK);
        scheduler = BasicTaskScheduler::createNew();
        env = CapturingEnv::createNew(*scheduler);
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        int small = 4096;
        setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        makeSocketNonBlocking(fds[0]);
        owner = new TestMedium(*env);
        struct sockaddr_storage dest {};
        auto* in = reinterpret_cast<sockaddr_in*>(&dest);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        gs = new Groupsock(*env, dest, Port(9), 1);
        rtp = new RTPInterface(owner, gs);
        rtp->setStreamSocket(fds[0], 0, nullptr);
        env->text.clear(); // live555 complains that loopback is not an address for us
    }
    void TearDown() override
    {
        delete rtp;
        delete gs;
        Medium::close(owner);
        close(fds[0]);
        close(fds[1]);
        env->reclaim();
        delete scheduler;
    }

    // Reads everything the peer sends until it has `want` bytes or goes quiet.
    std::vector<unsigned char> drainAfter(std::chrono::milliseconds pause, size_t want)
    {
        std::this_thread::sleep_for(pause);
        std::vector<unsigned char> got;
        std::array<unsigned char, 65536> buf;
        fcntl(fds[1], F_SETFL, 0);
        struct timeval tv = {2, 0};
        setsockopt(fds[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        while (got.size() < want) {
            ssize_t n = recv(fds[1], buf.data(), buf.size(), 0);
            if (n <= 0)
                break;
            got.insert(got.end(), buf.begin(), buf.begin() + n);
        }
        return got;
    }

    TaskScheduler* scheduler = nullptr;
    CapturingEnv* env = nullptr;
    int fds[2] = {-1, -1};
    TestMedium* owner = nullptr;
    Groupsock* gs = nullptr;
    RTPInterface* rtp = nullptr;
};

std::vector<unsigned char> packetOf(size_t size)
{
    std::vector<unsigned char> p(size);
    for (size_t i = 0; i < size; ++i)
        p[i] = static_cast<unsigned char>(i * 7 + 3);
    return p;
}

// Stock live555 gives up after 500 ms and drops the socket; ours waits for a
// slow reader and delivers the whole interleaved frame.
TEST_F(SendOverTCP, completesFrameForSlowReader)
{
    auto packet = packetOf(60000);
    std::vector<unsigned char> received;
    std::thread reader([&] { received = drainAfter(std::chrono::milliseconds(1500), packet.size() + 4); });
    Boolean ok = rtp->sendPacket(packet.data(), static_cast<unsigned>(packet.size()));
    reader.join();
    EXPECT_TRUE(ok);
    ASSERT_EQ(packet.size() + 4, received.size());
    EXPECT_EQ('$', received[0]);
    EXPECT_EQ(0, received[1]);
    EXPECT_EQ(packet.size(), static_cast<size_t>(received[2] << 8 | received[3]));
    EXPECT_TRUE(std::equal(packet.begin(), packet.end(), received.begin() + 4));
    EXPECT_NE(0, fcntl(fds[0], F_GETFL) & O_NONBLOCK) << "socket must be non-blocking again";
    EXPECT_EQ("", env->text);
}

// A reader that never reads: the completion gives up after its 5 s send
// time-out and says which socket failed and how many bytes were left.
TEST_F(SendOverTCP, reportsFailedCompletionAfterTimeout)
{
    auto packet = packetOf(60000);
    auto start = std::chrono::steady_clock::now();
    Boolean ok = rtp->sendPacket(packet.data(), static_cast<unsigned>(packet.size()));
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(ok);
    EXPECT_GE(waited, std::chrono::seconds(4));
    std::string expected = " - FAILED - WRITE OUTPUT SOCKET: " + std::to_string(fds[0]) + ", ERRNO = ";
    EXPECT_EQ(0u, env->text.find(expected)) << env->text;
    EXPECT_NE(std::string::npos, env->text.find(", BYTES = ")) << env->text;
}

TEST_F(SendOverTCP, smallPacketGoesOutAtOnce)
{
    auto packet = packetOf(188);
    EXPECT_TRUE(rtp->sendPacket(packet.data(), static_cast<unsigned>(packet.size())));
    auto received = drainAfter(std::chrono::milliseconds(0), packet.size() + 4);
    ASSERT_EQ(packet.size() + 4, received.size());
    EXPECT_TRUE(std::equal(packet.begin(), packet.end(), received.begin() + 4));
}

// live555 from the card root answers a real RTSP client (openRTSP) on loopback.
TEST(Live555, rtspServerAnswersOpenRTSP)
{
    TaskScheduler* scheduler = BasicTaskScheduler::createNew();
    UsageEnvironment* env = BasicUsageEnvironment::createNew(*scheduler);
    RTSPServer* server = RTSPServer::createNew(*env, Port(8554));
    ASSERT_NE(nullptr, server) << env->getResultMsg();
    ServerMediaSession* sms = ServerMediaSession::createNew(*env, "probe", "probe", "probe");
    server->addServerMediaSession(sms);

    std::atomic_char stop{0};
    std::thread loop([&] { env->taskScheduler().doEventLoop(&stop); });
    FILE* p = popen("openRTSP -o rtsp://127.0.0.1:8554/probe 2>&1", "r");
    ASSERT_NE(nullptr, p);
    std::string out;
    char line[512];
    while (fgets(line, sizeof line, p))
        out += line;
    pclose(p);
    stop = 1;
    loop.join();

    EXPECT_NE(std::string::npos, out.find("RTSP/1.0 200 OK")) << out;
    Medium::close(server);
    env->reclaim();
    delete scheduler;
}

} // namespace
