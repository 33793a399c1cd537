// The library's RTP-over-TCP send replaces live555's: no send waits on a
// client's socket, no interleaved frame is ever cut and followed by the next,
// a full socket loses whole frames of its own, and a channel that lost one
// resumes where its client can decode.
#include "Emission/InterleavedOutput.h"
#include "WakeableScheduler.h"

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

using namespace Veltora;
using Bytes = std::vector<uint8_t>;

namespace {

struct TestMedium : Medium {
    explicit TestMedium(UsageEnvironment& env) : Medium(env) {}
};

// An RTP packet of `size` bytes: sequence number `seq`, `payload` after the
// 12-byte header, the rest a pattern.
Bytes rtp(uint16_t seq, const Bytes& payload = {}, bool marker = false, size_t size = 0)
{
    Bytes p(std::max(size, 12 + payload.size()));
    p[0] = 0x80;
    p[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | 96);
    p[2] = static_cast<uint8_t>(seq >> 8);
    p[3] = static_cast<uint8_t>(seq);
    std::copy(payload.begin(), payload.end(), p.begin() + 12);
    for (size_t i = 12 + payload.size(); i < p.size(); ++i)
        p[i] = static_cast<uint8_t>(i * 7 + seq);
    return p;
}

uint16_t seqOf(const Bytes& packet)
{
    return static_cast<uint16_t>(packet[2] << 8 | packet[3]);
}

// The frames of an interleaved byte stream; a frame cut short, or bytes
// that are no frame, fail the test.
std::vector<Bytes> framesOf(const Bytes& stream, uint8_t channel = 0)
{
    std::vector<Bytes> frames;
    size_t at = 0;
    while (at < stream.size()) {
        EXPECT_EQ('$', stream[at]) << "at byte " << at;
        if (stream[at] != '$' || at + 4 > stream.size())
            break;
        EXPECT_EQ(channel, stream[at + 1]);
        const size_t size = static_cast<size_t>(stream[at + 2] << 8 | stream[at + 3]);
        EXPECT_LE(at + 4 + size, stream.size()) << "a frame cut short";
        if (at + 4 + size > stream.size())
            break;
        frames.emplace_back(stream.begin() + at + 4, stream.begin() + at + 4 + size);
        at += 4 + size;
    }
    return frames;
}

class SendOverTCP : public ::testing::Test {
protected:
    void SetUp() override
    {
        // On loopback only: spare live555 its multicast probe for our address.
        ReceivingInterfaceAddr = htonl(INADDR_LOOPBACK);
        scheduler = WakeableScheduler::createNew(0);
        env = BasicUsageEnvironment::createNew(*scheduler);
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        int small = 4096;
        setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        makeSocketNonBlocking(fds[0]);
        makeSocketNonBlocking(fds[1]);
        struct sockaddr_storage dest {};
        auto* in = reinterpret_cast<sockaddr_in*>(&dest);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        gs = new Groupsock(*env, dest, Port(9), 1);
    }
    void TearDown() override
    {
        InterleavedOutput::instance().detach(fds[0]);
        delete rtpOut;
        rtpOut = nullptr;
        if (sink != nullptr)
            Medium::close(sink);
        sink = nullptr;
        if (owner != nullptr)
            Medium::close(owner);
        owner = nullptr;
        delete gs;
        close(fds[0]);
        close(fds[1]);
        env->reclaim();
        delete scheduler;
    }

