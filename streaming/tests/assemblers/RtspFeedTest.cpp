// Every assembler over the RTP source of a live stream, received as the
// card receives it: the codec's RTSP server stand-in plays ten-second
// fixtures (H.264 with AAC, MPEG audio, AC-3 and L16 carrying AC-3, on two
// stand-ins) to the card's RTSP client, whose received-source wraps the
// assemblers read, each stream on a thread of its own as a relay's is;
// live555MediaServer, an independent server, plays a transport stream to a
// plain live555 client. The card's clock is the wall clock, set 10 s
// forward partway through, as a clock stepped by its time service would be.
// Judged by the fixtures themselves (the output is one unchanged run of the
// file) and by ffprobe.
#include "../audio/AudioMedia.h"
#include "AssemblerFixture.h"
#include "Framers/AC3FrameAssembler.h"
#include "Framers/ADTSFrameAssembler.h"
#include "Framers/FramerClock.h"
#include "Framers/H264FrameAssembler.h"
#include "Framers/L16FrameAssembler.h"
#include "Framers/MP2TFrameAssembler.h"
#include "Framers/MPAFrameAssembler.h"
#include "LivePeers.h"
#include "ReceivedStream.h"
#include "RtspPeers.h"

#include <BasicUsageEnvironment.hh>
#include <GroupsockHelper.hh>
#include <liveMedia.hh>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>

using namespace Veltora;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int64_t STEP_AT_US = 2500000;
constexpr int64_t CLOCK_STEP_US = 10000000;
constexpr int64_t RUN_US = 9000000;

// The card's clock: the wall clock, plus a step the test makes.
std::atomic<int64_t> clockOffset{0};
void cardClock(timeval* now)
{
    gettimeofday(now, nullptr);
    *now = addMicroseconds(*now, clockOffset.load());
}
int64_t usOf(const timeval& time) { return int64_t(time.tv_sec) * 1000000 + time.tv_usec; }

int64_t cardNowUs()
{
    const timeval now = framerTimeOfDay();
    return int64_t(now.tv_sec) * 1000000 + now.tv_usec;
}

// One received stream.
struct FeedPlan {
    const char* fixture;  // what is served, in the fixture directory (for its bit rate)
    int server;           // the stand-in on 127.0.0.2 (0) or 127.0.0.3 (1); -1: live555MediaServer
    const char* stream;   // the stand-in's stream, or the file live555MediaServer serves
    size_t track;         // the stream's subsession
    const char* codec;    // its codec
    const char* label;    // the stream's name in the drift messages; null: no time base
    const char* original; // the file whose bytes the output must be a run of; null: none
    const char* probed;   // ffprobe's codec names of the output
    std::shared_ptr<Logger>* logger;
};

// A received stream and what its assembler made of it.
struct Feed : FeedPlan {
    explicit Feed(const FeedPlan& plan) : FeedPlan(plan) {}

    BaseFrameAssembler* assembler = nullptr;
    RTCPInstance* rtcp = nullptr; // its sender reports go to the assembler
    std::unique_ptr<FrameCollector> collector;
    std::shared_ptr<CountingNotification> notification = std::make_shared<CountingNotification>();
    std::unique_ptr<LoggerSwap> log;
    float bitRate = 0;
};

// The assembler of the input's codec over its source, read by a collector:
// what a TS relay's client builds for one received stream.
void startReading(UsageEnvironment& env, Feed& feed, const StreamInput& input)
{
    EXPECT_EQ(feed.codec, input.codec);
    BaseFrameAssembler* assembler = nullptr;
    if (input.codec == "H264") {
        assembler = H264FrameAssembler::createNew("H264", 1, env, input.source);
    } else if (input.codec == "MPEG4-GENERIC") {
        auto* adts = ADTSFrameAssembler::createNew("AAC", 2, env, input.source);
        adts->setProperties(input.frequency, 2);
        assembler = adts;
    } else if (input.codec == "MPA") {
        assembler = MPAFrameAssembler::createNew("MPA", 3, env, input.source);
    } else if (input.codec == "AC3") {
        assembler = AC3FrameAssembler::createNew("AC3", 4, env, input.source);
    } else if (input.codec == "L16") {
        assembler = L16FrameAssembler::createNew("L16", 5, env, input.source);
    } else {
        assembler = MP2TFrameAssembler::createNew("MP2T", 6, env, input.source);
    }
    assembler->setRTPNotification(feed.notification, 0);
    if (input.rtcp != nullptr)
        input.rtcp->setSRHandler(BaseFrameAssembler::clientSRTask, assembler);
    feed.rtcp = input.rtcp;
    feed.assembler = assembler;
    feed.collector = std::make_unique<FrameCollector>(env, assembler, cardNowUs);
    feed.collector->start();
}

