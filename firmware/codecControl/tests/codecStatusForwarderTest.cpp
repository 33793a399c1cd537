// The codec status forwarder (TCP 9009), fed directly with status chunks.
#include "codecControl/codecStatusForwarder.h"
#include "codecControl/platformCodec.h"
#include "configManager/configManager.h"
#include "firmwareTestRoot.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A client of the forwarder; with `receiveBuffer`, a socket that holds only
// a few frames, so that one that reads none soon leaves frames in the
// forwarder's send queue.
int forwarderClient(int receiveBuffer = 0)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in host{};
    host.sin_family = AF_INET;
    host.sin_port = htons(CODEC_MONITOR_PORT);
    inet_pton(AF_INET, "127.0.0.1", &host.sin_addr);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&host), sizeof host), 0);
    return fd;
}

// Everything that arrives within `ms` milliseconds of quiet.
Bytes receive(int fd, int ms)
{
    Bytes got;
    for (;;) {
        pollfd readable = {fd, POLLIN, 0};
        if (poll(&readable, 1, ms) != 1)
            return got;
        uint8_t buffer[1024];
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return got;
        got.insert(got.end(), buffer, buffer + n);
        ms = 200;
    }
}

Bytes frameOf(const Bytes& copy)
{
    Bytes frame = {'F', 'A', 'C', 'K', 0x01, 0x80};
    frame.insert(frame.end(), copy.begin(), copy.end());
    return frame;
}