    // The interface that sends on fds[0], channel 0, for an owner of
    // payload `format` (an RTP sink of it; "" for a plain medium, as RTCP).
    void makeInterface(const char* format = "")
    {
        if (*format != '\0') {
            sink = SimpleRTPSink::createNew(*env, gs, 96, 90000, "video", format);
            rtpOut = new RTPInterface(sink, gs);
        } else {
            owner = new TestMedium(*env);
            rtpOut = new RTPInterface(owner, gs);
        }
        // Only the TCP client: setting it drops the groupsock's destinations.
        rtpOut->setStreamSocket(fds[0], 0, nullptr);
    }
    bool send(const Bytes& packet)
    {
        Bytes copy = packet;
        return rtpOut->sendPacket(copy.data(), static_cast<unsigned>(copy.size()));
    }
    // Sends big packets until the socket takes none: it is full.
    void fill()
    {
        for (uint16_t seq = 60000; send(rtp(seq, {}, false, 1400)); ++seq)
            ASSERT_LT(seq, 65000) << "the socket never filled";
    }
    // Everything the peer can read now.
    Bytes drain()
    {
        Bytes got;
        std::array<uint8_t, 65536> buf;
        for (;;) {
            const ssize_t n = recv(fds[1], buf.data(), buf.size(), 0);
            if (n <= 0)
                break;
            got.insert(got.end(), buf.begin(), buf.begin() + n);
        }
        return got;
    }
    // Runs the loop until `done` (or 5 s).
    template <typename Done>
    bool runUntil(Done done)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done() && std::chrono::steady_clock::now() < end) {
            EventLoopWatchVariable watch = 0;
            TaskToken tick = scheduler->scheduleDelayedTask(1000, [](void* w) { *static_cast<EventLoopWatchVariable*>(w) = 1; }, &watch);
            scheduler->doEventLoop(&watch);
            scheduler->unscheduleDelayedTask(tick);
        }
        return done();
    }

    WakeableScheduler* scheduler = nullptr;
    UsageEnvironment* env = nullptr;
    int fds[2] = {-1, -1};
    TestMedium* owner = nullptr;
    RTPSink* sink = nullptr;
    Groupsock* gs = nullptr;
    RTPInterface* rtpOut = nullptr;
};

// Stock live555 blocks on a full socket and, when its wait runs out, stops
// sending to it for good. Ours never waits: a peer that does not read loses
// frames, whole, and gets the stream again once it reads.
TEST_F(SendOverTCP, aPeerThatStopsReadingLosesWholeFramesAndIsServedAgainOnceItReads)
{
    makeInterface();
    fill(); // the last frame may be written in part
    for (uint16_t seq = 100; seq < 110; ++seq)
        EXPECT_FALSE(send(rtp(seq, {}, false, 1400))) << "a full socket takes no frame";
    Bytes got = drain();
    EXPECT_TRUE(send(rtp(200, {}, false, 300)));
    Bytes rest = drain();
    got.insert(got.end(), rest.begin(), rest.end());
    const std::vector<Bytes> frames = framesOf(got);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(200, seqOf(frames.back())) << "the stream goes on once the peer reads";
    for (const Bytes& frame : frames) {
        EXPECT_TRUE(seqOf(frame) >= 60000 || seqOf(frame) == 200) << "frame " << seqOf(frame) << " was dropped";
        EXPECT_EQ(rtp(seqOf(frame), {}, false, frame.size()), frame);
    }
    EXPECT_GE(InterleavedOutput::instance().state(fds[0]).dropped, 10u);
}

// On a server's connection the rest of a frame taken in part goes out as
// soon as the socket takes data, with no further send; the socket's reading
// pauses meanwhile, so that no RTSP answer can come between.
TEST_F(SendOverTCP, aFrameTakenInPartIsFinishedWhenTheSocketTakesDataAndReadingPausesMeanwhile)
{
    InterleavedOutput::instance().attach(fds[0], *env, 0, nullptr);
    makeInterface();
    int reads = 0; // as the RTSP connection reads its requests
    env->taskScheduler().turnOnBackgroundReadHandling(
        fds[0], [](void* count, int) { ++*static_cast<int*>(count); }, &reads);
    const Bytes big = rtp(1, {}, false, 60000);
    ASSERT_TRUE(send(big)); // taken: written in part, the rest kept
    EXPECT_TRUE(scheduler->heldForWriting(fds[0]));
    ASSERT_EQ(1, write(fds[1], "GET_PARAMETER", 1)); // the peer writes: the socket is readable
    Bytes got;
    ASSERT_TRUE(runUntil([&] {
        Bytes more = drain();
        got.insert(got.end(), more.begin(), more.end());
        return got.size() >= big.size() + 4;
    }));
    ASSERT_TRUE(runUntil([&] { return !scheduler->heldForWriting(fds[0]); }));
    const std::vector<Bytes> frames = framesOf(got);
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(big, frames[0]);
    EXPECT_TRUE(runUntil([&] { return reads > 0; })) << "reading comes back once the frame is out";
    env->taskScheduler().turnOffBackgroundReadHandling(fds[0]);
}

struct ResumeCase {
    const char* what;
    const char* format;
    std::vector<Bytes> afterLoss;   // payloads sent once the peer reads again
    std::vector<bool> markers;      // their marker bits (default none)
    bool lostHadMarker;             // the frame lost had its marker bit
    std::vector<size_t> delivered;  // which of them reach the peer
};

