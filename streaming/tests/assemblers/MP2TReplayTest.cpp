// The MP2T assembler on simulated time: a transport stream received as RTP
// payloads is buffered for 5 s and replayed unchanged, in whole packets
// that fit the reader's room; its delay bounds, a stalling or bursting
// source, a stream too fast for the store, and payloads out of sync.
#include "../audio/AudioMedia.h"
#include "AssemblerFixture.h"
#include "Framers/MP2TFrameAssembler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

using namespace Veltora;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int64_t SOURCE_ORIGIN = 7000LL * 1000000;
constexpr size_t PAYLOAD = 1316; // 7 packets, as live555's servers send them

class MP2TReplay : public SimulatedLive555 {
protected:
    LoggerSwap log{MP2TFrameAssembler::logger};
    Bytes file = audiomedia::readFile(audiomedia::path("long-h264-aac.ts"));

    // Payloads of the file at `bytesPerSecond`, each with its own source
    // time; `shape` may change a payload's arrival delay or content.
    MP2TFrameAssembler* replay(double bytesPerSecond, unsigned room,
                               std::function<void(size_t index, Unit&)> shape = nullptr, bool stall = true)
    {
        auto offset = std::make_shared<size_t>(0);
        auto index = std::make_shared<size_t>(0);
        const Bytes* data = &file;
        auto* source = ScriptedSource::createNew(
            *env,
            [=](Unit& u) {
                if (*offset >= data->size())
                    return false;
                const size_t size = std::min(PAYLOAD, data->size() - *offset);
                u = unit(Bytes(data->begin() + *offset, data->begin() + *offset + size),
                         SOURCE_ORIGIN + int64_t(*offset / bytesPerSecond * 1e6), int64_t(size / bytesPerSecond * 1e6));
                if (shape)
                    shape((*index)++, u);
                *offset += size;
                return true;
            },
            stall);
        auto* assembler = MP2TFrameAssembler::createNew("relay", 9, *env, source);
        assembler->setRTPNotification(notification, 0);
        FrameCollector& reader = collect(assembler);
        reader.roomForNext = [room] { return room; };
        reader.start();
        return assembler;
    }

    // Where the output's bytes sit in the file: they must be one run of it.
    size_t placeInFile(const Bytes& out) const
    {
        const auto found = std::search(file.begin(), file.end(), out.begin(), out.begin() + 188);
        return found == file.end() ? SIZE_MAX : size_t(found - file.begin());
    }

    bool logged(Logger::LogLevel level, const std::string& start)
    {
        const auto messages = log.capture->messages(level);
        return std::any_of(messages.begin(), messages.end(),
                           [&](const std::string& m) { return m.rfind("SESSION[relay] MP2T, " + start, 0) == 0; });
    }

    // The codecs ffprobe finds in `bytes`, sorted, one per stream.
    static std::string probe(const Bytes& bytes)
    {
        char name[] = "/tmp/mp2t-replay-XXXXXX";
        const int fd = mkstemp(name);
        FILE* out = fdopen(fd, "wb");
        fwrite(bytes.data(), 1, bytes.size(), out);
        fclose(out);
        const std::string codecs = audiomedia::run(
            std::string("ffprobe -v error -show_entries stream=index,codec_name -of csv=p=0 ") + name + " 2>/dev/null | grep . | sort -u");
        std::remove(name);
        return codecs;
    }
};

TEST_F(MP2TReplay, replaysTheReceivedPacketsUnchangedAfterFiveSecondsOfBuffering)
{
    const double rate = 64051.6; // bytes/s: the file's 10 s
    for (unsigned room : {65536u, 1000u}) {
        SCOPED_TRACE(room);
        replay(rate, room);
        scheduler.runFor(20000000);
        const auto& frames = collector->frames;
        ASSERT_GT(frames.size(), 100u);
        EXPECT_FALSE(collector->overRoom);
        // Buffering: nothing before the newest group is 5 s after the first.
        EXPECT_GE(frames[0].arrivalUs - (scheduler.now() - 20000000), 5000000);
        for (const auto& frame : frames) {
            ASSERT_EQ(0u, frame.bytes.size() % 188);
            ASSERT_EQ(0x47, frame.bytes[0]);
            ASSERT_LE(frame.bytes.size(), std::min<size_t>(room, PAYLOAD));
        }
        const Bytes out = collector->allBytes();
        const size_t start = placeInFile(out);
        ASSERT_NE(SIZE_MAX, start);
        ASSERT_LE(start + out.size(), file.size());
        EXPECT_TRUE(std::equal(out.begin(), out.end(), file.begin() + start)) << "one unchanged run of the input";
        EXPECT_GT(out.size(), file.size() * 8 / 10) << "all but the start and the last quarter second";
        // Replayed with the source's spacing: a block 2 s after the first goes
        // out about 2 s after the first block.
        const auto firstTime = us(frames[0].presentationTime);
        const auto later = std::find_if(frames.begin(), frames.end(),
                                        [&](const auto& f) { return us(f.presentationTime) >= firstTime + 2000000; });
        ASSERT_NE(frames.end(), later);
        EXPECT_NEAR(2000000, later->arrivalUs - frames[0].arrivalUs, 40000);
        EXPECT_EQ("0,h264\n1,aac\n", probe(out));
        closeChain();
    }
}