// Whether `out` is one unchanged run of `file`, starting at a frame of it.
bool runOf(const Bytes& out, const Bytes& file)
{
    if (out.size() < 64 || out.size() > file.size())
        return false;
    auto at = file.begin();
    while ((at = std::search(at, file.end(), out.begin(), out.begin() + 64)) != file.end()) {
        if (size_t(file.end() - at) >= out.size() && std::equal(out.begin(), out.end(), at))
            return true;
        ++at;
    }
    return false;
}

// The median of presentation time minus arrival, over the frames that
// arrived in [from, to) on the card's clock; INT64_MIN when none did.
int64_t medianOffset(const std::vector<FrameCollector::Frame>& frames, int64_t from, int64_t to)
{
    std::vector<int64_t> offsets;
    for (const auto& frame : frames)
        if (frame.arrivalUs >= from && frame.arrivalUs < to)
            offsets.push_back(usOf(frame.presentationTime) - frame.arrivalUs);
    if (offsets.size() < 10)
        return INT64_MIN;
    std::nth_element(offsets.begin(), offsets.begin() + offsets.size() / 2, offsets.end());
    return offsets[offsets.size() / 2];
}

std::string writeTemp(const Bytes& bytes)
{
    char name[] = "/tmp/assembler-out-XXXXXX";
    const int fd = mkstemp(name);
    FILE* out = fdopen(fd, "wb");
    fwrite(bytes.data(), 1, bytes.size(), out);
    fclose(out);
    return name;
}