Bytes tsWithVideoStart(uint8_t nal)
{
    Bytes ts(188, 0xFF);
    const Bytes head = {0x47, 0x40, 0x44, 0x10, 0, 0, 1, 0xE0, 0, 0, 0x80, 0x80, 5, 0x21, 0, 1, 0, 1,
                        0, 0, 0, 1, 9, 0xF0, 0, 0, 0, 1, nal, 0x80};
    std::copy(head.begin(), head.end(), ts.begin());
    return ts;
}

Bytes tsContinuation()
{
    Bytes ts(188, 0x55);
    ts[0] = 0x47;
    ts[1] = 0x00;
    ts[2] = 0x44;
    ts[3] = 0x11;
    return ts;
}

// A channel that lost a frame resumes where its client can decode: H.264 at
// an IDR picture's first slice with the parameter sets right before it, TS
// at a packet that begins H.264 video again, MPEG audio at a frame's start,
// other framed audio after a frame's last packet, RTCP at once.
TEST_F(SendOverTCP, aChannelThatLostAFrameResumesWhereItsClientCanDecode)
{
    const Bytes sps = {0x67, 0x42, 0x00, 0x1E}, pps = {0x68, 0xCE, 0x3C, 0x80}, sei = {0x06, 0x05, 0x01};
    const Bytes idr0 = {0x65, 0x88, 0x84}, idr1 = {0x65, 0x44, 0x21}, p0 = {0x41, 0x9A, 0x02};
    const Bytes fuIdrStart = {0x7C, 0x85, 0x88}, fuIdrEnd = {0x7C, 0x45, 0x11}, fuPStart = {0x5C, 0x81, 0x9A};
    const Bytes stapParams = {0x78, 0x00, 0x04, 0x67, 0x42, 0x00, 0x1E};
    Bytes tsSps = tsWithVideoStart(0x67), tsP = tsWithVideoStart(0x41), tsMiddle = tsContinuation();
    const std::vector<ResumeCase> cases = {
        {"H.264: parameter sets, then the IDR picture", "H264", {p0, sps, pps, sei, idr0, idr1, p0}, {}, false,
         {1, 2, 3, 4, 5, 6}},
        {"H.264: parameter sets before a picture that is no IDR are dropped", "H264",
         {sps, pps, p0, idr1, idr0, p0}, {}, false, {4, 5}},
        {"H.264: fragmented units resume at the IDR's first fragment", "H264",
         {fuPStart, fuIdrEnd, fuIdrStart, fuIdrEnd}, {}, false, {2, 3}},
        {"H.264: aggregated parameter sets lead", "H264", {stapParams, idr0}, {}, false, {0, 1}},
        {"TS: the packet that begins H.264 with its parameter sets", "MP2T", {tsMiddle, tsP, tsSps, tsMiddle}, {},
         false, {2, 3}},
        {"MPEG audio: the start of a frame", "MPA", {{0, 0, 1, 0, 0xFF}, {0, 0, 0, 0, 0xFF}}, {}, false, {1}},
        {"AAC: after the packet that ends a frame", "MPEG4-GENERIC", {{0, 16, 1}, {0, 16, 2}, {0, 16, 3}},
         {false, true, true}, false, {2}},
        {"AAC: the frame lost ended one", "MPEG4-GENERIC", {{0, 16, 1}}, {true}, true, {0}},
        {"RTCP and other payloads: at once", "", {{0xC8, 0}, {0xC9, 0}}, {}, false, {0, 1}},
    };
    for (const ResumeCase& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        makeInterface(c.format);
        fill();
        EXPECT_FALSE(send(rtp(1, {0x41, 0x9A}, c.lostHadMarker, 1400))) << "lost";
        Bytes got = drain();
        // The rest of a frame the socket took in part comes with the next send.
        for (size_t i = 0; i < c.afterLoss.size(); ++i) {
            send(rtp(static_cast<uint16_t>(10 + i), c.afterLoss[i], i < c.markers.size() && c.markers[i]));
            Bytes more = drain();
            got.insert(got.end(), more.begin(), more.end());
        }
        std::vector<size_t> delivered;
        for (const Bytes& frame : framesOf(got))
            if (seqOf(frame) >= 10 && seqOf(frame) < 60000)
                delivered.push_back(seqOf(frame) - 10u);
        EXPECT_EQ(c.delivered, delivered);
    }
}