TEST_F(MP2TReplay, keepsTheBufferedSpanBetweenItsBounds)
{
    const double rate = 64051.6;
    struct Case {
        const char* name;
        std::function<void(size_t, Unit&)> shape;
        std::vector<std::string> expected; // INFO messages that must appear
    };
    const std::vector<Case> cases = {
        // Payloads stop for 6 s: the span runs out, buffering starts over.
        {"a stalling source",
         [](size_t i, Unit& u) {
             if (i == 400)
                 u.delayUs += 6000000;
         },
         {"DELAY TOO LOW = ", "RESET BUFFER NOW!"}},
        // The first 8 s of payloads arrive within 0.4 s: the span grows
        // above 6 s and the oldest blocks go.
        {"a bursting source",
         [](size_t i, Unit& u) {
             if (i < 390)
                 u.delayUs = 1000;
         },
         {"DELAY TOO HIGH = ", "FLUSHING BUFFER AT TIME : ", "DELAY CORRECTED TO = "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        replay(rate, 65536, c.shape);
        scheduler.runFor(25000000);
        for (const std::string& message : c.expected)
            EXPECT_TRUE(logged(Logger::INFO, message)) << message;
        if (std::string(c.name) == "a bursting source") {
            const auto messages = log.capture->messages(Logger::INFO);
            const auto corrected = std::find_if(messages.begin(), messages.end(), [](const std::string& m) {
                return m.find("DELAY CORRECTED TO = ") != std::string::npos;
            });
            ASSERT_NE(messages.end(), corrected);
            EXPECT_LE(std::stoll(corrected->substr(corrected->rfind(' ') + 1)), 5000);
        }
        const Bytes out = collector->allBytes();
        for (const auto& frame : collector->frames)
            ASSERT_EQ(0u, frame.bytes.size() % 188);
        EXPECT_GT(out.size(), 100000u) << "the replay goes on";
        closeChain();
        log.renew();
    }
}

TEST_F(MP2TReplay, relaysEveryPacketFromTheFirstAtRealWorldRates)
{
    // 4.3 Mbit/s (an SD/720p TS) fills most of the 3 MiB store in 5 s; 20
    // Mbit/s fills it in about a second. Either way nothing is dropped:
    // the replay starts early enough for the store to keep a lap's room.
    Bytes big;
    while (big.size() < 30u * 1000 * 1000)
        big.insert(big.end(), file.begin(), file.end());
    file = big;
    for (double rate : {537500.0, 2.5e6}) {
        SCOPED_TRACE(rate);
        replay(rate, 65536);
        scheduler.runFor(12000000);
        const Bytes out = collector->allBytes();
        ASSERT_FALSE(out.empty());
        const size_t start = placeInFile(out);
        ASSERT_LE(start, 3 * PAYLOAD) << "from the first payloads, once the clock started";
        ASSERT_LE(start + out.size(), file.size());
        EXPECT_TRUE(std::equal(out.begin(), out.end(), file.begin() + start)) << "one run of the input, no gap";
        EXPECT_GT(out.size(), size_t(rate * 6)) << "the replay goes on";
        EXPECT_TRUE(log.capture->messages(Logger::ERROR).empty()) << log.capture->messages(Logger::ERROR)[0];
        closeChain();
        EXPECT_TRUE(log.capture->messages(Logger::ERROR).empty()) << log.capture->messages(Logger::ERROR)[0];
        log.renew();
    }
}

TEST_F(MP2TReplay, keepsOnlyWholeSyncAlignedPacketsAndReportsWhatItDropped)
{
    const double rate = 64051.6;
    Bytes expectedLoss;
    replay(rate, 65536, [](size_t i, Unit& u) {
        if (i % 50 == 10)
            u.bytes.insert(u.bytes.begin(), {0x47, 1, 2, 3, 4}); // junk before the packets
        else if (i % 50 == 20)
            u.bytes.resize(u.bytes.size() - 100); // the last packet cut
        else if (i % 50 == 30)
            u.bytes.erase(u.bytes.begin() + 188, u.bytes.begin() + 376); // a packet lost: continuity breaks
    });
    scheduler.runFor(20000000);
    const Bytes out = collector->allBytes();
    ASSERT_GT(out.size(), 300000u);
    for (size_t offset = 0; offset < out.size(); offset += 188)
        ASSERT_EQ(0x47, out[offset]) << offset;
    const auto warnings = log.capture->messages(Logger::WARN);
    ASSERT_FALSE(warnings.empty());
    EXPECT_EQ(0u, warnings[0].find("SESSION[relay] MP2T, INPUT FAULTS: ")) << warnings[0];
    EXPECT_NE(std::string::npos, warnings[0].find(" CONTINUITY ERRORS"));
    EXPECT_LE(warnings.size(), 5u) << "at most one report every 5 s";
    EXPECT_EQ("0,h264\n1,aac\n", probe(out));
}

} // namespace
