// A relay's H.264 and AAC stream sources on one time base, fed as their
// data queues feed them and read as live555's RTP sinks read them (the next
// frame asked for once the durations read so far have passed), on
// simulated time: what a viewer gets when the source's RTP timestamps go
// wrong in one stream (a frame far ahead or behind, random stamps, stamps
// that stand still or crawl) or in both (the sender's clock set). Neither
// stream goes dark, the served times never leap ahead nor step back, the
// stream is back on the relay's time base once its stamps are, and the
// jump is said once. A well-timed relay is served as it always was.
#include "SourceHarness.h"

#include "CapturingLogger.h"
#include "DataQueues/RTPDataQueueAAC.h"
#include "DataQueues/RTPDataQueueH264.h"
#include "Framers/ADTSAudioStreamSource.h"
#include "Framers/FramerClock.h"
#include "Framers/H264VideoStreamSource.h"
#include "Framers/ServedTimeline.h"
#include "H264ParameterSets.h"
#include "SimulatedScheduler.h"

#include <BasicUsageEnvironment.hh>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>

using namespace Veltora;

namespace {

using Bytes = std::vector<uint8_t>;

int64_t micros(const timeval& time)
{
    return int64_t(time.tv_sec) * 1000000 + time.tv_usec;
}

// Microseconds as a normalised timeval (also before 1970).
timeval timeOf(int64_t us)
{
    const int64_t seconds = us / 1000000 - (us % 1000000 < 0 ? 1 : 0);
    return timeval{static_cast<time_t>(seconds), static_cast<suseconds_t>(us - seconds * 1000000)};
}

// A source on the framing layer's clock, which the simulated scheduler runs.
template <typename Source>
class OnSimulatedTime : public Source {
public:
    explicit OnSimulatedTime(UsageEnvironment& env) : Source(env) {}

protected:
    void localTime(timeval& now) override { now = framerTimeOfDay(); }
};

// Reads a source as live555's MultiFramedRTPSink does: the first frame at
// once, each next one when the durations of those read have passed since
// the first (at once when that time is already past).
class PacedReader {
public:
    struct Delivery {
        int64_t at;   // simulated time read
        int64_t time; // presentation time, us
        unsigned duration;
        Bytes bytes;
        bool pictureEnd; // the sink's marker bit: the source's end-of-picture flag (H.264)
    };

    PacedReader(FramedSource& source, SimulatedScheduler& scheduler) : m_source(source), m_scheduler(scheduler) {}
    ~PacedReader() { m_scheduler.unscheduleDelayedTask(m_next); }

    void start() { ask(this); }

    std::vector<Delivery> got;
    // As H264Sink reads and clears it (null: no such flag).
    bool* endOfPicture = nullptr;

private:
    static void ask(void* self)
    {
        auto* reader = static_cast<PacedReader*>(self);
        reader->m_next = nullptr;
        reader->m_source.getNextFrame(reader->m_buffer, sizeof reader->m_buffer, afterGetting, reader, onClose,
                                      reader);
    }
    static void afterGetting(void* self, unsigned size, unsigned, timeval time, unsigned duration)
    {
        auto* reader = static_cast<PacedReader*>(self);
        const int64_t now = reader->m_scheduler.now();
        if (reader->got.empty())
            reader->m_nextSend = now;
        const bool ended = reader->endOfPicture != nullptr && *reader->endOfPicture;
        if (reader->endOfPicture != nullptr)
            *reader->endOfPicture = false;
        reader->got.push_back({now, micros(time), duration, Bytes(reader->m_buffer, reader->m_buffer + size), ended});
        reader->m_nextSend += duration;
        reader->m_next =
            reader->m_scheduler.scheduleDelayedTask(std::max<int64_t>(0, reader->m_nextSend - now), ask, reader);
    }
    static void onClose(void*) {}

