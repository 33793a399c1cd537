// Every assembler over the live555 RTP source of a real RTSP session:
// live555MediaServer plays ten-second fixtures (H.264, AAC, MPEG audio,
// AC-3, L16 carrying AC-3, a transport stream) and one live555 client
// receives them all at once, each subsession read by its assembler. The
// card's clock is the wall clock, set 10 s forward halfway through, as a
// clock stepped by its time service would be. Judged by the fixtures
// themselves (the output is one unchanged run of the file) and by ffprobe.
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

// One served file.
struct FeedPlan {
    const char* fixture;  // in the fixture directory
    const char* served;   // the name the server infers the type from
    const char* codec;    // the subsession's codec
    const char* label;    // the stream's name in the drift messages; null: no time base
    const char* original; // the file whose bytes the output must be a run of; null: none
    const char* probed;   // ffprobe's codec names of the output
    std::shared_ptr<Logger>* logger;
};

// A served file and what its assembler made of it.
struct Feed : FeedPlan {
    explicit Feed(const FeedPlan& plan) : FeedPlan(plan) {}

    BaseFrameAssembler* assembler = nullptr;
    std::unique_ptr<FrameCollector> collector;
    std::shared_ptr<CountingNotification> notification = std::make_shared<CountingNotification>();
    std::unique_ptr<LoggerSwap> log;
    float bitRate = 0;
};

// The assembler of `subsession`'s codec over its read source, read by a
// collector: what a TS relay's client builds for one received stream.
void startReading(UsageEnvironment& env, Feed& feed, MediaSubsession& subsession)
{
    FramedSource* input = subsession.readSource();
    const std::string codec = subsession.codecName();
    EXPECT_EQ(feed.codec, codec);
    BaseFrameAssembler* assembler = nullptr;
    if (codec == "H264") {
        assembler = H264FrameAssembler::createNew("H264", 1, env, input);
    } else if (codec == "MPEG4-GENERIC") {
        auto* adts = ADTSFrameAssembler::createNew("AAC", 2, env, input);
        adts->setProperties(subsession.rtpTimestampFrequency() != 0 ? subsession.rtpTimestampFrequency() : 90000, 2);
        assembler = adts;
    } else if (codec == "MPA") {
        assembler = MPAFrameAssembler::createNew("MPA", 3, env, input);
    } else if (codec == "AC3") {
        assembler = AC3FrameAssembler::createNew("AC3", 4, env, input);
    } else if (codec == "L16") {
        assembler = L16FrameAssembler::createNew("L16", 5, env, input);
    } else {
        assembler = MP2TFrameAssembler::createNew("MP2T", 6, env, input);
    }
    assembler->setRTPNotification(feed.notification, 0);
    if (subsession.rtcpInstance() != nullptr)
        subsession.rtcpInstance()->setSRHandler(BaseFrameAssembler::clientSRTask, assembler);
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
        {"long-h264.h264", "video.264", "H264", "VIDEO", nullptr, "h264", &H264FrameAssembler::logger},
        {"long-aac.aac", "audio.aac", "MPEG4-GENERIC", "AUDIO", "long-aac.aac", "aac", &ADTSFrameAssembler::logger},
        {"long-mp2.mp2", "audio.mp3", "MPA", "AUDIO", "long-mp2.mp2", "mp2", &MPAFrameAssembler::logger},
        {"long-ac3.ac3", "audio.ac3", "AC3", "AUDIO", "long-ac3.ac3", "ac3", &AC3FrameAssembler::logger},
        {"long-ac3-in-l16.wav", "l16.wav", "L16", "AUDIO", "long-ac3.ac3", "ac3", &L16FrameAssembler::logger},
        {"long-h264-aac.ts", "stream.ts", "MP2T", nullptr, "long-h264-aac.ts", "aac h264", &MP2TFrameAssembler::logger},
    };
    std::vector<std::unique_ptr<Feed>> feeds;
    for (const FeedPlan& plan : plans) {
        feeds.push_back(std::make_unique<Feed>(plan));
        feeds.back()->log = std::make_unique<LoggerSwap>(
            *plan.logger, std::set<Logger::LogLevel>{Logger::INFO, Logger::WARN, Logger::ERROR});
    }
    std::vector<std::pair<std::string, std::string>> files;
    for (const FeedPlan& plan : plans)
        files.emplace_back(plan.fixture, plan.served);
    MediaServer server(files);
    ASSERT_TRUE(server.listening());

    setFramerClock(&cardClock);
    TaskScheduler* scheduler = BasicTaskScheduler::createNew(10000);
    UsageEnvironment* env = BasicUsageEnvironment::createNew(*scheduler);
    std::vector<LiveSession*> clients;
    for (auto& owned : feeds) {
        Feed* feed = owned.get();
        clients.push_back(LiveSession::createNew(*env, MediaServer::url(feed->served)));
        clients.back()->open([env, feed](LiveSession& session) {
            session.play([env, feed](LiveSession& playing) { startReading(*env, *feed, *playing.subsessions[0]); });
        });
    }

    // Halfway through, the card's clock is set 10 s forward; the bit rate
    // is read just before the end.
    std::atomic_char done{0};
    auto step = [](void*) { clockOffset += CLOCK_STEP_US; };
    auto end = [](void* flag) { *static_cast<std::atomic_char*>(flag) = 1; };
    const int64_t started = cardNowUs();
    scheduler->scheduleDelayedTask(STEP_AT_US, step, nullptr);
    scheduler->scheduleDelayedTask(RUN_US, end, &done);
    env->taskScheduler().doEventLoop(&done);
    const int64_t stepped = started + STEP_AT_US + CLOCK_STEP_US;
    std::vector<std::string> outputs; // each feed's output in a file, for ffprobe

    for (auto& owned : feeds) {
        Feed& feed = *owned;
        SCOPED_TRACE(feed.served);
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
        SCOPED_TRACE(feeds[i]->served);
        const std::string probe = audiomedia::run("cat " + outputs[i] + ".probe");
        EXPECT_EQ(std::string(feeds[i]->probed) + " ", probe.substr(0, probe.find('|')));
        if (std::string(feeds[i]->codec) == "H264") {
            EXPECT_EQ(feeds[i]->collector->frames.size(), std::stoul(probe.substr(probe.find('|') + 1)))
                << "one picture per access unit";
        }
        std::remove(outputs[i].c_str());
        std::remove((outputs[i] + ".probe").c_str());
    }

    for (size_t i = 0; i < feeds.size(); ++i) {
        Feed& feed = *feeds[i];
        if (feed.collector)
            feed.collector->stop();
        feed.collector.reset();
        if (feed.assembler != nullptr) {
            feed.assembler->detachInputSource(); // the session owns its source
            Medium::close(feed.assembler);
        }
        clients[i]->end();
    }
    setFramerClock(nullptr);
    env->reclaim();
    delete scheduler;
}

} // namespace