TEST(RtspFeed, everyAssemblerStampsALiveStreamOnTheCardClock)
{
    ReceivingInterfaceAddr = htonl(INADDR_LOOPBACK);
    const std::vector<FeedPlan> plans = {
        {"long-h264.h264", 0, "hiProxy", 0, "H264", "VIDEO", nullptr, "h264", &H264FrameAssembler::logger},
        {"long-aac.aac", 0, "hiProxy", 1, "MPEG4-GENERIC", "AUDIO", "long-aac.aac", "aac", &ADTSFrameAssembler::logger},
        {"long-mp2.mp2", 0, "loProxy", 1, "MPA", "AUDIO", "long-mp2.mp2", "mp2", &MPAFrameAssembler::logger},
        {"long-ac3.ac3", 1, "hiProxy", 1, "AC3", "AUDIO", "long-ac3.ac3", "ac3", &AC3FrameAssembler::logger},
        {"long-ac3.spdif", 1, "loProxy", 1, "L16", "AUDIO", "long-ac3.ac3", "ac3", &L16FrameAssembler::logger},
        {"long-h264-aac.ts", -1, "long-h264-aac.ts", 0, "MP2T", nullptr, "long-h264-aac.ts", "aac h264",
         &MP2TFrameAssembler::logger},
    };
    std::vector<std::unique_ptr<Feed>> feeds;
    for (const FeedPlan& plan : plans) {
        feeds.push_back(std::make_unique<Feed>(plan));
        feeds.back()->log = std::make_unique<LoggerSwap>(
            *plan.logger, std::set<Logger::LogLevel>{Logger::INFO, Logger::WARN, Logger::ERROR});
    }
    // The ten-second fixtures, played once from each stream's PLAY on.
    const std::string tenSeconds = audiomedia::directory() + "/codec-10s";
    // Beside live555MediaServer, which takes port 554 of every address.
    rtsppeers::CodecServer codecs[] = {{tenSeconds, "aac", "mpa", true, "127.0.0.2", 8554},
                                       {tenSeconds, "ac3", "l16", true, "127.0.0.3", 8554}};
    rtsppeers::MediaServer mediaServer(audiomedia::directory() + "/feed-" + std::to_string(getpid()),
                                       {audiomedia::path("long-h264-aac.ts")});

    setFramerClock(&cardClock);
    // Each stand-in stream through the card's client, its loop on its own
    // thread; the transport stream through a plain client on another.
    std::vector<std::unique_ptr<ReceivedStream>> streams;
    LiveLoop tsLoop;
    LiveSession* tsClient = nullptr;
    for (auto& owned : feeds) {
        Feed* feed = owned.get();
        if (feed->server < 0) {
            tsClient = LiveSession::createNew(tsLoop.env(), mediaServer.url(feed->stream));
            tsClient->open([feed](LiveSession& session) {
                session.play([feed](LiveSession& playing) { startReading(playing.envir(), *feed, playing.input(0)); });
            });
            continue;
        }
        streams.push_back(std::make_unique<ReceivedStream>(feed->stream, static_cast<unsigned>(streams.size() + 1)));
        ReceivedStream& stream = *streams.back();
        ASSERT_TRUE(stream.connect(codecs[feed->server].streamUrl(feed->stream))) << feed->stream;
        ASSERT_EQ(2u, stream.wraps().size());
        startReading(stream.env(), *feed, stream.input(feed->track));
    }
    tsLoop.start();
    for (auto& stream : streams)
        ASSERT_TRUE(stream->play());

    // Partway through, the card's clock is set 10 s forward; the bit rates
    // are read just before the end.
    const int64_t started = cardNowUs();
    std::this_thread::sleep_for(std::chrono::microseconds(STEP_AT_US));
    clockOffset += CLOCK_STEP_US;
    std::this_thread::sleep_for(std::chrono::microseconds(RUN_US - STEP_AT_US));
    for (auto& stream : streams)
        stream->stopLoop();
    tsLoop.stop();
    const int64_t stepped = started + STEP_AT_US + CLOCK_STEP_US;
    std::vector<std::string> outputs; // each feed's output in a file, for ffprobe

    for (auto& owned : feeds) {
        Feed& feed = *owned;
        SCOPED_TRACE(std::string(feed.stream) + " " + feed.codec);
        ASSERT_NE(nullptr, feed.assembler) << "the session did not play";
        feed.bitRate = feed.assembler->m_inputBitRate;
        const auto& frames = feed.collector->frames;
        ASSERT_GT(frames.size(), 20u);
        EXPECT_FALSE(feed.collector->overRoom);

        if (feed.label != nullptr) {
            // Two units (access units for H.264) are read and dropped while
            // the clock waits; every one read is notified.
            EXPECT_GE(feed.notification->indexes.size(), frames.size() + 2);
            for (size_t i = 1; i < frames.size(); ++i)
                ASSERT_GE(usOf(frames[i].presentationTime), usOf(frames[i - 1].presentationTime)) << i;
            // On the card's clock: each frame is stamped about when it is
            // complete (a machine busy with other builds delays some).
            EXPECT_NEAR(0, medianOffset(frames, 0, started + STEP_AT_US), 100000);
            // The step is corrected at the next drift check: afterwards the
            // times are on the stepped clock again, within a few frames.
            const auto infos = feed.log->capture->messages(Logger::INFO);
            const std::string correction = std::string("] CLOCK DRIFT ") + feed.label + " -> CORRECTION, SRC TOO SLOW: ";
            EXPECT_TRUE(std::any_of(infos.begin(), infos.end(), [&](const std::string& m) {
                return m.find(correction) != std::string::npos;
            }));
            // Less than 3 frames behind, as the correction leaves it.
            const int64_t after = medianOffset(frames, stepped + 500000, INT64_MAX);
            EXPECT_GT(after, -200000);
            EXPECT_LT(after, 100000);
        }

        const Bytes out = feed.collector->allBytes();
        if (feed.original != nullptr) {
            EXPECT_TRUE(runOf(out, audiomedia::readFile(audiomedia::path(feed.original))))
                << "the output is one unchanged run of " << feed.original;
        }
        outputs.push_back(writeTemp(out));
        // The input rate over the last 6 s, against the fixture's (10 s long).
        const double fixtureRate = fs::file_size(audiomedia::path(feed.fixture)) * 8 / 10.0;
        if (feed.label != nullptr) {
            EXPECT_NEAR(fixtureRate, feed.bitRate, fixtureRate * 0.25) << "bit/s";
        }
    }

    // ffprobe reads the outputs side by side: "<codecs>|<packets of the first stream>" each.
    std::string script;
    for (const std::string& file : outputs)
        script += "(ffprobe -v error -count_packets -show_entries stream=codec_name,nb_read_packets -of csv=p=0 " +
                  file + " 2>/dev/null | grep . | sort -u | awk -F, '{c = c $1 \" \"; if (!n) n = $2} END {print c \"|\" n}'" +
                  " > " + file + ".probe) & ";
    audiomedia::run(script + "wait");
    for (size_t i = 0; i < outputs.size(); ++i) {
        SCOPED_TRACE(std::string(feeds[i]->stream) + " " + feeds[i]->codec);
        const std::string probe = audiomedia::run("cat " + outputs[i] + ".probe");
        EXPECT_EQ(std::string(feeds[i]->probed) + " ", probe.substr(0, probe.find('|')));
        if (std::string(feeds[i]->codec) == "H264") {
            EXPECT_EQ(feeds[i]->collector->frames.size(), std::stoul(probe.substr(probe.find('|') + 1)))
                << "one picture per access unit";
        }
        std::remove(outputs[i].c_str());
        std::remove((outputs[i] + ".probe").c_str());
    }

    for (auto& owned : feeds) {
        Feed& feed = *owned;
        if (feed.collector)
            feed.collector->stop();
        feed.collector.reset();
        if (feed.rtcp != nullptr)
            feed.rtcp->setSRHandler(nullptr, nullptr); // the session's RTCP outlives the assembler
        if (feed.assembler != nullptr) {
            feed.assembler->detachInputSource(); // the session owns its source
            Medium::close(feed.assembler);
        }
    }
    for (auto& stream : streams)
        EXPECT_TRUE(stream->teardown());
    if (tsClient != nullptr)
        tsClient->end();
    setFramerClock(nullptr);
}

} // namespace
