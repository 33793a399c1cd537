// The T-STD multiplexors over time, on simulated time: a day of the
// low-jitter path, resynchronisation after late video, the peak simulator,
// and an audio queue that overflows behind a stopped video input.
#include "MuxHarness.h"

#include "CapturingLogger.h"
#include "EventError.h"
#include "Framers/TSMultiplexorTSTD.h"
#include "Framers/TSMultiplexorTSTDLowJitter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace Veltora;
using namespace muxtest;

namespace {

constexpr uint64_t PCR_MODULUS = (1ULL << 33) * 300; // 27 MHz values wrap here
constexpr int TARGET_RATE = 1500000;

// Puts a capturing logger in place of the multiplexors' own for one test.
class LoggerSwap {
public:
    explicit LoggerSwap(std::set<Logger::LogLevel> levels)
        : m_saved(TSMultiplexor::logger), m_capture(std::make_shared<CapturingLogger>(std::move(levels)))
    {
        TSMultiplexor::logger = m_capture;
    }
    ~LoggerSwap() { TSMultiplexor::logger = m_saved; }
    CapturingLogger& operator*() { return *m_capture; }
    CapturingLogger* operator->() { return m_capture.get(); }

private:
    std::shared_ptr<Logger> m_saved;
    std::shared_ptr<CapturingLogger> m_capture;
};

// A PCR read from a packet, if it carries one.
bool pcrOf(const uint8_t* p, uint64_t& pcr, bool& discontinuity)
{
    if (!(p[3] & 0x20) || p[4] == 0)
        return false;
    discontinuity = (p[5] & 0x80) != 0;
    if (!(p[5] & 0x10))
        return false;
    const uint64_t base = (static_cast<uint64_t>(p[6]) << 25) | (p[7] << 17) | (p[8] << 9) | (p[9] << 1) | (p[10] >> 7);
    pcr = base * 300 + (((p[10] & 1) << 8) | p[11]);
    return true;
}

TEST(MuxLongRun, lowJitterRunsADayWithoutAPcrStep)
{
    // The card clock starts 30 minutes before the 33-bit PTS wrap, so PTS
    // and PCR both wrap within the day.
    const uint64_t wrapSeconds = (1ULL << 33) / 90000; // 95443 s
    SimulatedEnv sim((wrapSeconds - 1800) * 1000000ULL);
    const uint64_t day = 86400ULL * 1000000ULL;
    // 40 packets a second: under one a batch, so batches must be skipped to
    // hold the rate.
    const int rate = 60160;
    auto* mux = TSMultiplexorTSTDLowJitter::createNew("day", 21, *sim.env, true);
    MediumPtr<TSMultiplexorTSTDLowJitter> closer(mux);
    mux->setClock([&sim] { return sim.scheduler.nowMicros(); });
    mux->setTargetBitRate(rate);
    // Two 100-byte pictures a second for the whole day.
    const uint64_t start = sim.scheduler.nowMicros();
    mux->addNewVideoSource(
        FrameSource::createNew(*sim.env, sim.scheduler, steadyFrames(day / 500000 + 40, 100, start, 500000)), 5);

    uint64_t offset = 0, pcrs = 0, firstPcr = 0, firstOffset = 0, previous = 0, wraps = 0;
    uint64_t worstTicks = 0, discontinuities = 0;
    TsReader reader(*mux, sim.scheduler, 0);
    reader.onPacket = [&](const uint8_t* p) {
        ASSERT_EQ(0x47, p[0]);
        uint64_t pcr;
        bool discontinuity = false;
        const bool hasPcr = pcrOf(p, pcr, discontinuity);
        if (discontinuity)
            ++discontinuities;
        if (hasPcr) {
            if (pcrs == 0) {
                firstPcr = pcr;
                firstOffset = offset;
            } else {
                if (pcr < previous)
                    ++wraps;
                // Unwrapped, counted from the first PCR, against the bytes
                // at the rate: exact to the tick.
                const uint64_t elapsed = pcr + wraps * PCR_MODULUS - firstPcr;
                const unsigned __int128 scale = 8ULL * 27000000ULL;
                const uint64_t expected =
                    static_cast<uint64_t>(offset * scale / rate) - static_cast<uint64_t>(firstOffset * scale / rate);
                const uint64_t miss = elapsed > expected ? elapsed - expected : expected - elapsed;
                worstTicks = std::max(worstTicks, miss);
            }
            previous = pcr;
            ++pcrs;
        }
        offset += 188;
    };
    reader.start();
    sim.scheduler.runUntil(start + day);

    EXPECT_EQ(0u, worstTicks) << "largest PCR miss in 27 MHz ticks";
    EXPECT_EQ(1u, wraps);
    EXPECT_EQ(1u, discontinuities) << "only the stream's first adaptation field";
    EXPECT_GT(pcrs, 170000u);
    // The pacing held the rate over the day: 40 packets a second.
    EXPECT_NEAR(3456000.0, static_cast<double>(reader.packets), 3456000 * 0.0002);
}

struct ResyncCase {
    bool lowJitter;
    size_t lateBeforeResync;
};

class MuxResync : public testing::TestWithParam<ResyncCase> {};

TEST_P(MuxResync, lateVideoRestartsTheClockAndFlagsTheDiscontinuity)
{
    const ResyncCase c = GetParam();
    LoggerSwap log({Logger::DEBUG, Logger::INFO, Logger::WARN, Logger::ERROR});
    auto frames = readPesFrames(mediaDir() + "/mux-h264-aac.ts");
    const auto& video = frames.at(0xE0);
    const auto& audio = frames.at(0xC0);
    SimulatedEnv sim;
    const uint64_t origin = sim.scheduler.nowMicros() + 100000;
    // 2.4 s in, the source's clock steps back by 3 s (frames keep arriving
    // in real time): the video turns late against the stream's clock.
    auto stepBack = [origin](FrameGenerator inner) {
        return [origin, inner](uint64_t index, TimedFrame& frame) {
            if (!inner(index, frame))
                return false;
            const uint64_t presentation = frame.presentation.tv_sec * 1000000ULL + frame.presentation.tv_usec;
            const uint64_t decode = frame.decode.tv_sec * 1000000ULL + frame.decode.tv_usec;
            if (presentation >= origin + 2400000) {
                frame.presentation = microsToTimeval(presentation - 3000000);
                frame.decode = microsToTimeval(decode - 3000000);
            }
            return true;
        };
    };
    TSMultiplexor* mux;
    TSMultiplexorTSTDLowJitter* lowJitter = nullptr;
    if (c.lowJitter) {
        mux = lowJitter = TSMultiplexorTSTDLowJitter::createNew("late", 5, *sim.env, true);
        lowJitter->setClock([&sim] { return sim.scheduler.nowMicros(); });
    } else {
        mux = TSMultiplexorTSTD::createNew("late", 5, *sim.env, true);
    }
    MediumPtr<TSMultiplexor> closer(mux);
    mux->setTargetBitRate(TARGET_RATE);
    mux->addNewVideoSource(FrameSource::createNew(*sim.env, sim.scheduler,
                                                  stepBack(fixtureFrames(video, video.front().pts, origin, 20000))),
                           5);
    mux->addNewAudioSource(FrameSource::createNew(*sim.env, sim.scheduler,
                                                  stepBack(fixtureFrames(audio, video.front().pts, origin, 20000))),
                           4);
    TsReader reader(*mux, sim.scheduler, c.lowJitter ? 0 : TSMultiplexorTSTD::muxRateForTarget(TARGET_RATE));
    reader.start();
    sim.scheduler.runUntil(origin + 20000000);

    // The 21st (T-STD) or 22nd (low jitter) late picture in a row resyncs,
    // once; the first five are warnings.
    const auto entries = log->entries();
    size_t late = 0, lateWarnings = 0, resyncs = 0, lateAtResync = 0;
    for (const auto& entry : entries) {
        if (entry.second.find(" LATE!") != std::string::npos) {
            ++late;
            lateWarnings += entry.first == Logger::WARN;
        }
        if (entry.second == "SESSION[late] is late while multiplexing TS packets, forcing resync") {
            ++resyncs;
            lateAtResync = late;
        }
    }
    EXPECT_EQ(1u, resyncs);
    EXPECT_EQ(c.lateBeforeResync, lateAtResync);
    EXPECT_EQ(5u, lateWarnings);
    // The relay's fixed rate holds after the resync too.
    EXPECT_EQ(TSMultiplexorTSTD::muxRateForTarget(TARGET_RATE),
              c.lowJitter ? lowJitter->muxRate() : static_cast<TSMultiplexorTSTD*>(mux)->muxRate());

    // The receiver's view: the PCR steps back once, announced by the
    // discontinuity indicator, so no PCR discontinuity error.
    const std::string path = writeScratch(std::string("resync-") + (c.lowJitter ? "lowjitter" : "tstd") + ".ts",
                                          reader.bytes);
    const auto facts = tsFacts(path);
    EXPECT_EQ(2, factNumber(facts, "pcr.segments"));
    EXPECT_EQ(0, factNumber(facts, "pcr.discontinuity_errors"));
    EXPECT_EQ("discontinuity_indicator", facts.at("pcr.breaks.0.reason")) << path;
    EXPECT_EQ(0, factNumber(facts, "continuity.errors"));
}

INSTANTIATE_TEST_SUITE_P(Modes, MuxResync, testing::Values(ResyncCase{false, 21}, ResyncCase{true, 22}),
                         [](const testing::TestParamInfo<ResyncCase>& info) {
                             return info.param.lowJitter ? "lowjitter" : "tstd";
                         });

// 80 s of the fixture, looped, through the T-STD multiplexor; its stream.
std::vector<uint8_t> tstdStream(unsigned loops)
{
    auto frames = readPesFrames(mediaDir() + "/mux-h264-aac.ts");
    const auto& video = frames.at(0xE0);
    const auto& audio = frames.at(0xC0);
    SimulatedEnv sim;
    const uint64_t origin = sim.scheduler.nowMicros() + 100000;
    auto* mux = TSMultiplexorTSTD::createNew("peak", 2, *sim.env, true);
    MediumPtr<TSMultiplexorTSTD> closer(mux);
    mux->setTargetBitRate(TARGET_RATE);
    mux->addNewVideoSource(
        FrameSource::createNew(*sim.env, sim.scheduler, fixtureFrames(video, video.front().pts, origin, 20000, loops)),
        5);
    mux->addNewAudioSource(
        FrameSource::createNew(*sim.env, sim.scheduler, fixtureFrames(audio, video.front().pts, origin, 20000, loops)),
        4);
    TsReader reader(*mux, sim.scheduler, TSMultiplexorTSTD::muxRateForTarget(TARGET_RATE));
    reader.start();
    sim.scheduler.runUntil(origin + loops * 8000000ULL + 5000000);
    return std::move(reader.bytes);
}

TEST(MuxPeakSimulator, debugLoggingNeverChangesTheStream)
{
    const std::vector<uint8_t> plain = tstdStream(10);
    std::vector<uint8_t> simulated;
    {
        LoggerSwap log({Logger::INFO, Logger::WARN, Logger::ERROR});
        Logger4CXX::setLogLevel("Veltora.Framers.PeakSimulator", Logger::DEBUG);
        simulated = tstdStream(10);
        Logger4CXX::setLogLevel("Veltora.Framers.PeakSimulator", Logger::INFO);
        // It ran: up 1 % after 70 s of stream, back 3 s later.
        EXPECT_TRUE(log->has(Logger::INFO, "SESSION[peak] -> INIT rate = 1499488"));
        EXPECT_TRUE(log->has(Logger::INFO, "SESSION[peak] INCREASED BIT RATE TO: 1514482"));
        EXPECT_TRUE(log->has(Logger::INFO, "SESSION[peak] BACK TO BIT RATE TO: 1499488"));
    }
    ASSERT_GT(plain.size(), 188u * 70000); // 80 s at 1.5 Mbit/s
    EXPECT_TRUE(plain == simulated) << "the peak simulator changed the stream";
}

TEST(MuxAudioOverflow, queueBehindAStoppedVideoReportsOnce)
{
    auto frames = readPesFrames(mediaDir() + "/mux-h264-aac.ts");
    const auto& video = frames.at(0xE0);
    const auto& audio = frames.at(0xC0);
    SimulatedEnv sim;
    const uint64_t origin = sim.scheduler.nowMicros() + 100000;
    auto* mux = TSMultiplexorTSTD::createNew("stall", 8, *sim.env, true);
    MediumPtr<TSMultiplexorTSTD> closer(mux);
    auto listener = std::make_shared<ErrorCatcher>();
    mux->setTargetBitRate(TARGET_RATE);
    mux->setEventListener(listener);
    // Video stops after its third picture (the source goes quiet, open).
    auto fixture = fixtureFrames(video, video.front().pts, origin, 20000);
    mux->addNewVideoSource(FrameSource::createNew(*sim.env, sim.scheduler,
                                                  [fixture](uint64_t index, TimedFrame& frame) {
                                                      if (!fixture(index, frame))
                                                          return false;
                                                      if (index >= 3)
                                                          frame.arrivalMicros += 3600000000ULL;
                                                      return true;
                                                  }),
                           5);
    mux->addNewAudioSource(
        FrameSource::createNew(*sim.env, sim.scheduler, fixtureFrames(audio, video.front().pts, origin, 20000)), 4);
    TsReader reader(*mux, sim.scheduler, TSMultiplexorTSTD::muxRateForTarget(TARGET_RATE));
    reader.start();
    sim.scheduler.runUntil(origin + 20000000);
    ASSERT_EQ(1u, listener->errors.size());
    EXPECT_EQ("SESSION[stall] audio memory buffer overflow, size = 301, forcing restart", listener->errors[0]);
    EXPECT_TRUE(mux->errorReported());
}

} // namespace
