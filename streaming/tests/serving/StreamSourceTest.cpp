// The stream sources of ES serving over real data queues, read as a live555
// sink reads them, with the local clock injected: what each codec's source
// writes into the reader's buffer, the time base and durations it stamps,
// its clock-drift correction, the listener's bound, and how a stream ends;
// the L16 relay's AC-3 source with its log lines. Also the client
// statistics' reading rules.
#include "SourceHarness.h"

#include "AC3AudioHeader.h"
#include "AudioMedia.h"
#include "DataQueues/RTPDataQueueAAC.h"
#include "DataQueues/RTPDataQueueH264.h"
#include "DataQueues/RTPDataQueueL16.h"
#include "Framers/ADTSAudioStreamSource.h"
#include "Framers/AC3AudioStreamSource.h"
#include "Framers/H264VideoStreamSource.h"
#include "Framers/L16AudioStreamSource.h"
#include "OnDemandSessions/AC3ServerMediaSubsession.h"
#include "OnDemandSessions/ADTSServerMediaSubsession.h"
#include "OnDemandSessions/ClientStats.h"
#include "OnDemandSessions/StreamServerMediaSubsession.h"
#include "CapturingLogger.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

using namespace Veltora;
using Bytes = std::vector<uint8_t>;

namespace {

// A source whose local clock the test sets.
template <typename Source>
class Clocked : public Source {
public:
    explicit Clocked(UsageEnvironment& env) : Source(env) {}
    timeval now{100, 250000};
    timeval& offset() { return this->m_clockOffset; }

protected:
    void localTime(timeval& time) override { time = now; }
};

timeval tv(time_t seconds, suseconds_t micros)
{
    return timeval{seconds, micros};
}

Bytes filled(size_t size, uint8_t first = 0x21)
{
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(first + i);
    return bytes;
}

auto aacWrap = wrapOf<RTPSourceWrapADTS>("MPEG4-GENERIC", 48000u, std::string("1190"));
auto h264Wrap = [](RTPSource* source) -> std::shared_ptr<RTPSourceWrap> {
    return createObject<RTPSourceWrapH264>(source, nullptr, 7u, 3u, 7000u, "video", "H264", 0x4d401eu, "");
};

// One source of kind Source over a queue of kind Queue; closed at the end.
template <typename Queue, typename Source>
struct Served {
    template <typename MakeWrap>
    explicit Served(MakeWrap makeWrap) : h(makeWrap)
    {
        source = new Clocked<Source>(*h.stream.env());
    }
    ~Served()
    {
        if (source != nullptr)
            Medium::close(source);
    }
    UsageEnvironment& env() { return *h.stream.env(); }
    void send(std::shared_ptr<MemoryContainer> frame) { broadcast(*h.queue, std::move(frame)); }