bool forwarderListening()
{
    for (int i = 0; i < 500; i++) {
        std::ifstream tcp("/proc/net/tcp");
        std::string line;
        while (std::getline(tcp, line))
            if (line.find(":2331 00000000:0000 0A") != std::string::npos)
                return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

class CodecStatusForwarder : public ::testing::Test {
protected:
    void SetUp() override
    {
        signal(SIGPIPE, SIG_IGN);
        service_t configService{"configManager", "", configManagerInit, nullptr, nullptr, nullptr, 0, nullptr};
        srvcInit(&configService);
        configSetIntValue("service.platformCodecMonitor.enable", 1);
        srvcInitAll(m_table, 1);
        srvcStartAll(m_table, 1);
        srvcEnableAll(m_table, 1);
        ASSERT_TRUE(forwarderListening());
    }
    void TearDown() override
    {
        srvcPauseAll(m_table, 1);
        srvcStopAll(m_table, 1);
        EXPECT_EQ(m_table[0].state.load(), srvcStopped);
    }
    // A chunk as the pcode link delivers it: the link's copy of the memory.
    void chunk(uint32_t offset, uint32_t length, uint8_t value)
    {
        for (uint32_t i = offset; i < offset + length && i < m_linkCopy.size(); i++)
            m_linkCopy[i] = value;
        codecStatusChunk(m_linkCopy.data(), offset, length);
    }

    // The first client reads its frames; the second waits in the listen
    // backlog meanwhile, through `quiet` without an update as well, and is
    // served once the first leaves.
    void firstReaderKeepsThePortUntilItLeaves(std::chrono::seconds quiet)
    {
        int first = forwarderClient();
        int second = forwarderClient();
        chunk(0, 384, 0x55);
        EXPECT_EQ(receive(first, 5000), frameOf(Bytes(384, 0x55)));
        std::this_thread::sleep_for(quiet);
        chunk(0, 384, 0x66);
        EXPECT_EQ(receive(first, 5000), frameOf(Bytes(384, 0x66)));
        EXPECT_TRUE(receive(second, 300).empty());
        close(first);
        chunk(0, 384, 0x77);
        EXPECT_EQ(receive(second, 5000), frameOf(Bytes(384, 0x77)));
        close(second);
    }

    FirmwareTestRoot m_root;
    Bytes m_linkCopy = Bytes(400, 0);
    static service_t m_table[1];
};

service_t CodecStatusForwarder::m_table[1] = {
    {"platformCodecMonitor", "ryn.firmware.platformCodecMonitorSrvc", platformCodecMonitorInit,
     platformCodecMonitorStart, platformCodecMonitorRun, platformCodecMonitorStop, 55, nullptr}};

TEST_F(CodecStatusForwarder, sendsOneFramePerUpdateAndNothingBefore)
{
    int fd = forwarderClient();
    EXPECT_TRUE(receive(fd, 300).empty());
    chunk(0, 384, 0x11);
    EXPECT_EQ(receive(fd, 5000), frameOf(Bytes(384, 0x11)));
    chunk(10, 2, 0x22);
    Bytes expected(384, 0x11);
    expected[10] = expected[11] = 0x22;
    EXPECT_EQ(receive(fd, 5000), frameOf(expected));
    close(fd);
}

TEST_F(CodecStatusForwarder, cutsChunksAtTheEndOfTheCopy)
{
    int fd = forwarderClient();
    chunk(380, 10, 0x33);  // only bytes 380-383 are status memory
    Bytes expected(384, 0);
    for (int i = 380; i < 384; i++)
        expected[i] = 0x33;
    EXPECT_EQ(receive(fd, 5000), frameOf(expected));
    chunk(384, 4, 0x44);  // entirely outside: no update
    EXPECT_TRUE(receive(fd, 300).empty());
    close(fd);
}

TEST_F(CodecStatusForwarder, updatesWithoutAClientBecomeOneFrameForTheNext)
{
    chunk(0, 1, 1);
    chunk(0, 1, 2);
    chunk(0, 1, 3);
    int fd = forwarderClient();
    Bytes expected(384, 0);
    expected[0] = 3;
    EXPECT_EQ(receive(fd, 5000), frameOf(expected));
    close(fd);
}

TEST_F(CodecStatusForwarder, aSecondClientWaitsUntilTheFirstLeaves)
{
    firstReaderKeepsThePortUntilItLeaves(std::chrono::seconds(0));
}

// The card's time scale 10 (each test runs in a process of its own): the
// 10 s a client may leave frames unread beside a waiting one take 1 s.
class CodecStatusForwarderScaled : public CodecStatusForwarder {
protected:
    void SetUp() override
    {
        setenv("QRD_TIME_SCALE", "10", 1);
        CodecStatusForwarder::SetUp();
    }
};

// True when the forwarder ends the connection within `ms` milliseconds
// (frames sent before are read and dropped).
bool closedByForwarder(int fd, int ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd readable = {fd, POLLIN, 0};
        if (poll(&readable, 1, 100) != 1)
            continue;
        uint8_t buffer[1024];
        if (recv(fd, buffer, sizeof buffer, 0) <= 0)
            return true;
    }
    return false;
}

TEST_F(CodecStatusForwarderScaled, aClientThatReadsEveryFrameOfAQuietCodecKeepsThePortBesideOneThatWaits)
{
    // Three times the idle time (1 s here) without an update: the quiet
    // codec is no fault of the reader's.
    firstReaderKeepsThePortUntilItLeaves(std::chrono::seconds(3));
}

TEST_F(CodecStatusForwarderScaled, aClientThatLeavesFramesUnreadGivesWayOnAQuietCodec)
{
    int first = forwarderClient(2048);
    // A burst of updates the first client never reads, then nothing more.
    for (unsigned i = 0; i < 40; i++) {
        chunk(0, 2, static_cast<uint8_t>(i));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    int second = forwarderClient();
    // Three times the idle time (1 s here); the next update then goes to the
    // second client (the first is not read before, or it would take its
    // frames). An update of the burst that the first had no frame of may come
    // first.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    chunk(0, 384, 0x66);
    Bytes got = receive(second, 5000);
    ASSERT_GE(got.size(), size_t{CODEC_MONITOR_FRAME_SIZE});
    EXPECT_EQ(Bytes(got.end() - CODEC_MONITOR_FRAME_SIZE, got.end()), frameOf(Bytes(384, 0x66)));
    EXPECT_TRUE(closedByForwarder(first, 5000));
    close(first);
    close(second);
}

TEST_F(CodecStatusForwarderScaled, aClientThatTakesNoFrameCannotKeepTheNextOneOut)
{
    int first = forwarderClient(2048);
    // Updates keep coming (a frame each) while the first client reads none;
    // a second client waits meanwhile, and is served once the first is gone.
    int second = -1;
    bool served = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (unsigned i = 0; !served && std::chrono::steady_clock::now() < deadline; i++) {
        chunk(0, 2, static_cast<uint8_t>(i));
        if (i == 200)
            second = forwarderClient();
        if (second < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        pollfd readable = {second, POLLIN, 0};
        served = poll(&readable, 1, 20) == 1;
    }
    EXPECT_TRUE(served);
    Bytes got = receive(second, 1000);
    ASSERT_GE(got.size(), 6u);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 6), (Bytes{'F', 'A', 'C', 'K', 0x01, 0x80}));
    close(first);
    if (second >= 0)
        close(second);
}

}  // namespace