// A server's connection that takes nothing for its limit is reported once,
// to be closed; a stream it is not sent does not count against it.
TEST_F(SendOverTCP, aConnectionThatTakesNothingForItsLimitIsReportedOnce)
{
    std::atomic<int> reports{0};
    InterleavedOutput::instance().attach(fds[0], *env, 100000, [&](unsigned) { ++reports; });
    makeInterface("H264");
    fill();
    const auto start = std::chrono::steady_clock::now();
    while (reports == 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
        send(rtp(1, {0x41, 0x9A}, false, 1400));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(1, reports.load());
    for (int i = 0; i < 20; ++i)
        send(rtp(1, {0x41, 0x9A}, false, 1400));
    EXPECT_EQ(1, reports.load()) << "reported once";
    EXPECT_TRUE(InterleavedOutput::instance().state(fds[0]).refusing);
}

// The frames a PLAY starts wait until its answer is out.
TEST_F(SendOverTCP, framesHeldForAnAnswerGoOutAfterIt)
{
    InterleavedOutput::instance().attach(fds[0], *env, 0, nullptr);
    makeInterface();
    InterleavedOutput::instance().holdOutput(fds[0]);
    EXPECT_TRUE(send(rtp(1, {0x80, 0xC8})));
    EXPECT_TRUE(send(rtp(2)));
    EXPECT_TRUE(drain().empty());
    const std::string answer = "RTSP/1.0 200 OK\r\nCSeq: 3\r\n\r\n";
    ASSERT_EQ(static_cast<ssize_t>(answer.size()), write(fds[0], answer.data(), answer.size()));
    InterleavedOutput::instance().releaseOutput(fds[0]);
    const Bytes got = drain();
    ASSERT_GT(got.size(), answer.size());
    EXPECT_EQ(answer, std::string(got.begin(), got.begin() + answer.size()));
    const std::vector<Bytes> frames = framesOf(Bytes(got.begin() + answer.size(), got.end()));
    ASSERT_EQ(2u, frames.size());
    EXPECT_EQ(1, seqOf(frames[0]));
    EXPECT_EQ(2, seqOf(frames[1]));
}

// A peer that closes while the rest of a frame waits costs nothing but its
// own socket: its output ends and the socket goes back to its reader, while
// another client of the same packets gets every frame whole.
TEST_F(SendOverTCP, aPeerThatClosesMidFrameEndsOnlyItsOwnOutput)
{
    int other[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, other));
    makeSocketNonBlocking(other[0]);
    makeSocketNonBlocking(other[1]);
    InterleavedOutput::instance().attach(fds[0], *env, 0, nullptr);
    makeInterface();
    rtpOut->addStreamSocket(other[0], 0, nullptr);
    Bytes got;
    ASSERT_TRUE(send(rtp(1, {}, false, 60000)));
    ASSERT_TRUE(scheduler->heldForWriting(fds[0]));
    close(fds[1]);
    fds[1] = open("/dev/null", O_RDONLY); // for TearDown
    EXPECT_TRUE(runUntil([&] {
        std::array<uint8_t, 65536> buf;
        for (ssize_t n; (n = recv(other[1], buf.data(), buf.size(), 0)) > 0;)
            got.insert(got.end(), buf.begin(), buf.begin() + n);
        return !scheduler->heldForWriting(fds[0]) && got.size() >= 60004;
    }));
    EXPECT_TRUE(InterleavedOutput::instance().state(fds[0]).broken);
    send(rtp(2, {}, false, 100));
    std::array<uint8_t, 65536> buf;
    for (ssize_t n; (n = recv(other[1], buf.data(), buf.size(), 0)) > 0;)
        got.insert(got.end(), buf.begin(), buf.begin() + n);
    const std::vector<Bytes> frames = framesOf(got);
    ASSERT_EQ(2u, frames.size());
    EXPECT_EQ(1, seqOf(frames[0]));
    EXPECT_EQ(2, seqOf(frames[1]));
    rtpOut->removeStreamSocket(other[0], 0);
    close(other[0]);
    close(other[1]);
}