    QueueHarness<Queue> h;
    Clocked<Source>* source;
};

struct AACServed : Served<RTPDataQueueAAC, ADTSAudioStreamSource> {
    AACServed() : Served(aacWrap) { source->init(h.queue, "relay", 9, 1, 48000, "1190", nullptr); }
};

// The audio of an L16 relay: the AC-3 frames its data queue makes of the
// samples, for the transport-stream subsession (48000 Hz, stream 1).
struct L16Served : Served<RTPDataQueueL16, L16AudioStreamSource> {
    explicit L16Served(ServerMediaSubsession* subsession = nullptr) : Served(wrapOf<RTPSourceWrapL16>("L16", 48000u))
    {
        source->init(h.queue, "relay", 9, 1, 48000, subsession);
    }
};

// The source's class logger replaced by one the test reads, while it lives.
struct CapturedLog {
    CapturedLog(std::shared_ptr<Logger>& logger) : m_logger(logger), m_saved(logger) { logger = log; }
    ~CapturedLog() { m_logger = m_saved; }
    std::shared_ptr<CapturingLogger> log = std::make_shared<CapturingLogger>();
    std::shared_ptr<Logger>& m_logger;
    std::shared_ptr<Logger> m_saved;
};

// The AC-3 frames of a file, cut by their headers.
std::vector<Bytes> ac3FramesOf(const Bytes& file)
{
    std::vector<Bytes> frames;
    for (size_t at = 0; at < file.size();) {
        const AC3AudioHeader header(file.data() + at, static_cast<uint32_t>(file.size() - at));
        if (!header.m_valid)
            break;
        frames.emplace_back(file.begin() + static_cast<long>(at), file.begin() + static_cast<long>(at + header.m_frameSize));
        at += header.m_frameSize;
    }
    return frames;
}

// The subsessions' shared logger (a protected member of theirs).
struct SubsessionLogger : StreamServerMediaSubsession {
    static std::shared_ptr<Logger>& get() { return logger; }
};

timeval plus(timeval time, int64_t micros)
{
    const int64_t total = time.tv_sec * 1000000LL + time.tv_usec + micros;
    return tv(static_cast<time_t>(total / 1000000), static_cast<suseconds_t>(total % 1000000));
}

struct H264Served : Served<RTPDataQueueH264, H264VideoStreamSource> {
    explicit H264Served(bool startCode = false) : Served(h264Wrap)
    {
        source->init(h.queue, "relay", 9, 0, 0x4d401e, "", startCode, nullptr);
    }
};

// The AC-3 frames of an L16 relay leave one per delivery exactly as the
// queue made them, at the local start plus their offset in relay time, with
// their own duration, and every step says so in its log lines.
TEST(L16StreamSource, deliversEachAc3FrameAsItIsOnTheLocalClockAndLogsEachStep)
{
    CapturedLog captured(L16AudioStreamSource::logger);
    const auto& log = captured.log;
    const std::string tag = "SESSION[relay] AUDIO, STREAM: 1";
    L16Served s;
    EXPECT_TRUE(log->has(Logger::INFO, tag + " -> STARTING..."));
    FrameReader reader(*s.source, 4096);

    // Nothing queued: a new look 10 ms later.
    EXPECT_FALSE(reader.read(s.env(), 30));
    reader.cancel();
    EXPECT_TRUE(log->has(Logger::DEBUG, tag + " -> No data, rescheduling"));

    // ffmpeg's AC-3, one frame at a time, 32 ms apart in relay time as on
    // the local clock.
    const Bytes file = audiomedia::readFile(audiomedia::path("ac3-stereo.ac3"));
    const std::vector<Bytes> frames = ac3FramesOf(file);
    ASSERT_GE(frames.size(), 3u);
    const timeval relayStart = tv(7, 990000), localStart = tv(100, 250000);
    Bytes delivered;
    for (size_t k = 0; k < frames.size(); ++k) {
        SCOPED_TRACE("frame " + std::to_string(k));
        const int64_t offset = static_cast<int64_t>(k) * 32000;
        s.source->now = plus(localStart, offset);
        s.send(audioFrame(frames[k], plus(relayStart, offset), 32000, 48000, 2, k));
        ASSERT_TRUE(reader.read(s.env()));
        delivered.insert(delivered.end(), reader.bytes.begin(), reader.bytes.end());
        const timeval expected = plus(localStart, offset);
        EXPECT_EQ(expected.tv_sec, reader.time.tv_sec);
        EXPECT_EQ(expected.tv_usec, reader.time.tv_usec);
        EXPECT_EQ(32000u, reader.duration);
        EXPECT_EQ(0u, reader.truncated);
    }
    EXPECT_TRUE(delivered == file) << delivered.size() << " of " << file.size() << " bytes";
    EXPECT_TRUE(log->has(Logger::DEBUG, tag + " -> Next data, size: " + std::to_string(frames[1].size()) + ", queue: 0"));
    EXPECT_TRUE(log->has(Logger::DEBUG, tag + " -> AUDIO IN(1), TV_SEC(8), TV_USEC(22000)"));
    EXPECT_TRUE(log->has(Logger::DEBUG,
                         tag + " -> AUDIO OUT(1), TV_SEC(100), TV_USEC(282000), DURATION(32000), POS(0.032), CLOCK(0.032)"));
    EXPECT_TRUE(log->has(Logger::INFO, tag + " -> COUNT(0), POS(0), CLOCK(0), DRIFT(0), QUEUE(0)"));

    // Two frames queued: the first goes with duration 0, so that the next
    // is asked for at once; the second with its own.
    const int64_t next = static_cast<int64_t>(frames.size()) * 32000;
    s.source->now = plus(localStart, next);
    s.send(audioFrame(frames[0], plus(relayStart, next), 32000, 48000, 2, frames.size()));
    s.send(audioFrame(frames[1], plus(relayStart, next + 32000), 32000, 48000, 2, frames.size() + 1));
    ASSERT_TRUE(reader.read(s.env()));
    EXPECT_EQ(0u, reader.duration);
    EXPECT_TRUE(log->has(Logger::DEBUG, tag + " -> QUEUE NOT EMPTY, FAST SCHEDULE"));
    ASSERT_TRUE(reader.read(s.env()));
    EXPECT_EQ(32000u, reader.duration);
    const timeval second = plus(localStart, next + 32000);
    EXPECT_EQ(second.tv_sec, reader.time.tv_sec);
    EXPECT_EQ(second.tv_usec, reader.time.tv_usec);

    // A frame larger than the reader's buffer: what fits, the rest counted.
    FrameReader small(*s.source, 100);
    s.send(audioFrame(frames[2], plus(relayStart, next + 64000), 32000, 48000, 2, 77));
    ASSERT_TRUE(small.read(s.env()));
    EXPECT_EQ(Bytes(frames[2].begin(), frames[2].begin() + 100), small.bytes);
    EXPECT_EQ(frames[2].size() - 100, small.truncated);
    EXPECT_TRUE(log->has(Logger::ERROR, tag + " -> AUDIO IN(77), TRUNCATED BYTES(" +
                                            std::to_string(frames[2].size() - 100) + "), SRC SIZE(" +
                                            std::to_string(frames[2].size()) + "), DST SIZE(100)"));

    // The queue's end: the source closes once its frames are out.
    s.h.queue->bye();
    EXPECT_FALSE(reader.read(s.env()));
    EXPECT_TRUE(reader.closed);
    EXPECT_TRUE(log->has(Logger::INFO, tag + " -> Stream source is cancelled"));
}

// On leaving, the source tells an AC-3 subsession that its client left, and
// says so when the subsession it was given is of another kind.
TEST(L16StreamSource, leavingTellsItsAc3SubsessionAndNamesAnyOtherAsInvalid)
{
    CapturedLog captured(L16AudioStreamSource::logger);
    CapturedLog subsessions(SubsessionLogger::get());
    const std::string tag = "SESSION[relay] AUDIO, STREAM: 1";
    struct Case {
        const char* what;
        int kind; // 0 none, 1 AC-3, 2 ADTS
        bool invalid;
    };
    for (const Case& c : {Case{"no subsession", 0, false}, Case{"an AC-3 subsession", 1, false},
                          Case{"an AAC subsession", 2, true}}) {
        SCOPED_TRACE(c.what);
        L16Served probe; // its queue and environment for the subsession
        ServerMediaSubsession* subsession = nullptr;
        if (c.kind == 1)
            subsession = AC3ServerMediaSubsession::createNew(probe.env(), probe.h.queue, "relay", 1, 256, "cname", 48000);
        else if (c.kind == 2)
            subsession = ADTSServerMediaSubsession::createNew(probe.env(), probe.h.queue, "relay", 1, 256, "cname", 48000,
                                                              "1190");
        auto* source = new L16AudioStreamSource(probe.env());
        source->init(probe.h.queue, "relay", 9, 1, 48000, subsession);
        const size_t before = captured.log->entries().size();
        const size_t removedBefore = subsessions.log->messages(Logger::INFO).size();
        Medium::close(source);
        const std::vector<CapturingLogger::Entry> all = captured.log->entries();
        const std::vector<CapturingLogger::Entry> said(all.begin() + static_cast<long>(before), all.end());
        std::vector<CapturingLogger::Entry> expected = {{Logger::INFO, tag + " -> LEAVING"}};
        if (c.invalid)
            expected.push_back({Logger::ERROR, tag + " -> ERROR SUBSESSION REFERENCE IS INVALID!"});
        EXPECT_EQ(expected, said);
        const auto removed = subsessions.log->messages(Logger::INFO);
        EXPECT_EQ(c.kind == 1 ? 1u : 0u, removed.size() - removedBefore);
        if (c.kind == 1) {
            EXPECT_EQ("SESSION[relay][AC3] -> StreamServerMediaSubsession REMOVED CLIENT ID: 9", removed.back());
        }
        if (subsession != nullptr)
            Medium::close(subsession);
    }
}

TEST(StreamSourceTimers, informationAndDriftChecksFollowWholeSeconds)
{
    AACServed s;
    struct Case {
        const char* what;
        timeval now;
        bool info;
        bool drift;
    };
    const std::vector<Case> cases = {
        {"first call: information at once, drift check only armed", tv(1000, 900000), true, false},
        {"10 s later", tv(1010, 0), false, false},
        {"11 s after arming", tv(1011, 0), false, true},
        {"30 s after the information, 19 s after the check", tv(1030, 999999), false, true},
        {"31 s after the information, 1 s after the check", tv(1031, 0), true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        timeval now = c.now;
        EXPECT_EQ(c.info, s.source->isTimeToLogInfo(now));
        EXPECT_EQ(c.drift, s.source->isTimeToCheckClockDrift(now));
    }
}

TEST(StreamSourceTimers, driftCheckMovesTheTimeBaseByOneStepBeyondThreeSteps)
{
    struct Case {
        double source, local;
        timeval offsetBefore, offsetAfter;
        double correction, drift;
        const char* message; // "" when the check passes
    };
    const timeval base = tv(100, 10000);
    const std::vector<Case> cases = {
        {10.0, 9.90625, base, base, 0.0, 0.09375, ""},                              // exactly 3 steps
        {10.0, 9.890625, base, tv(99, 978750), 0.03125, 0.109375, "SRC TOO FAST: 31250"}, // 3.5 steps
        {10.0, 9.0, base, tv(99, 978750), 0.03125, 1.0, "SRC TOO FAST: 31250"},     // 32 steps: still one
        {9.890625, 10.0, tv(100, 968750), tv(101, 0), -0.03125, 0.109375, "SRC TOO SLOW: 31250"},
        {10.0, 10.0, base, base, 0.0, 0.5, ""},                                     // equal: drift kept
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.source) + " against " + std::to_string(c.local));
        AACServed s;
        auto logger = std::make_shared<CapturingLogger>();
        s.source->offset() = c.offsetBefore;
        s.source->m_clockDrift = 0.5;
        s.source->checkClockDrift(logger, "AUDIO", c.source, c.local, 31250, 3);
        EXPECT_EQ(c.offsetAfter.tv_sec, s.source->offset().tv_sec);
        EXPECT_EQ(c.offsetAfter.tv_usec, s.source->offset().tv_usec);
        EXPECT_DOUBLE_EQ(c.correction, s.source->m_clockCorrection);
        EXPECT_DOUBLE_EQ(c.drift, s.source->m_clockDrift);
        if (std::string(c.message).empty()) {
            EXPECT_TRUE(logger->has(Logger::DEBUG, "SESSION[relay] CLOCK AUDIO(9-1) -> DRIFT CHECK OK"));
        } else {
            const auto lines = logger->messages(Logger::INFO);
            ASSERT_EQ(1u, lines.size());
            EXPECT_NE(std::string::npos, lines[0].find(std::string("-> CORRECTION, ") + c.message + ", O_SEC("));
        }
    }
}