    FramedSource& m_source;
    SimulatedScheduler& m_scheduler;
    uint8_t m_buffer[4096];
    int64_t m_nextSend = 0;
    TaskToken m_next = nullptr;
};

// A class's static logger replaced by a capturing one while it lives.
struct LogSwap {
    explicit LogSwap(std::shared_ptr<Logger>& slot) : m_slot(slot), m_saved(slot) { slot = capture; }
    ~LogSwap() { m_slot = m_saved; }
    std::vector<std::string> jumps()
    {
        std::vector<std::string> found;
        for (const std::string& line : capture->messages(Logger::WARN))
            if (line.find("SOURCE TIME JUMP") != std::string::npos)
                found.push_back(line);
        return found;
    }
    std::shared_ptr<CapturingLogger> capture =
        std::make_shared<CapturingLogger>(std::set<Logger::LogLevel>{Logger::INFO, Logger::WARN, Logger::ERROR});
    std::shared_ptr<Logger>& m_slot;
    std::shared_ptr<Logger> m_saved;
};

enum Stream { VIDEO, AUDIO };

// The source time a frame is sent with: `natural` is its right one,
// `sentAt` its arrival (us since the start); the frame's index in its stream.
using Stamp = std::function<int64_t(Stream, int64_t index, int64_t sentAt, int64_t natural)>;

constexpr int64_t RUN_US = 12000000;
constexpr int64_t START_US = 1700000000LL * 1000000; // the simulated clock's start
constexpr int64_t VIDEO_SOURCE_US = 5000000000LL;    // the sender's clock at the first picture
constexpr int64_t AUDIO_SOURCE_US = VIDEO_SOURCE_US + 7000;
constexpr int64_t PICTURE_US = 40000;                // 25 pictures/s, an IDR picture each second
constexpr int64_t AAC_SAMPLES = 1024;                // 48 kHz, two frames per RTP packet

// libx264's parameter sets of a 640x360 stream at 25 pictures/s with
// B-frames (-bf 3, b-pyramid; the SPS gives a reorder depth of 2) and
// without (depth 0).
const std::string BFRAMES_SPROP = "Z2QAHqzZQKAv+XARAAADAAEAAAMAMg8WLZY=,aO+8sA==";
const std::string NO_BFRAMES_SPROP = "Z2QAHqy0BQF/y4CIAAADAAgAAAMBkHixdQ==,aO88sA==";

// The relay's pictures: as sent, with no parameter sets in the description
// (the depth of reordering is learnt from what comes), or as sent or with
// B-frames, described by the SPS of an encoder.
enum class Pictures { UNDESCRIBED, AS_SENT, BFRAMES };
const char* nameOf(Pictures pictures)
{
    return pictures == Pictures::UNDESCRIBED ? "undescribed" : pictures == Pictures::AS_SENT ? "as sent" : "B-frames";
}

// The picture of decode order `k` in display order: as sent, or with
// B-frames (an IDR picture, then P B B: each P picture before the two B
// pictures shown before it).
int64_t displayed(int64_t k, bool reordered)
{
    if (!reordered || k == 0)
        return k;
    const int64_t group = (k - 1) / 3, place = (k - 1) % 3;
    return 1 + 3 * group + (place == 0 ? 2 : place - 1);
}

// A picture's or audio frame's right source time, by its place in its stream.
int64_t videoNatural(int64_t k, bool reordered)
{
    return VIDEO_SOURCE_US + displayed(k, reordered) * PICTURE_US;
}
int64_t audioNatural(int64_t j)
{
    return AUDIO_SOURCE_US + j * AAC_SAMPLES * 1000000 / 48000;
}

struct Served {
    std::vector<PacedReader::Delivery> video, audio;
    std::vector<std::string> videoJumps, audioJumps;
    std::vector<std::string> corrections; // the relay's drift corrections
    bool reordered = false;
};

// Plays `runUs` of a relay, the stamps of each frame given by `stamp`; the
// pictures arrive `videoLateUs` after the audio of their time (an encoder's
// latency), in decode order.
Served serve(const Stamp& stamp, int64_t videoLateUs = 0, int64_t runUs = RUN_US,
             Pictures pictures = Pictures::UNDESCRIBED)
{
    const bool reordered = pictures == Pictures::BFRAMES;
    LogSwap videoLog(H264VideoStreamSource::logger), audioLog(ADTSAudioStreamSource::logger);
    SimulatedScheduler scheduler(START_US);
    UsageEnvironment* env = BasicUsageEnvironment::createNew(scheduler);
    QueueHarness<RTPDataQueueH264> videoQueue(
        [pictures](RTPSource* source) -> std::shared_ptr<RTPSourceWrap> {
            return createObject<RTPSourceWrapH264>(source, nullptr, 7u, 0u, 7000u, "video", "H264", 0x4d401eu,
                                                   pictures == Pictures::BFRAMES   ? BFRAMES_SPROP
                                                   : pictures == Pictures::AS_SENT ? NO_BFRAMES_SPROP
                                                                                   : "");
        });
    QueueHarness<RTPDataQueueAAC> audioQueue(wrapOf<RTPSourceWrapADTS>("MPEG4-GENERIC", 48000u, std::string("1190")));
    audioQueue.queue->setRelayTimeBase(videoQueue.queue->getRelayTimeBase());

    auto* video = new OnSimulatedTime<H264VideoStreamSource>(*env);
    video->init(videoQueue.queue, "relay", 9, 0, 0x4d401e, "", false, nullptr);
    auto* audio = new OnSimulatedTime<ADTSAudioStreamSource>(*env);
    audio->init(audioQueue.queue, "relay", 9, 1, 48000, "1190", nullptr);
    audio->deliverRawFrames(true); // as for an RTP sink
    {
        PacedReader videoReader(*video, scheduler), audioReader(*audio, scheduler);
        videoReader.start();
        audioReader.start();

        // What arrives when: pictures 40 ms apart, one NAL unit each; AAC
        // frames two to a packet.
        struct Arrival {
            int64_t at;
            Stream stream;
            int64_t index;
        };
        std::vector<Arrival> arrivals;
        for (int64_t k = 0; k * PICTURE_US < runUs; ++k)
            arrivals.push_back({k * PICTURE_US + 3000 + videoLateUs, VIDEO, k});
        for (int64_t j = 0; j * AAC_SAMPLES * 1000000 / 48000 < runUs; ++j)
            arrivals.push_back({(j | 1) * AAC_SAMPLES * 1000000 / 48000 + 1000, AUDIO, j});
        std::stable_sort(arrivals.begin(), arrivals.end(),
                         [](const Arrival& a, const Arrival& b) { return a.at < b.at; });

        // The H.264 queue hands a NAL unit on when the next one comes: the
        // picture number counts times, the duration is the step to the next.
        bool pending = false;
        Bytes pendingBytes;
        int64_t pendingTime = 0;
        uint64_t picture = 0;
        for (const Arrival& a : arrivals) {
            scheduler.runUntil(static_cast<uint64_t>(START_US + a.at));
            if (a.stream == VIDEO) {
                const int64_t time = stamp(VIDEO, a.index, a.at, videoNatural(a.index, reordered));
                if (pending) {
                    const int64_t gap = time - pendingTime;
                    broadcast(*videoQueue.queue, nalFrame(pendingBytes, timeOf(pendingTime),
                                                          picture, static_cast<uint32_t>(std::llabs(gap))));
                    if (gap != 0)
                        ++picture;
                }
                pendingBytes = {static_cast<uint8_t>(a.index % 25 == 0 ? 0x65 : 0x41), static_cast<uint8_t>(a.index),
                                static_cast<uint8_t>(a.index >> 8), 0x21, 0x22};
                pendingTime = time;
                pending = true;
            } else {
                broadcast(*audioQueue.queue,
                          audioFrame({static_cast<uint8_t>(a.index), static_cast<uint8_t>(a.index >> 8), 0x21},
                                     timeOf(stamp(AUDIO, a.index, a.at, audioNatural(a.index))), 21333));
            }
        }
        scheduler.runUntil(static_cast<uint64_t>(START_US + runUs + 1000000));

        Served served{videoReader.got, audioReader.got, videoLog.jumps(), audioLog.jumps(), {}, reordered};
        for (LogSwap* log : {&videoLog, &audioLog})
            for (const std::string& line : log->capture->messages(Logger::INFO))
                if (line.find("CORRECTION") != std::string::npos)
                    served.corrections.push_back(line);
        Medium::close(video);
        Medium::close(audio);
        env->reclaim();
        return served;
    }
}

// The frames sent in the fault's stretch: from 4 s on, for `lengthUs`.
bool inStretch(int64_t sentAt, int64_t lengthUs)
{
    return sentAt >= 4000000 && sentAt < 4000000 + lengthUs;
}

// The longest time without a frame read until a second before the end of
// the run (the end leaves the audio waiting for pictures that do not come).
int64_t longestDark(const std::vector<PacedReader::Delivery>& got, int64_t runUs = RUN_US)
{
    const int64_t end = START_US + runUs - 1000000;
    int64_t last = START_US;
    int64_t longest = 0;
    for (const auto& d : got) {
        if (d.at > end)
            break;
        longest = std::max(longest, d.at - last);
        last = d.at;
    }
    return std::max(longest, end - last);
}

// The largest step back of the served times (us; 0: none).
int64_t largestStepBack(const std::vector<PacedReader::Delivery>& got)
{
    int64_t largest = 0;
    for (size_t i = 1; i < got.size(); ++i)
        largest = std::max(largest, got[i - 1].time - got[i].time);
    return largest;
}

// How many times the served times stepped back.
size_t stepsBack(const std::vector<PacedReader::Delivery>& got)
{
    size_t count = 0;
    for (size_t i = 1; i < got.size(); ++i)
        count += got[i].time < got[i - 1].time ? 1 : 0;
    return count;
}

int64_t median(std::vector<int64_t> values)
{
    if (values.empty())
        return std::numeric_limits<int64_t>::min();
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

// Where the served pictures stand against the served sound (us) in what
// was read from `fromUs` to `toUs` (since the start): the median of the
// pictures' served times less their right source times, less the same of
// the audio frames. The frames are known by their bytes.
int64_t videoAgainstAudio(const Served& s, int64_t fromUs, int64_t toUs)
{
    std::vector<int64_t> video, audio;
    for (const auto& d : s.video)
        if (d.at >= START_US + fromUs && d.at < START_US + toUs && d.bytes.size() >= 3)
            video.push_back(d.time - videoNatural(d.bytes[1] | d.bytes[2] << 8, s.reordered));
    for (const auto& d : s.audio)
        if (d.at >= START_US + fromUs && d.at < START_US + toUs && d.bytes.size() >= 2)
            audio.push_back(d.time - audioNatural(d.bytes[0] | d.bytes[1] << 8));
    if (video.empty() || audio.empty())
        return std::numeric_limits<int64_t>::min();
    return median(video) - median(audio);
}

// How far the served times ran ahead of the clock, beyond where the first
// frame put them (us).
int64_t farthestAhead(const std::vector<PacedReader::Delivery>& got)
{
    int64_t farthest = 0;
    for (const auto& d : got)
        farthest = std::max(farthest, (d.time - got.front().time) - (d.at - got.front().at));
    return farthest;
}

TEST(ServedTimeline, aSourcesBadTimestampsNeitherStopAStreamNorLeapItsTimes)
{
    const Served good = serve([](Stream, int64_t, int64_t, int64_t natural) { return natural; });
    ASSERT_GT(good.video.size(), 250u);
    ASSERT_GT(good.audio.size(), 500u);

    std::mt19937_64 random(20261215);
    // A random RTP timestamp, as live555 maps it: within half the 32-bit
    // range of the stream's clock around the sender's report.
    auto anywhere = [&random](Stream stream) {
        const int64_t halfRange = (int64_t(1) << 31) * 1000000 / (stream == VIDEO ? 90000 : 48000);
        return std::uniform_int_distribution<int64_t>(-halfRange, halfRange)(random);
    };
    struct Case {
        const char* what;
        bool badVideo, badAudio;
        Stamp stamp;
        bool backOnTheRelaysTime; // the last frames are served as in the good run
        std::string said = "";    // the line of the bad stream, when given
    };
    auto oneFrame = [](Stream bad, int64_t by) {
        // The first picture from 4 s on, or the second frame of the first
        // audio packet.
        return [bad, by](Stream stream, int64_t index, int64_t sentAt, int64_t natural) {
            const bool first = inStretch(sentAt, PICTURE_US) && (stream == VIDEO || index % 2 == 1);
            return stream == bad && first ? natural + by : natural;
        };
    };
    auto randomFor = [&anywhere](Stream bad) {
        return [bad, &anywhere](Stream stream, int64_t, int64_t sentAt, int64_t natural) {
            return stream == bad && inStretch(sentAt, 1000000) ? natural + anywhere(stream) : natural;
        };
    };
    auto standingStill = [](Stream bad) {
        return [bad](Stream stream, int64_t, int64_t sentAt, int64_t natural) {
            const int64_t first = stream == VIDEO ? VIDEO_SOURCE_US + 4000000 : AUDIO_SOURCE_US + 4000000;
            return stream == bad && inStretch(sentAt, 5000000) ? first : natural;
        };
    };
    auto crawling = [](Stream bad) {
        // One tick of the stream's RTP clock a packet.
        return [bad](Stream stream, int64_t index, int64_t sentAt, int64_t natural) {
            const int64_t first = stream == VIDEO ? VIDEO_SOURCE_US + 4000000 : AUDIO_SOURCE_US + 4000000;
            const int64_t tick = stream == VIDEO ? 11 : 21;
            return stream == bad && inStretch(sentAt, 5000000) ? first + index * tick : natural;
        };
    };
    auto senderClockSet = [](int64_t by) {
        return [by](Stream, int64_t, int64_t sentAt, int64_t natural) { return sentAt >= 4000000 ? natural + by : natural; };
    };
    // The sender's clock reads `at` from 4 s on.
    auto senderClockAt = [&senderClockSet](int64_t at) { return senderClockSet(at - VIDEO_SOURCE_US - 4000000); };
    const std::vector<Case> cases = {
        {"a picture 30 s ahead", true, false, oneFrame(VIDEO, 30000000), true,
         "SESSION[relay] VIDEO, STREAM: 0, SOURCE TIME JUMP OF 30040000 US AT FRAME(100) AFTER 40000 US, "
         "RESTARTING THE TIME BASE; INPUT FAULTS: 1 SOURCE TIME JUMPS"},
        {"a picture 10 min ahead", true, false, oneFrame(VIDEO, 600000000), true},
        {"a picture 30 s behind", true, false, oneFrame(VIDEO, -30000000), true},
        {"a second of random video stamps", true, false, randomFor(VIDEO), true},
        {"video stamps that stand still for 5 s", true, false, standingStill(VIDEO), true},
        {"video stamps that crawl for 5 s", true, false, crawling(VIDEO), true},
        {"an audio frame 30 s ahead", false, true, oneFrame(AUDIO, 30000000), true},
        {"an audio frame 30 s behind", false, true, oneFrame(AUDIO, -30000000), true},
        {"a second of random audio stamps", false, true, randomFor(AUDIO), true},
        // Said as its time stands still (a frame at the time of the one
        // before), not as it leaps back onto the relay's times: it does not.
        {"audio stamps that stand still for 5 s", false, true, standingStill(AUDIO), true,
         "SESSION[relay] AUDIO, STREAM: 1, SOURCE TIME JUMP OF 0 US AT FRAME(189) AFTER 40000 US, "
         "RESTARTING THE TIME BASE; INPUT FAULTS: 1 SOURCE TIME JUMPS"},
        {"audio stamps that crawl for 5 s", false, true, crawling(AUDIO), true},
        {"the sender's clock set an hour forward", true, true, senderClockSet(3600000000LL), false},
        {"the sender's clock set an hour back", true, true, senderClockSet(-3600000000LL), false},
        // Far times, as a sender's reports can make them (live555 takes an NTP
        // time in 32 bits: 0 gives 2036, all ones a second less; a time before
        // 1970 is the card's 32-bit time_t wrapped): served and said without
        // overflow (a report a year ahead ended the sanitizer build).
        {"the audio's sender reports a year ahead", false, true,
         [](Stream stream, int64_t, int64_t sentAt, int64_t natural) {
             return stream == AUDIO && sentAt >= 4000000 ? natural + 31536000000000LL : natural;
         },
         false,
         "SESSION[relay] AUDIO, STREAM: 1, SOURCE TIME JUMP OF 31536000021333 US AT FRAME(188) AFTER 0 US, "
         "RESTARTING THE TIME BASE; INPUT FAULTS: 1 SOURCE TIME JUMPS"},
        {"the sender's clock set 2^31 s forward", true, true, senderClockSet((int64_t(1) << 31) * 1000000), false},
        {"the sender's clock set 2^31 s back", true, true, senderClockSet(-(int64_t(1) << 31) * 1000000), false},
        {"the sender's clock at an NTP time of 0", true, true, senderClockAt(2085978496LL * 1000000), false},
        {"the sender's clock at an NTP time of all ones", true, true, senderClockAt(2085978495999999LL), false},
        {"the sender's clock at 0", true, true, senderClockAt(0), false},
        {"the sender's clock at 2^32-1 s", true, true, senderClockAt(4294967295LL * 1000000), false},
        {"the sender's clock at -2^31 s", true, true, senderClockAt(-(int64_t(1) << 31) * 1000000), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Served s = serve(c.stamp);
        for (Stream stream : {VIDEO, AUDIO}) {
            SCOPED_TRACE(stream == VIDEO ? "video" : "audio");
            const auto& got = stream == VIDEO ? s.video : s.audio;
            const auto& expected = stream == VIDEO ? good.video : good.audio;
            const bool bad = stream == VIDEO ? c.badVideo : c.badAudio;
            // Every frame is read, none waits long for its turn: the other
            // stream never waits for the bad one longer than for video
            // that stops.
            EXPECT_EQ(expected.size(), got.size());
            EXPECT_LE(longestDark(got), 600000);
            EXPECT_EQ(0, largestStepBack(got));
            EXPECT_LE(farthestAhead(got), 1000000);
            if (c.backOnTheRelaysTime) {
                EXPECT_EQ(expected.back().time, got.back().time);
            }
            const auto& jumps = stream == VIDEO ? s.videoJumps : s.audioJumps;
            EXPECT_EQ(bad ? 1u : 0u, jumps.size()) << (jumps.empty() ? "" : jumps.front());
            if (bad && !c.said.empty() && !jumps.empty()) {
                EXPECT_EQ(c.said, jumps.front());
            }
        }
        if (!c.backOnTheRelaysTime) {
            // Both streams moved as one: the sound stays with the pictures.
            const int64_t before = good.video.back().time - good.audio.back().time;
            EXPECT_NEAR(before, s.video.back().time - s.audio.back().time, 1000);
        }
    }
}

// Video stamps that stand still or crawl for 5 s and then go on from where
// they were: the pictures are 5 s late from then on, for good. The audio
// does not wait for them, neither at once nor once the video's lag has
// lasted (a lag that lasts is otherwise an encoder's latency, which the
// audio waits for).
// A second of random time stamps, during which the card's own process
// stood still for 1.5 s (the frames it read after that came in a burst),
// then good ones again: the restarted timeline went on from the pause, so
// it ran ahead of the relay's time base by about the pause. Back on the
// time base, the served times never step back: they come back to it at
// half a frame per frame.
TEST(ServedTimeline, backFromAJumpTheServedTimesNeverStepBack)
{
    constexpr int64_t SPACING = 21333, LATE = 20000, STALL = 1500000;
    ServedTimeline timeline(1000000);
    std::mt19937_64 random(20261217);
    int64_t now = 0, last = 0;
    bool rejoined = false;
    for (int64_t k = 0; k < 600; ++k) {
        const int64_t sent = k * SPACING;
        int64_t natural = sent;
        if (k >= 100 && k < 147)
            natural += std::uniform_int_distribution<int64_t>(-40000000000, 40000000000)(random);
        now = std::max(now + (k == 120 ? STALL : 1000), sent + LATE); // read in a burst after the stall
        ServedTimeline::Placement how;
        const int64_t placed = timeline.place(natural, now, SPACING, 0, how);
        if (k > 0) {
            ASSERT_GT(placed, last) << "frame " << k << ", " << int(how);
        }
        last = placed;
        rejoined = k >= 147 && placed == natural;
    }
    EXPECT_TRUE(rejoined) << "back on the relay's time base by the end";
}

TEST(ServedTimeline, videoThatGoesOnLateFromWhereItStoodHoldsTheAudioNoLonger)
{
    constexpr int64_t RUN = 30000000;
    for (int64_t tick : {int64_t(0), int64_t(11)}) {
        SCOPED_TRACE(tick == 0 ? "standing still" : "crawling");
        const Served s = serve(
            [tick](Stream stream, int64_t index, int64_t sentAt, int64_t natural) {
                if (stream != VIDEO || sentAt < 4000000)
                    return natural;
                const int64_t first = VIDEO_SOURCE_US + 4000000;
                return sentAt < 9000000 ? first + (index - 100) * tick : natural - 5000000 + 125 * tick;
            },
            0, RUN);
        EXPECT_LE(longestDark(s.video, RUN), 600000);
        EXPECT_LE(longestDark(s.audio, RUN), 600000);
        EXPECT_EQ(0, largestStepBack(s.video));
        EXPECT_EQ(0, largestStepBack(s.audio));
        EXPECT_TRUE(s.audioJumps.empty());
    }
}

// Pictures that come 1.2 s after the audio of their time (the relay's time
// base starts with the audio) are late for good, and that is no jump: after
// their stamps stood still for 5 s, the video is back on the relay's time
// as soon as they are right again, as in a run without the fault.
TEST(ServedTimeline, videoThatComesLaterThanItsAudioIsBackOnItsTimeAfterAFault)
{
    constexpr int64_t RUN = 20000000, LATE = 1200000;
    const Served good = serve([](Stream, int64_t, int64_t, int64_t natural) { return natural; }, LATE, RUN);
    const Served s = serve(
        [](Stream stream, int64_t, int64_t sentAt, int64_t natural) {
            const int64_t first = VIDEO_SOURCE_US + 4000000;
            return stream == VIDEO && sentAt >= 5200000 && sentAt < 10200000 ? first : natural;
        },
        LATE, RUN);
    EXPECT_TRUE(good.videoJumps.empty());
    ASSERT_EQ(1u, s.videoJumps.size());
    EXPECT_NE(std::string::npos, s.videoJumps.front().find("BACK ON THE RELAY'S TIME BASE")) << s.videoJumps.front();
    EXPECT_EQ(good.video.back().time, s.video.back().time);
    // Both wait for the late pictures at the start, as they always did; the
    // fault keeps neither waiting longer.
    for (Stream stream : {VIDEO, AUDIO}) {
        SCOPED_TRACE(stream == VIDEO ? "video" : "audio");
        const auto& got = stream == VIDEO ? s.video : s.audio;
        const auto& expected = stream == VIDEO ? good.video : good.audio;
        EXPECT_LE(longestDark(got, RUN), std::max<int64_t>(600000, longestDark(expected, RUN) + 50000));
        EXPECT_EQ(0, largestStepBack(got));
    }
}

// The frames of a well-timed relay, their bytes, times, durations and the
// moments they are read: as they were before the source's time jumps were
// handled (digests of the runs, taken then). Also with pictures that come
// a second after the audio of their time, which the audio waits for.
TEST(ServedTimeline, aWellTimedRelayIsServedAsBefore)
{
    const struct {
        int64_t videoLateUs;
        uint64_t digest;
    } cases[] = {{0, 782092976234476275u}, {1000000, 5129441577023020687u}};
    for (const auto& c : cases) {
        SCOPED_TRACE("pictures " + std::to_string(c.videoLateUs) + " us late");
        const Served s = serve([](Stream, int64_t, int64_t, int64_t natural) { return natural; }, c.videoLateUs);
        uint64_t digest = 1469598103934665603ULL; // FNV-1a
        auto add = [&digest](int64_t value) {
            for (int i = 0; i < 8; ++i) {
                digest ^= static_cast<uint8_t>(value >> (8 * i));
                digest *= 1099511628211ULL;
            }
        };
        for (const auto* got : {&s.video, &s.audio})
            for (const auto& d : *got) {
                add(d.at);
                add(d.time);
                add(d.duration);
                for (uint8_t byte : d.bytes)
                    add(byte);
            }
        EXPECT_EQ(c.digest, digest) << s.video.size() << " pictures, " << s.audio.size() << " audio frames";
        EXPECT_TRUE(s.videoJumps.empty() && s.audioJumps.empty());
        // The audio leaves with the pictures of its time.
        EXPECT_GE(s.audio.back().at - s.audio.back().time, c.videoLateUs);
    }
}

// The served timeline takes any time it is given: the extremes of the
// 64-bit times, and the source's times far from the card's, neither wrap
// into a near time nor overflow (under UBSan an overflow ends the test). A
// frame never leaps ahead of the one before by more than the card time
// between them and the limit, nor steps back beyond it.
TEST(ServedTimeline, anyTimeItIsGivenIsPlacedWithoutOverflow)
{
    constexpr int64_t LIMIT = 1000000, SPACING = 40000, NOW = 1797000000LL * 1000000;
    const int64_t most = std::numeric_limits<int64_t>::max(), least = std::numeric_limits<int64_t>::min();
    const struct {
        const char* what;
        std::vector<int64_t> natural; // from the third frame on; the first two are in step with the clock
        bool extremeNow;              // the card's clock given as the extremes too
    } cases[] = {
        {"the extremes", {most, least, most, 0, least, NOW + 3 * SPACING}, false},
        {"2^32-1 s and 2^31 s jumps", {4294967295LL * 1000000, NOW + (int64_t(1) << 31) * 1000000,
                                       NOW - (int64_t(1) << 31) * 1000000, -(int64_t(1) << 31) * 1000000},
         false},
        {"an NTP time of 0 and of all ones", {2085978496LL * 1000000, 2085978495LL * 1000000 + 999999, 0}, false},
        {"the card's clock at the extremes", {NOW + 2 * SPACING, NOW + 3 * SPACING, most, least}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ServedTimeline timeline(LIMIT);
        std::vector<int64_t> naturals = {NOW, NOW + SPACING};
        naturals.insert(naturals.end(), c.natural.begin(), c.natural.end());
        int64_t last = 0;
        for (size_t k = 0; k < naturals.size(); ++k) {
            SCOPED_TRACE("frame " + std::to_string(k));
            int64_t now = NOW + static_cast<int64_t>(k) * SPACING;
            if (c.extremeNow && k >= 2)
                now = k % 2 == 0 ? most : least;
            ServedTimeline::Placement how;
            const int64_t placed = timeline.place(naturals[k], now, SPACING, 0, how);
            if (k > 0 && !c.extremeNow) {
                EXPECT_GE(placed, last - LIMIT);
                EXPECT_LE(placed, last + SPACING + LIMIT);
            }
            last = placed;
        }
    }
}

// Whatever the sender's clock does, the served times of each stream never
// step back: pictures stamped alternately about a second ahead (every
// other one, for 10 s), and a sender's clock 1 % fast or slow, which the
// relay's drift corrections follow.
TEST(ServedTimeline, servedTimesNeverStepBackWhateverTheSendersClock)
{
    constexpr int64_t RUN = 40000000;
    auto rate = [](int64_t percent) {
        return [percent](Stream, int64_t, int64_t, int64_t natural) {
            return VIDEO_SOURCE_US + (natural - VIDEO_SOURCE_US) * (100 + percent) / 100;
        };
    };
    const struct {
        const char* what;
        Stamp stamp;
    } cases[] = {
        {"every other picture about a second ahead",
         [](Stream stream, int64_t index, int64_t sentAt, int64_t natural) {
             if (stream != VIDEO || !inStretch(sentAt, 10000000) || index % 2 == 0)
                 return natural;
             return natural + (index % 4 == 1 ? 980000 : 1020000);
         }},
        {"a sender's clock 1 % fast", rate(1)},
        {"a sender's clock 1 % slow", rate(-1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Served s = serve(c.stamp, 0, RUN);
        EXPECT_GT(s.video.size(), size_t(RUN / PICTURE_US * 95 / 100));
        EXPECT_GT(s.audio.size(), size_t(RUN * 48 / 1000 / AAC_SAMPLES * 95 / 100));
        for (Stream stream : {VIDEO, AUDIO}) {
            SCOPED_TRACE(stream == VIDEO ? "video" : "audio");
            const auto& got = stream == VIDEO ? s.video : s.audio;
            EXPECT_EQ(0u, stepsBack(got)) << "the largest " << largestStepBack(got) << " us";
            EXPECT_LE(longestDark(got, RUN), 600000);
        }
    }
}

// After a timing fault of the video (every other picture stamped about a
// second ahead, times that swing half a second back and forth, a clock that
// runs twice as fast) or of the sender's whole clock (twice as fast), from
// two seconds after the source's times are good again and for the minute
// after, the served pictures stand against the served sound where they
// stood in a run without the fault (the source's own lip sync), in every
// second of it: with pictures as sent (described by their SPS or not) and
// with B-frames. The fault begins before the relay's first drift check. A
// fault of the video's times is none of the sender's clock: it moves the
// relay's time base no more than a run without it does.
TEST(ServedTimeline, videoAndAudioAreBackInTheSourcesLipSyncAfterATimingFault)
{
    constexpr int64_t RUN = 75000000, BAD_FROM = 2000000, BAD_FOR = 10000000, TOLERANCE = 20000;
    auto bad = [](int64_t sentAt) { return sentAt >= BAD_FROM && sentAt < BAD_FROM + BAD_FOR; };
    // The source's clock runs twice as fast while it is bad, then on from there.
    auto twiceAsFast = [](int64_t sentAt) { return std::max<int64_t>(0, std::min(sentAt, BAD_FROM + BAD_FOR) - BAD_FROM); };
    const struct {
        const char* what;
        bool sendersClock; // the fault is the sender's clock's, not the video's times
        Stamp stamp;
    } cases[] = {
        {"every other picture about a second ahead", false,
         [bad](Stream stream, int64_t index, int64_t sentAt, int64_t natural) {
             if (stream != VIDEO || !bad(sentAt) || index % 2 == 0)
                 return natural;
             return natural + (index % 4 == 1 ? 980000 : 1020000);
         }},
        {"video times that swing half a second back and forth", false,
         [bad](Stream stream, int64_t, int64_t sentAt, int64_t natural) {
             if (stream != VIDEO || !bad(sentAt))
                 return natural;
             return natural + static_cast<int64_t>(500000 * std::sin(2 * M_PI * (sentAt - BAD_FROM) / 2000000.0));
         }},
        {"a video clock twice as fast for 10 s", false,
         [twiceAsFast](Stream stream, int64_t, int64_t sentAt, int64_t natural) {
             return stream == VIDEO ? natural + twiceAsFast(sentAt) : natural;
         }},
        {"a sender's clock twice as fast for 10 s", true,
         [twiceAsFast](Stream, int64_t, int64_t sentAt, int64_t natural) { return natural + twiceAsFast(sentAt); }},
    };
    for (Pictures pictures : {Pictures::UNDESCRIBED, Pictures::AS_SENT, Pictures::BFRAMES}) {
        SCOPED_TRACE(nameOf(pictures));
        const Served good = serve([](Stream, int64_t, int64_t, int64_t natural) { return natural; }, 0, RUN, pictures);
        const int64_t before = videoAgainstAudio(good, BAD_FROM + BAD_FOR, RUN);
        ASSERT_NE(std::numeric_limits<int64_t>::min(), before);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            const Served s = serve(c.stamp, 0, RUN, pictures);
            // The second in which the pictures stand furthest off their sound.
            int64_t worst = 0, worstAt = BAD_FROM + BAD_FOR + 2000000;
            for (int64_t from = worstAt; from + 1000000 <= RUN - 1000000; from += 1000000) {
                const int64_t moved = videoAgainstAudio(s, from, from + 1000000) - before;
                if (std::llabs(moved) > std::llabs(worst)) {
                    worst = moved;
                    worstAt = from;
                }
            }
            std::printf("%-11s %-52s video against audio, from 2 s after the fault on: at most %+8.3f ms (%2lld s "
                        "after it); relay time base corrections %zu (%zu without the fault)\n",
                        nameOf(pictures), c.what, worst / 1000.0,
                        static_cast<long long>((worstAt - BAD_FROM - BAD_FOR) / 1000000), s.corrections.size(),
                        good.corrections.size());
            EXPECT_LE(std::llabs(worst), TOLERANCE)
                << "us: the pictures stand that far off their sound " << (worstAt - BAD_FROM - BAD_FOR) / 1000000
                << " s after the fault";
            if (!c.sendersClock) {
                EXPECT_EQ(good.corrections.size(), s.corrections.size())
                    << "the video's fault moved the relay's time base";
            }
            // Reordering lets the pictures of a stream whose depth is not
            // described step back (as deep as any reordering goes).
            if (pictures == Pictures::AS_SENT) {
                EXPECT_EQ(0u, stepsBack(s.video));
            }
            EXPECT_EQ(0u, stepsBack(s.audio));
        }
    }
}

// Audio whose times stand still for 10 s while the video is good: its
// frames are served one frame spacing after the other, as they come, not
// at one time; once its times move again it is back on the relay's times
// with no leap of the fault's length, and its sound never stops.
TEST(ServedTimeline, audioWhoseTimesStandStillIsServedAtItsFrameSpacing)
{
    constexpr int64_t RUN = 20000000, STILL_FROM = 4000000, STILL_FOR = 10000000, SPACING = 21333;
    for (Pictures pictures : {Pictures::AS_SENT, Pictures::BFRAMES}) {
        SCOPED_TRACE(nameOf(pictures));
        const Served good = serve([](Stream, int64_t, int64_t, int64_t natural) { return natural; }, 0, RUN, pictures);
        const Served s = serve(
            [](Stream stream, int64_t, int64_t sentAt, int64_t natural) {
                const bool still = sentAt >= STILL_FROM && sentAt < STILL_FROM + STILL_FOR;
                return stream == AUDIO && still ? audioNatural(0) + STILL_FROM : natural;
            },
            0, RUN, pictures);
        ASSERT_EQ(good.audio.size(), s.audio.size());
        size_t distinct = 0, inStretch = 0;
        int64_t largestStep = 0;
        for (size_t k = 1; k < s.audio.size(); ++k) {
            const int64_t step = s.audio[k].time - s.audio[k - 1].time;
            largestStep = std::max(largestStep, step);
            const int64_t at = s.audio[k].at - START_US;
            if (at >= STILL_FROM + 200000 && at < STILL_FROM + STILL_FOR) {
                ++inStretch;
                distinct += step > 0 ? 1 : 0;
                EXPECT_NEAR(SPACING, step, 1) << "frame " << k << " read " << at << " us in";
            }
        }
        std::printf("%-11s audio stamped still for 10 s: %zu of %zu served times distinct in the stretch, "
                    "largest step %.3f s\n",
                    nameOf(pictures), distinct, inStretch, largestStep / 1e6);
        EXPECT_LE(largestStep, 2 * SPACING + 2) << "us: the audio leapt";
        EXPECT_EQ(good.audio.back().time, s.audio.back().time) << "back on the relay's time";
        EXPECT_LE(longestDark(s.audio, RUN), 600000);
        EXPECT_EQ(0u, stepsBack(s.audio));
        EXPECT_EQ(good.video.back().time, s.video.back().time) << "the video keeps its times";
    }
}

// A healthy sender whose clock runs 1 % fast or slow (an encoder's runs a
// few tens of ppm off): the relay's drift corrections follow it, and
// neither the clock nor a correction is a jump of the source's time: none
// is said, none counted as an input fault, and no served time steps back.
TEST(ServedTimeline, aSendersClockThatRunsOnePercentOffIsNoJump)
{
    constexpr int64_t RUN = 40000000;
    for (Pictures pictures : {Pictures::UNDESCRIBED, Pictures::AS_SENT, Pictures::BFRAMES}) {
        SCOPED_TRACE(nameOf(pictures));
        for (int64_t percent : {1, -1}) {
            SCOPED_TRACE(percent > 0 ? "1 % fast" : "1 % slow");
            const Served s = serve(
                [percent](Stream, int64_t, int64_t, int64_t natural) {
                    return VIDEO_SOURCE_US + (natural - VIDEO_SOURCE_US) * (100 + percent) / 100;
                },
                0, RUN, pictures);
            std::printf("%-11s sender's clock %-7s: %zu drift corrections, %zu video and %zu audio jump reports%s%s\n",
                        nameOf(pictures), percent > 0 ? "1 % fast" : "1 % slow",
                        s.corrections.size(), s.videoJumps.size(), s.audioJumps.size(),
                        s.audioJumps.empty() ? "" : ", first: ", s.audioJumps.empty() ? "" : s.audioJumps[0].c_str());
            EXPECT_FALSE(s.corrections.empty()) << "the relay followed the sender's clock";
            EXPECT_TRUE(s.videoJumps.empty()) << s.videoJumps.front();
            EXPECT_TRUE(s.audioJumps.empty()) << s.audioJumps.front();
            if (pictures != Pictures::BFRAMES) {
                EXPECT_EQ(0u, stepsBack(s.video));
            }
            EXPECT_EQ(0u, stepsBack(s.audio));
        }
    }
}

// Video whose times stand still for 3 s, through the relay's H.264 data
// queue as the sender sends it (one slice a picture; the marker bit on each,
// or on none, as RFC 6184 lets a sender do), as sent or with B-frames:
// every picture is served, with the marker at its end and one frame spacing
// after the one before, and the viewer's video is never dark; once the
// source's times move again the pictures are back on them.
TEST(ServedTimeline, videoWhoseTimesStandStillIsServedPictureByPictureAtItsSpacing)
{
    constexpr int64_t RUN = 8000000, STILL_FROM = 2000000, STILL_FOR = 3000000;
    // The SPS of a stream without reordering (no VUI: a depth learnt from
    // what comes), and libx264's with B-frames (reorder depth 2).
    const Bytes plainSps = {0x67, 0x42, 0xC0, 0x1E}, plainPps = {0x68, 0xCE, 0x3C, 0x80};
    H264::ParameterSets bframes;
    std::string problem;
    ASSERT_TRUE(H264::decodeSpropParameterSets(BFRAMES_SPROP, bframes, problem)) << problem;
    const struct {
        const char* what;
        bool marked;
        bool reordered;
    } cases[] = {
        {"marked, as sent", true, false},
        {"no marker bit, as sent", false, false},
        {"marked, B-frames", true, true},
        {"no marker bit, B-frames", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogSwap videoLog(H264VideoStreamSource::logger);
        SimulatedScheduler scheduler(START_US);
        UsageEnvironment* env = BasicUsageEnvironment::createNew(scheduler);
        QueueHarness<RTPDataQueueH264> queue([](RTPSource* source) -> std::shared_ptr<RTPSourceWrap> {
            return createObject<RTPSourceWrapH264>(source, nullptr, 7u, 0u, 7000u, "video", "H264", 0x42c01eu, "");
        });
        queue.stream.source().setSynchronized(true);
        auto* video = new OnSimulatedTime<H264VideoStreamSource>(*env);
        video->init(queue.queue, "relay", 9, 0, 0x42c01e, "", false, nullptr);
        std::vector<PacedReader::Delivery> got;
        {
            PacedReader reader(*video, scheduler);
            reader.endOfPicture = &video->pictureEndMarker();
            reader.start();
            queue.startRun();
            uint16_t packet = 0;
            queue.feed(c.reordered ? bframes.sps : plainSps, timeOf(VIDEO_SOURCE_US), false, packet++);
            queue.feed(c.reordered ? bframes.pps : plainPps, timeOf(VIDEO_SOURCE_US), false, packet++);
            for (int64_t k = 0; k * PICTURE_US < RUN; ++k) {
                const int64_t sentAt = k * PICTURE_US;
                scheduler.runUntil(static_cast<uint64_t>(START_US + sentAt + 3000));
                const bool still = sentAt >= STILL_FROM && sentAt < STILL_FROM + STILL_FOR;
                const int64_t time = still ? VIDEO_SOURCE_US + STILL_FROM : videoNatural(k, c.reordered);
                // first_mb_in_slice 0, then slice_type I (7) or B (1).
                const bool b = displayed(k, c.reordered) < k;
                const uint8_t header = k % 25 == 0 ? 0x65 : b ? 0x01 : 0x41;
                queue.feed({header, static_cast<uint8_t>(b ? 0xA8 : 0x88), static_cast<uint8_t>(k),
                            static_cast<uint8_t>(k >> 8), 0x21},
                           timeOf(time), c.marked, packet++);
                queue.run();
            }
            scheduler.runUntil(static_cast<uint64_t>(START_US + RUN + 1000000));
            got = reader.got;
        }
        Medium::close(video);
        env->reclaim();

        std::vector<PacedReader::Delivery> pictures;
        for (const auto& d : got)
            if (d.pictureEnd)
                pictures.push_back(d);
        // Every picture but the one the queue holds for the next.
        EXPECT_EQ(size_t(RUN / PICTURE_US - 1), pictures.size());
        EXPECT_LE(longestDark(pictures, RUN), 200000) << got.size() << " NAL units read";
        std::vector<int64_t> times;
        size_t stretch = 0;
        for (size_t k = 0; k < pictures.size(); ++k) {
            SCOPED_TRACE("picture " + std::to_string(k));
            times.push_back(pictures[k].time);
            const int64_t at = pictures[k].at - START_US;
            if (k > 0 && at > STILL_FROM + 3 * PICTURE_US && at < STILL_FROM + STILL_FOR) {
                ++stretch;
                EXPECT_NEAR(PICTURE_US, pictures[k].time - pictures[k - 1].time, 1);
            }
            if (!c.reordered && k > 0) {
                EXPECT_GT(pictures[k].time, pictures[k - 1].time);
            }
        }
        EXPECT_GT(stretch, size_t(STILL_FOR / PICTURE_US * 9 / 10));
        // No two pictures share a time.
        std::sort(times.begin(), times.end());
        EXPECT_EQ(times.end(), std::adjacent_find(times.begin(), times.end()));
        // Back on the source's times: the last picture where it is due.
        ASSERT_FALSE(pictures.empty());
        const auto number = [](const PacedReader::Delivery& d) { return int64_t(d.bytes[2] | d.bytes[3] << 8); };
        EXPECT_NEAR(pictures.front().time + (displayed(number(pictures.back()), c.reordered) -
                                             displayed(number(pictures.front()), c.reordered)) *
                                                PICTURE_US,
                    pictures.back().time, 1);
        EXPECT_FALSE(videoLog.jumps().empty());
    }
}

// A client that joins a relay with B-frames (libx264's b-pyramid, reorder
// depth 2 by its SPS, an IDR picture every 25) gets its first picture
// wherever the stream is: at a P picture, the B pictures that follow it are
// shown before it. Every picture it is served keeps the source's step from
// the one shown before it, and none is taken for a jump of the source's
// time; the SPS out of band (the description) or in band (before each IDR
// picture).
TEST(ServedTimeline, aClientThatJoinsMidGopKeepsTheSourcesStepsFromItsFirstPicture)
{
    H264::ParameterSets bframes;
    std::string problem;
    ASSERT_TRUE(H264::decodeSpropParameterSets(BFRAMES_SPROP, bframes, problem)) << problem;
    // Display places in decode order: I0, then P4 B2 b1 b3 up to P24 B22 b21 b23.
    std::vector<int64_t> order;
    for (int64_t gop = 0; gop < 100; gop += 25) {
        order.push_back(gop);
        for (int64_t p = gop + 4; p < gop + 25; p += 4)
            for (int64_t shown : {p, p - 2, p - 3, p - 1})
                order.push_back(shown);
    }
    const struct {
        const char* what;
        size_t joinAt; // the first picture the client gets, in decode order
        bool inBand;
    } cases[] = {
        {"at the IDR picture", 25, false},
        {"at a P picture", 30, false},
        {"at the last P picture before the next IDR picture", 46, false},
        {"at a P picture, parameter sets in band", 30, true},
        {"at a B picture", 31, false},
        {"at a non-reference B picture", 32, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ", shown " + std::to_string(order[c.joinAt]));
        LogSwap videoLog(H264VideoStreamSource::logger);
        SimulatedScheduler scheduler(START_US);
        UsageEnvironment* env = BasicUsageEnvironment::createNew(scheduler);
        const std::string sprop = c.inBand ? "" : BFRAMES_SPROP;
        QueueHarness<RTPDataQueueH264> queue([&sprop](RTPSource* source) -> std::shared_ptr<RTPSourceWrap> {
            return createObject<RTPSourceWrapH264>(source, nullptr, 7u, 0u, 7000u, "video", "H264", 0x64001eu, sprop);
        });
        queue.stream.source().setSynchronized(true);
        queue.startRun();
        OnSimulatedTime<H264VideoStreamSource>* video = nullptr;
        std::unique_ptr<PacedReader> reader;
        uint16_t packet = 0;
        for (size_t k = 0; k < order.size(); ++k) {
            scheduler.runUntil(static_cast<uint64_t>(START_US + int64_t(k) * PICTURE_US + 3000));
            if (k == c.joinAt + 1) { // the queue hands a picture on when the next one comes
                video = new OnSimulatedTime<H264VideoStreamSource>(*env);
                video->init(queue.queue, "relay", 9, 0, 0x64001e, "", false, nullptr);
                reader = std::make_unique<PacedReader>(*video, scheduler);
                reader->start();
            }
            const int64_t shown = order[k];
            const timeval time = timeOf(VIDEO_SOURCE_US + shown * PICTURE_US);
            const bool idr = shown % 25 == 0, b = shown % 25 % 4 != 0;
            if (idr && c.inBand) {
                queue.feed(bframes.sps, time, false, packet++);
                queue.feed(bframes.pps, time, false, packet++);
            }
            // first_mb_in_slice 0, then slice_type I (7), B (1) or P (0); the
            // b-pyramid's middle B picture is a reference.
            const uint8_t header = idr ? 0x65 : b && shown % 25 % 2 == 1 ? 0x01 : 0x41;
            const uint8_t type = idr ? 0x88 : b ? 0xA8 : 0xE0;
            queue.feed({header, type, static_cast<uint8_t>(shown), 0x21}, time, true, packet++);
            queue.run();
        }
        scheduler.runUntil(static_cast<uint64_t>(START_US + int64_t(order.size()) * PICTURE_US + 1000000));
        ASSERT_TRUE(reader);
        std::map<int64_t, int64_t> served; // display place -> time served
        for (const auto& d : reader->got)
            if (H264::isVcl(H264::nalType(d.bytes[0])))
                served[d.bytes[2]] = d.time;
        // Every picture from the first on, but the one the queue holds for the next.
        EXPECT_EQ(order.size() - c.joinAt - 1, served.size());
        for (auto it = std::next(served.begin()); it != served.end(); ++it) {
            SCOPED_TRACE("shown " + std::to_string(it->first));
            const auto before = std::prev(it);
            EXPECT_EQ((it->first - before->first) * PICTURE_US, it->second - before->second);
        }
        const std::vector<std::string> jumps = videoLog.jumps();
        EXPECT_TRUE(jumps.empty()) << jumps.front();
        reader.reset();
        Medium::close(video);
        env->reclaim();
    }
}

} // namespace