// The rest of a frame kept for a socket that closed never goes to another
// socket given the same number.
TEST_F(SendOverTCP, aFramesRestNeverGoesToTheNextSocketOfTheSameNumber)
{
    makeInterface();
    ASSERT_TRUE(send(rtp(1, {}, false, 60000))); // in part; the rest kept
    const int number = fds[0];
    close(fds[0]);
    close(fds[1]);
    int again[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, again));
    if (again[0] != number)
        std::swap(again[0], again[1]);
    ASSERT_EQ(number, again[0]);
    fds[0] = again[0];
    fds[1] = again[1];
    makeSocketNonBlocking(fds[1]);
    EXPECT_TRUE(send(rtp(2, {}, false, 100)));
    const std::vector<Bytes> frames = framesOf(drain());
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(2, seqOf(frames[0]));
}

TEST_F(SendOverTCP, aSmallPacketGoesOutAtOnce)
{
    makeInterface();
    const Bytes packet = rtp(7, {}, false, 188);
    EXPECT_TRUE(send(packet));
    const std::vector<Bytes> frames = framesOf(drain());
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(packet, frames[0]);
}

// RTCP read over TCP: one RTCP instance serves every client of a stream.
// What one client sends in a frame too large for the instance's buffer, or
// in a frame cut by another client's, reaches no other client's reports.
TEST_F(SendOverTCP, oneClientsOversizedOrCutFramesLeaveTheOthersReportsRead)
{
    int other[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, other));
    makeSocketNonBlocking(other[0]);
    Groupsock rtcpGs(*env, sockaddr_storage{}, Port(0), 1);
    RTCPInstance* rtcp = RTCPInstance::createNew(*env, &rtcpGs, 500, reinterpret_cast<const unsigned char*>("t"),
                                                 nullptr, nullptr);
    rtcp->addStreamSocket(fds[0], 1, nullptr);
    rtcp->addStreamSocket(other[0], 1, nullptr);
    int reports = 0;
    rtcp->setRRHandler([](void* count) { ++*static_cast<int*>(count); }, &reports);
    const Bytes rr = {'$', 1, 0, 8, 0x80, 201, 0, 1, 0, 0, 0, 7};
    auto write = [](int fd, const Bytes& bytes) { ASSERT_EQ(ssize_t(bytes.size()), ::write(fd, bytes.data(), bytes.size())); };

    // A frame larger than any RTCP packet, then reports from both clients.
    Bytes huge = {'$', 1, 0x0B, 0xB8};
    huge.resize(4 + 3000, 0x80);
    write(fds[1], huge);
    write(other[1], rr);
    EXPECT_TRUE(runUntil([&] { return reports >= 1; })) << "the other client's report";
    write(fds[1], rr);
    EXPECT_TRUE(runUntil([&] { return reports >= 2; })) << "the first client's next report";

    // A report cut in two, with the other client's in between.
    write(fds[1], Bytes(rr.begin(), rr.begin() + 6));
    ASSERT_TRUE(runUntil([&] { return true; }));
    write(other[1], rr);
    EXPECT_TRUE(runUntil([&] { return reports >= 3; }));
    write(fds[1], Bytes(rr.begin() + 6, rr.end()));
    for (int i = 0; i < 3; ++i)
        write(other[1], rr);
    EXPECT_TRUE(runUntil([&] { return reports >= 6; })) << "the other client's reports after the cut one";

    // A client whose report comes in parts while the other leaves a frame
    // unfinished (announced longer than it sends): the first loses that
    // report, not the ones after it, and the loop is not held calling it.
    write(fds[1], Bytes(rr.begin(), rr.begin() + 4));
    ASSERT_TRUE(runUntil([&] { return true; }));
    Bytes unfinished = {'$', 1, 0, 100};
    unfinished.resize(4 + 10, 0x81);
    write(other[1], unfinished);
    ASSERT_TRUE(runUntil([&] { return true; }));
    write(fds[1], Bytes(rr.begin() + 4, rr.end()));
    ASSERT_TRUE(runUntil([&] { return true; }));
    const int before = reports;
    for (int i = 0; i < 3; ++i)
        write(fds[1], rr);
    EXPECT_TRUE(runUntil([&] { return reports >= before + 3; })) << "the reports after the one lost";

    rtcp->removeStreamSocket(fds[0], 1);
    rtcp->removeStreamSocket(other[0], 1);
    Medium::close(rtcp);
    close(other[0]);
    close(other[1]);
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