// The served timeline follows a sender's clock that runs at another rate,
// and never moves for frames that came late on a loaded machine: a burst
// right at the relay's drift checks, or a first frame (which sets the
// origin) that came late. AAC frames of 21.333 ms (the correction step, a
// tolerance of 3 steps), served for 40 s on the injected clock.
TEST(StreamSourceTimers, theServedTimelineMovesForADriftThatLastsNotForFramesThatCameLate)
{
    const int64_t STEP = 21333;
    struct Case {
        const char* what;
        double rate;                        // local time per source time
        std::function<int64_t(int64_t)> late; // us late, by the frame's on-time local offset
        bool follows;                       // the time base moves (SRC TOO SLOW)
    };
    auto burstAtChecks = [](int64_t onTime) {
        // Frames due in the 150 ms around each whole second of the clock
        // from 109 s to 112 s (where the checks fall: the first frame came at
        // 100.25 s) come together 150 ms after the last of them.
        const int64_t due = 250000 + onTime;
        for (int64_t second = 9; second <= 12; ++second)
            if (due >= second * 1000000 - 100000 && due < second * 1000000 + 50000)
                return second * 1000000 + 200000 - due;
        return int64_t(0);
    };
    const std::vector<Case> cases = {
        {"a burst of late frames at the drift checks", 1.0, burstAtChecks, false},
        {"a first frame that came 200 ms late", 1.0, [](int64_t at) { return at == 0 ? int64_t(200000) : 0; },
         false},
        {"a sender clock 1 % slow", 1.01, [](int64_t) { return int64_t(0); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AACServed s;
        FrameReader reader(*s.source, 4096);
        int64_t first = 0;
        int64_t firstMoveAt = -1; // local offset of the first frame served off the source's spacing
        for (int64_t k = 0; k * STEP < 40000000; ++k) {
            const int64_t onTime = static_cast<int64_t>(k * STEP * c.rate);
            const int64_t local = 250000 + onTime + c.late(onTime);
            s.source->now = tv(100 + local / 1000000, local % 1000000);
            s.send(audioFrame(filled(50), tv(7 + k * STEP / 1000000, k * STEP % 1000000), STEP));
            ASSERT_TRUE(reader.read(s.env()));
            const int64_t at = int64_t(reader.time.tv_sec) * 1000000 + reader.time.tv_usec;
            if (k == 0)
                first = at;
            if (firstMoveAt < 0 && at - first != k * STEP)
                firstMoveAt = onTime;
        }
        if (!c.follows) {
            EXPECT_EQ(-1, firstMoveAt) << "the timeline moved at " << firstMoveAt << " us";
            EXPECT_DOUBLE_EQ(0.0, s.source->m_clockCorrection);
        } else {
            // The first period only gives the reference: the lateness of
            // the second has grown past the tolerance.
            EXPECT_GT(firstMoveAt, 20000000);
            EXPECT_LT(s.source->m_clockCorrection, 0.0);
        }
    }
}

TEST(StreamSourceDelivery, adtsHeaderIsBuiltFromEachFramesRecord)
{
    struct Case {
        size_t size;
        uint32_t frequency, channels;
        Bytes header;
    };
    const std::vector<Case> cases = {
        {100, 48000, 2, {0xFF, 0xF1, 0x4C, 0x80, 0x0D, 0x7F, 0xFC}},
        {371, 44100, 2, {0xFF, 0xF1, 0x50, 0x80, 0x2F, 0x5F, 0xFC}},
        {300, 32000, 1, {0xFF, 0xF1, 0x54, 0x40, 0x26, 0x7F, 0xFC}},
        {100, 48000, 6, {0xFF, 0xF1, 0x4D, 0x80, 0x0D, 0x7F, 0xFC}},
        {100, 22050, 2, {0xFF, 0xF1, 0x5C, 0x80, 0x0D, 0x7F, 0xFC}}, // every ISO rate as its own index
        {100, 48000, 1, {0xFF, 0xF1, 0x4C, 0x40, 0x0D, 0x7F, 0xFC}},
        {100, 90000, 2, {0xFF, 0xF1, 0x4C, 0x80, 0x0D, 0x7F, 0xFC}}, // no audio rate: as 48000
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes at " + std::to_string(c.frequency));
        AACServed s;
        const Bytes raw = filled(c.size);
        s.send(audioFrame(raw, tv(5, 0), 21333, c.frequency, c.channels));
        FrameReader reader(*s.source, 8192);
        ASSERT_TRUE(reader.read(s.env()));
        Bytes expected = c.header;
        expected.insert(expected.end(), raw.begin(), raw.end());
        EXPECT_EQ(expected, reader.bytes);
        EXPECT_EQ(0u, reader.truncated);
    }
}

TEST(StreamSourceDelivery, framesThatCarryTheirHeaderOrDoNotFitAreHandledByteForByte)
{
    struct Case {
        const char* what;
        Bytes frame;
        unsigned buffer;
        Bytes expectedStart;
        size_t expectedSize;
        unsigned truncated;
    };
    Bytes withHeader = filled(60);
    withHeader[0] = 0xFF;
    withHeader[1] = 0xF1;
    Bytes mpeg2Header = withHeader;
    mpeg2Header[1] = 0xF9;
    const std::vector<Case> cases = {
        {"a frame beginning FF F1 is delivered as it is", withHeader, 4096, {0xFF, 0xF1, 0x21 + 2}, 60, 0},
        // A second header would make the frame undecodable.
        {"one beginning FF F9 (MPEG-2 ADTS) too", mpeg2Header, 4096, {0xFF, 0xF9, 0x21 + 2}, 60, 0},
        {"5000 bytes into 4096: header for the whole, frame cut", filled(5000), 4096,
         {0xFF, 0xF1, 0x4C, 0x82, 0x71, 0xFF, 0xFC, 0x21}, 4096, 911},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AACServed s;
        s.send(audioFrame(c.frame, tv(5, 0)));
        FrameReader reader(*s.source, c.buffer);
        ASSERT_TRUE(reader.read(s.env()));
        EXPECT_EQ(c.expectedSize, reader.bytes.size());
        EXPECT_EQ(c.expectedStart, Bytes(reader.bytes.begin(), reader.bytes.begin() + c.expectedStart.size()));
        EXPECT_EQ(c.truncated, reader.truncated);
    }

    // For an RTP sink (RFC 3640) the frames go bare: a header they came with
    // is taken off (7 bytes, or 9 with CRC), none is added.
    Bytes withCrc = filled(60);
    withCrc[0] = 0xFF;
    withCrc[1] = 0xF0;
    for (const auto& c : std::vector<std::pair<Bytes, Bytes>>{{filled(60), filled(60)},
                                                             {withHeader, Bytes(withHeader.begin() + 7, withHeader.end())},
                                                             {withCrc, Bytes(withCrc.begin() + 9, withCrc.end())}}) {
        AACServed s;
        s.source->deliverRawFrames(true);
        s.send(audioFrame(c.first, tv(5, 0)));
        FrameReader reader(*s.source, 4096);
        ASSERT_TRUE(reader.read(s.env()));
        EXPECT_EQ(c.second, reader.bytes);
    }

    struct NalCase {
        bool startCode;
        Bytes expectedStart;
        unsigned truncated;
    };
    for (const NalCase& c : std::vector<NalCase>{{false, {0x21, 0x22}, 1000}, {true, {0, 0, 0, 1, 0x21}, 1004}}) {
        SCOPED_TRACE(c.startCode ? "NAL unit with start code" : "NAL unit");
        H264Served s(c.startCode);
        s.send(nalFrame(filled(5000), tv(5, 0), 1, 40000));
        FrameReader reader(*s.source, 4000);
        ASSERT_TRUE(reader.read(s.env()));
        EXPECT_EQ(4000u, reader.bytes.size());
        EXPECT_EQ(c.expectedStart, Bytes(reader.bytes.begin(), reader.bytes.begin() + c.expectedStart.size()));
        EXPECT_EQ(c.truncated, reader.truncated);
    }
}

TEST(StreamSourceDelivery, timeBaseKeepsTheStreamsSpacingOnTheLocalClock)
{
    AACServed s;
    FrameReader reader(*s.source, 4096);
    struct Step {
        timeval received;
        timeval delivered;
    };
    // First frame at local 100.250000; the others relative to it.
    const std::vector<Step> steps = {
        {tv(7, 500000), tv(100, 250000)},
        {tv(8, 250000), tv(101, 0)},      // 0.75 s later: the microseconds carry
        {tv(7, 0), tv(101, 21333)},       // before the one served last: after it, one frame later
        {tv(8, 282000), tv(101, 32000)},  // within a second of the clock: media time, not a jump
    };
    s.source->now = tv(100, 250000);
    for (const Step& step : steps) {
        s.send(audioFrame(filled(50), step.received, 21333));
        ASSERT_TRUE(reader.read(s.env()));
        s.source->now.tv_usec += 1000; // the local clock moves on; the stamps do not follow it
        EXPECT_EQ(step.delivered.tv_sec, reader.time.tv_sec);
        EXPECT_EQ(step.delivered.tv_usec, reader.time.tv_usec);
        EXPECT_EQ(21333u, reader.duration); // audio: the record's duration, the first frame's too
    }
}

TEST(StreamSourceDelivery, framesOnTheArrivalClockWaitForTheSendersClockAtMostFiveSeconds)
{
    AACServed s;
    FrameReader reader(*s.source, 4096);
    auto arrivalFrame = [](timeval time) {
        auto frame = audioFrame(filled(50), time, 21333);
        std::dynamic_pointer_cast<InfoData>(frame->getAttachedObject(0))->m_senderClock = false;
        return frame;
    };
    // Before the sender's first report: held back, the stream waits.
    s.source->now = tv(100, 0);
    s.send(arrivalFrame(tv(7, 0)));
    EXPECT_FALSE(reader.read(s.env(), 200));
    reader.cancel();
    // The first frame on the sender's clock is the first served.
    s.send(audioFrame(filled(50), tv(50, 0), 21333));
    ASSERT_TRUE(reader.read(s.env()));
    EXPECT_EQ(100, reader.time.tv_sec);
    // A sender that sends no report: served on the arrival clock 5 s after the first frame held.
    AACServed silent;
    FrameReader silentReader(*silent.source, 4096);
    silent.source->now = tv(100, 0);
    silent.send(arrivalFrame(tv(7, 0)));
    EXPECT_FALSE(silentReader.read(silent.env(), 200));
    silentReader.cancel();
    silent.source->now = tv(105, 0);
    silent.send(arrivalFrame(tv(12, 0)));
    ASSERT_TRUE(silentReader.read(silent.env()));
    EXPECT_EQ(105, silentReader.time.tv_sec);
}

// AAC over RTP leaves no further ahead of its time than the relay's video
// (which the data queue hands on a picture late); AAC into an ADTS reader
// (the M2T multiplexor) is not held.
TEST(StreamSourceDelivery, rawAacWaitsUntilTheRelaysVideoOfItsTimeIsServed)
{
    for (const bool raw : {true, false}) {
        SCOPED_TRACE(raw ? "raw" : "ADTS");
        AACServed s;
        s.source->deliverRawFrames(raw);
        FrameReader reader(*s.source, 4096);
        const std::shared_ptr<RelayTimeBase> base = s.h.queue->getRelayTimeBase();
        base->addVideoStream();
        s.source->now = tv(100, 0);
        base->noteVideoServed(tv(99, 960000), tv(100, 0));
        s.send(audioFrame(filled(50), tv(7, 0), 21333)); // the relay's first frame: card time 100.000000
        if (raw) {
            EXPECT_FALSE(reader.read(s.env(), 200));
            reader.cancel();
            base->noteVideoServed(tv(100, 0), tv(100, 40000));
        }
        ASSERT_TRUE(reader.read(s.env()));
        EXPECT_EQ(100, reader.time.tv_sec);
        EXPECT_EQ(0, reader.time.tv_usec);
    }
}

TEST(StreamSourceDelivery, h264IsPacedInDecodeOrderKeepsEachPicturesTimeAndMarksTheEndOfEachPicture)
{
    struct Step {
        uint64_t picture;
        int64_t sourceMs;        // the picture's presentation time
        uint32_t recordDuration; // non-zero on the NAL unit that ends a picture
        unsigned delivered;      // pacing: the decode-order spacing, at a picture's first NAL unit
        int64_t deliveredMs;     // on the local time base, from the first picture
    };
    const struct {
        const char* what;
        std::vector<Step> steps;
    } cases[] = {
        {"no reordering", {{4, 0, 0, 0, 0},          // the first NAL unit: no duration yet
                           {4, 0, 40000, 0, 0},      // ends picture 4
                           {5, 40, 0, 40000, 40},    // a new picture: one picture later
                           {5, 40, 0, 0, 40},        // same picture: at once
                           {5, 40, 40000, 0, 40},
                           {6, 80, 40000, 40000, 80}}},
        // Joined at P120 of P120 B40 B80 P240 B160 B200 P360 (decode order,
        // ms): each picture keeps its own time, also those shown before the
        // first one delivered; while the reordering is learnt the pictures
        // follow a tick apart (decode times never repeat), then a picture
        // apart, less those ticks.
        {"B-frames", {{1, 120, 80000, 0, 0},
                      {2, 40, 40000, 11, -80},
                      {3, 80, 160000, 11, -40},
                      {4, 240, 40000, 11, 120},
                      {5, 160, 40000, 39966, 40},
                      {6, 200, 120000, 40000, 80},
                      {7, 360, 40000, 40000, 240}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        H264Served s;
        FrameReader reader(*s.source, 4096);
        s.source->now = tv(100, 0);
        int64_t first = 0;
        for (const Step& step : c.steps) {
            SCOPED_TRACE("picture " + std::to_string(step.picture));
            s.send(nalFrame(filled(30), tv(3, step.sourceMs * 1000), step.picture, step.recordDuration));
            ASSERT_TRUE(reader.read(s.env()));
            const int64_t at = int64_t(reader.time.tv_sec) * 1000000 + reader.time.tv_usec;
            if (&step == &c.steps.front())
                first = at;
            EXPECT_EQ(step.deliveredMs * 1000, at - first);
            EXPECT_EQ(step.delivered, reader.duration);
            EXPECT_EQ(step.recordDuration != 0, s.source->pictureEndMarker());
            s.source->pictureEndMarker() = false; // as the sink does once it set the marker
        }
    }
}

TEST(StreamSourceDelivery, aDriftCorrectionOfAWholeFrameIsSlewedSoNoTwoPicturesShareATime)
{
    // Pictures in decode order, by their place in display order.
    std::vector<int64_t> plain, pyramid{0};
    for (int64_t k = 0; k < 30; ++k)
        plain.push_back(k);
    for (int64_t base = 0; base < 76; base += 4) // libx264's -bf 3 with its B-pyramid: P, B, b, b
        for (int64_t shown : {base + 4, base + 2, base + 1, base + 3})
            pyramid.push_back(shown);
    const struct {
        const char* what;
        const std::vector<int64_t>& order;
        size_t moveAt; // the decode position at which the relay's drift check moves the time base
    } cases[] = {{"no reordering", plain, 3}, {"B-pyramid", pyramid, 13}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        H264Served s;
        FrameReader reader(*s.source, 4096);
        s.source->now = tv(100, 0);
        std::map<int64_t, int64_t> shown; // display place -> time delivered
        for (size_t k = 0; k < c.order.size(); ++k) {
            if (k == c.moveAt) // the drift check takes the time base back one frame
                s.h.queue->getRelayTimeBase()->moveOrigins(-40000);
            s.send(nalFrame(filled(30), tv(3, static_cast<suseconds_t>(c.order[k] * 40000)), k + 1, 40000));
            ASSERT_TRUE(reader.read(s.env()));
            shown[c.order[k]] = int64_t(reader.time.tv_sec) * 1000000 + reader.time.tv_usec;
        }
        // In display order every step stays within an eighth of a frame of
        // the source's, and the whole frame is taken in the end.
        for (auto it = std::next(shown.begin()); it != shown.end(); ++it) {
            SCOPED_TRACE("display place " + std::to_string(it->first));
            EXPECT_NEAR(40000, it->second - std::prev(it)->second, 5000);
        }
        const int64_t span = shown.rbegin()->first - shown.begin()->first;
        EXPECT_EQ(span * 40000 - 40000, shown.rbegin()->second - shown.begin()->second);
    }
}

TEST(StreamSourceDelivery, aBacklogDrainsWithoutPacing)
{
    AACServed s;
    FrameReader reader(*s.source, 4096);
    s.send(audioFrame(filled(50), tv(5, 0), 21333));
    s.send(audioFrame(filled(50), tv(5, 21333), 21333));
    ASSERT_TRUE(reader.read(s.env()));
    EXPECT_EQ(0u, reader.duration); // another frame waits
    ASSERT_TRUE(reader.read(s.env()));
    EXPECT_EQ(21333u, reader.duration);
}

TEST(StreamSourceEnd, aZeroLengthFrameIsSkippedAndTheStreamGoesOn)
{
    for (bool video : {false, true}) {
        SCOPED_TRACE(video ? "H.264" : "AAC");
        AACServed a;
        H264Served v;
        FramedSource& source = video ? static_cast<FramedSource&>(*v.source) : *a.source;
        UsageEnvironment& env = video ? v.env() : a.env();
        auto send = [&](std::shared_ptr<MemoryContainer> frame) { video ? v.send(frame) : a.send(frame); };
        auto frame = [&](size_t size) {
            return video ? nalFrame(filled(size), tv(3, 0), 1, 40000) : audioFrame(filled(size), tv(3, 0));
        };
        send(frame(0));
        send(frame(33));
        FrameReader reader(source, 4096);
        ASSERT_TRUE(reader.read(env));
        EXPECT_FALSE(reader.closed);
        EXPECT_EQ(33u + (video ? 0 : 7), reader.bytes.size());
    }
}

TEST(StreamSourceEnd, theQueuesByeEndsTheStreamOnceTheQueuedFramesAreOut)
{
    AACServed s;
    s.send(audioFrame(filled(40, 1), tv(5, 0)));
    s.send(audioFrame(filled(40, 2), tv(5, 21333)));
    s.h.queue->bye();
    FrameReader reader(*s.source, 4096);
    ASSERT_TRUE(reader.read(s.env()));
    EXPECT_EQ(1, reader.bytes[7]);
    ASSERT_TRUE(reader.read(s.env()));
    EXPECT_EQ(2, reader.bytes[7]);
    EXPECT_FALSE(reader.read(s.env()));
    EXPECT_TRUE(reader.closed);
}

TEST(StreamSourceEnd, closingASourceWithAPullPendingCancelsThePull)
{
    AACServed s;
    FrameReader reader(*s.source, 4096);
    EXPECT_FALSE(reader.read(s.env(), 30)); // nothing queued: a pull is pending 10 ms ahead
    reader.cancel();
    Medium::close(s.source);
    s.source = nullptr;
    // The pending pull must not run on the closed source (ASan would see it).
    runLoopUntil(s.env(), [] { return false; }, 50);
}

TEST(StreamListenerBound, aReaderThatTakesNothingLosesTheOldestFramesNotTheRelay)
{
    // A client that set its stream up and never plays it: the source is
    // registered on the queue and never pulled while the relay goes on
    // receiving. Its frames are views of the queue's ring; held without
    // bound they would fill the ring and stop the relay with a buffer error.
    QueueHarness<RTPDataQueueH264> h(h264Wrap);
    auto* idle = new H264VideoStreamSource(*h.stream.env());
    idle->init(h.queue, "relay", 4, 0, 0, "", false, nullptr);

    h.startRun();
    h.feed(Bytes{0x67, 1, 2, 3}, at(0));
    h.feed(Bytes{0x68, 4, 5}, at(0));
    const size_t nalSize = 60000; // 2 x 6 MiB of NAL units: twice the ring
    for (int picture = 0; picture < 2 * static_cast<int>(RTPDataQueueH264::RING_SIZE / nalSize); ++picture) {
        Bytes slice(nalSize, static_cast<uint8_t>(picture));
        slice[0] = 0x65;
        h.feed(slice, at(40000 * (picture + 1)));
        h.run();
    }
    h.endRun();

    EXPECT_TRUE(h.errors->errors().empty()) << h.errors->errors().front().first;
    const auto listener = idle->getListener();
    EXPECT_GT(listener->getDroppedCount(), 0u);
    EXPECT_LE(listener->getQueueSize() * nalSize, RTPDataQueueH264::RING_SIZE / 2 + nalSize);
    // What is left is the newest: the last picture is still there to take.
    uint8_t last = 0;
    while (listener->getQueueSize() != 0)
        last = listener->getNextData()->getData()[1];
    EXPECT_EQ(static_cast<uint8_t>(2 * (RTPDataQueueH264::RING_SIZE / nalSize) - 1), last);
    Medium::close(idle);
}

TEST(StreamListenerBound, framesDroppedWhileTheReaderHoldsOneGoBackAfterIt)
{
    // A slow reader's queue sits at its bound: the reader takes the oldest
    // frame while the relay's next frames push the ones after it out. The
    // ring takes frames back only in the order it made them, so a dropped
    // frame that went back before the one the reader holds would put it in
    // its error state and stop the relay for every viewer.
    QueueHarness<RTPDataQueueH264> h(h264Wrap);
    auto* slow = new H264VideoStreamSource(*h.stream.env());
    slow->init(h.queue, "relay", 4, 0, 0, "", false, nullptr);
    const auto listener = slow->getListener();
    listener->setBound(3, RTPDataQueueH264::RING_SIZE);

    h.startRun();
    h.feed(Bytes{0x67, 1, 2, 3}, at(0));
    h.feed(Bytes{0x68, 4, 5}, at(0));
    int picture = 0;
    const size_t nalSize = 60000;
    auto feed = [&](int count) {
        for (int i = 0; i < count; ++i, ++picture) {
            Bytes slice(nalSize, static_cast<uint8_t>(picture));
            slice[0] = 0x65;
            h.feed(slice, at(40000 * (picture + 1)));
            h.run();
        }
    };
    feed(4);
    auto held = listener->getNextData(); // the reader copies it out meanwhile
    const uint8_t first = held->getData()[1];
    feed(4); // two frames behind it go while it is held
    EXPECT_GT(listener->getDroppedCount(), 0u);
    held.reset();
    feed(2 * static_cast<int>(RTPDataQueueH264::RING_SIZE / nalSize)); // the ring goes round twice
    h.endRun();

    EXPECT_TRUE(h.errors->errors().empty()) << h.errors->errors().front().first;
    // The relay's frames still reach the reader, the newest last.
    uint8_t last = first;
    while (listener->getQueueSize() != 0)
        last = listener->getNextData()->getData()[1];
    EXPECT_EQ(static_cast<uint8_t>(picture - 1), last);
    Medium::close(slow);
}

TEST(StreamSourceEnd, aSourceThatGoesGivesItsFramesBackBeforeItsRegistrationLapses)
{
    // The data queue's ring takes its frames back in the order it made
    // them. A broadcast that no longer finds the listener releases its frame
    // at once on the reception thread, so the frames a going source held
    // must be back before that can happen: while its listener is still
    // registered (a broadcast in progress may hold it), oldest first.
    AACServed s;
    const auto listener = s.source->getListener(); // as a broadcast in progress would hold it
    std::vector<std::weak_ptr<MemoryContainer>> queued;
    for (int i = 0; i < 3; ++i) {
        auto frame = audioFrame(filled(100), tv(1, 21333 * i));
        queued.push_back(frame);
        s.send(frame);
    }
    ASSERT_EQ(3u, listener->getQueueSize());
    Medium::close(s.source);
    s.source = nullptr;
    for (const auto& frame : queued)
        EXPECT_TRUE(frame.expired());
    // A later frame finds the reader gone and is not kept.
    auto later = audioFrame(filled(100), tv(1, 64000));
    std::weak_ptr<MemoryContainer> kept = later;
    s.send(std::move(later));
    EXPECT_EQ(0u, listener->getQueueSize());
    EXPECT_TRUE(kept.expired());
}

TEST(ClientStatistics, readingsAreKeptByTheirRules)
{
    struct Case {
        const char* what;
        std::vector<double> readings;
        double min, avg, max;
        uint32_t offered;
    };
    std::vector<double> fortyNine;
    for (int i = 1; i <= 49; ++i)
        fortyNine.push_back(i * 10.0);
    const std::vector<Case> cases = {
        {"new", {}, 0.0, 0.0, 0.0, 0},
        {"the first zeros are not kept", {0.0, 0.0, 800.0}, 800.0, 800.0, 800.0, 3},
        {"from the seventh on zeros count", {0, 0, 0, 0, 0, 0, 0}, 0.0, 0.0, 0.0, 7},
        {"two readings", {1000.0, 500.0}, 500.0, 750.0, 1000.0, 2},
        {"48 readings are kept", fortyNine, 20.0, 255.0, 490.0, 49},
        {"a negative reading after the sixth", {0, 0, 0, 0, 0, 0, -40.0, 40.0}, -40.0, 0.0, 40.0, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClientStats stats(7);
        for (double reading : c.readings)
            stats.addBitRateSample(reading);
        EXPECT_DOUBLE_EQ(c.min, stats.getBitRateMin());
        EXPECT_DOUBLE_EQ(c.avg, stats.getBitRateAvg());
        EXPECT_DOUBLE_EQ(std::max(0.0, c.max), stats.getBitRateMax());
        EXPECT_EQ(c.offered, stats.m_sampleCount);
    }
}

TEST(ClientStatistics, aReadingIsWholeKibibytesOverTheIntervalInKbitOf1024Bits)
{
    struct Case {
        uint64_t octets;
        timeval after;
        bool valid;
        double recorded; // the average after this one reading (following a first reading of 800)
    };
    const std::vector<Case> cases = {
        {3276800, tv(5, 0), true, (800.0 + 5120.0) / 2},  // 3,200 KiB x 8 / 5 s
        {1023, tv(5, 0), true, 800.0},                    // less than 1 KiB: 0.0, dropped as an early zero
        {12800000, tv(5, 0), false, 800.0},               // 20,000 kbit/s: not recorded
        {12799936, tv(5, 0), true, (800.0 + 19999.0) / 2}, // 12,499.9375 KiB: whole 12,499 KiB, 19,998.4 kbit/s
        {1 << 20, tv(0, 0), true, 800.0},                 // the same microsecond: 0.0
        {1 << 20, tv(-1, 0), true, 800.0},                // the clock went back: 0.0
    };
    for (const Case& c : cases) {
        ClientStats stats(3);
        stats.m_lastSampleTime = tv(1000, 0);
        stats.addBitRateSample(800.0);
        const timeval now = tv(1000 + c.after.tv_sec, c.after.tv_usec);
        EXPECT_EQ(c.valid, StreamServerMediaSubsession::recordReading(stats, c.octets, now)) << c.octets;
        EXPECT_NEAR(c.recorded, stats.getBitRateAvg(), 1.0) << c.octets;
        EXPECT_EQ(c.octets, stats.m_lastOctetCount);
        EXPECT_EQ(now.tv_sec, stats.m_lastSampleTime.tv_sec);
    }
}

TEST(ClientStatistics, aRecordIsReadFromItsCreationAndNeverAcrossAnother)
{
    using Record = StreamServerMediaSubsession::ReportRecord;
    struct Case {
        const char* what;
        std::vector<Record> reports; // read in turn; the client was set up at 1000 s
        double min, avg, max;
        uint32_t offered;
    };
    // 3,276,800 octets are 3,200 KiB: 5,120 kbit/s over 5 s.
    const std::vector<Case> cases = {
        {"the record's first report: nothing counted yet, an early zero, then a reading between reports",
         {{1, tv(1002, 0), tv(1002, 3), 0}, {1, tv(1002, 0), tv(1007, 3), 3276800}}, 5120.0, 5120.0, 5120.0, 2},
        {"its second report read first: from the record's creation, not from the SETUP",
         {{1, tv(1002, 0), tv(1007, 0), 3276800}}, 5120.0, 5120.0, 5120.0, 1},
        {"a report read again gives no second reading",
         {{1, tv(1002, 0), tv(1007, 0), 3276800}, {1, tv(1002, 0), tv(1007, 0), 3276800}}, 5120.0, 5120.0,
         5120.0, 1},
        {"later readings span the reports in between",
         {{1, tv(1002, 0), tv(1004, 0), 1310720}, {1, tv(1002, 0), tv(1009, 0), 4587520}}, 5120.0, 5120.0, 5120.0,
         2},
        {"another record (another SSRC) is read from its own creation, not from the first one's readings",
         {{7, tv(1001, 0), tv(1006, 0), 3276800}, {1, tv(1003, 0), tv(1008, 0), 4915200}}, 5120.0, 6400.0, 7680.0,
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClientStats stats(3);
        stats.m_lastSampleTime = tv(1000, 0);
        for (const Record& report : c.reports)
            EXPECT_TRUE(StreamServerMediaSubsession::readReport(stats, report));
        EXPECT_DOUBLE_EQ(c.min, stats.getBitRateMin());
        EXPECT_DOUBLE_EQ(c.avg, stats.getBitRateAvg());
        EXPECT_DOUBLE_EQ(c.max, stats.getBitRateMax());
        EXPECT_EQ(c.offered, stats.m_sampleCount);
    }
}

} // namespace
