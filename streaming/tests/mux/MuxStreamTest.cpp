// Whole transport streams from the three multiplexors, fed with the
// elementary streams of ffmpeg-made fixtures at their own timestamps (on
// simulated time), judged by ffprobe, ffmpeg and tscheck.
#include "MuxHarness.h"

#include "EventError.h"
#include "Framers/TSMultiplexorSimple.h"
#include "Framers/TSMultiplexorTSTD.h"
#include "Framers/TSMultiplexorTSTDLowJitter.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using namespace Veltora;
using namespace muxtest;

namespace {

enum class Mode { SIMPLE, TSTD, LOW_JITTER };

const char* modeName(Mode mode)
{
    return mode == Mode::SIMPLE ? "simple" : mode == Mode::TSTD ? "tstd" : "lowjitter";
}

struct Audio {
    const char* fixture;
    int mpegVersion; // as the relay's chain builder registers it
    const char* codec;
    const char* pid;
    const char* type;
};
const Audio AAC{"mux-h264-aac.ts", 4, "aac", "0xc0", "0x0f"};
const Audio MP2{"mux-h264-mp2.ts", 1, "mp2", "0xc0", "0x03"};
const Audio AC3{"mux-h264-ac3.ts", MPEG_VERSION_AC3, "ac3", "0xfd", "0x81"};

constexpr int TARGET_RATE = 1500000; // 1,499,488 bit/s: 997 packets a second

struct Output {
    std::vector<uint8_t> ts;
    std::vector<std::string> errors;
    std::string path;
};

// Runs a fixture through a multiplexor of `mode`, as a TS relay builds it:
// target rate and error listener first, then video (MPEG_VERSION 5) and audio.
Output multiplex(Mode mode, const Audio& audio, bool withVideo = true)
{
    auto frames = readPesFrames(mediaDir() + "/" + audio.fixture);
    const std::vector<EsFrame>& video = frames.at(0xE0);
    const std::vector<EsFrame>& sound = frames.count(0xC0) ? frames.at(0xC0) : frames.at(0xBD);
    SimulatedEnv sim;
    const uint64_t origin = sim.scheduler.nowMicros() + 100000;
    auto listener = std::make_shared<ErrorCatcher>();

    TSMultiplexor* mux;
    if (mode == Mode::SIMPLE)
        mux = TSMultiplexorSimple::createNew("stream", 11, *sim.env, true);
    else if (mode == Mode::TSTD)
        mux = TSMultiplexorTSTD::createNew("stream", 11, *sim.env, true);
    else
        mux = TSMultiplexorTSTDLowJitter::createNew("stream", 11, *sim.env, true);
    if (auto* lowJitter = dynamic_cast<TSMultiplexorTSTDLowJitter*>(mux))
        lowJitter->setClock([&sim] { return sim.scheduler.nowMicros(); });
    if (mode != Mode::SIMPLE)
        mux->setTargetBitRate(TARGET_RATE);
    mux->setEventListener(listener);
    if (withVideo)
        mux->addNewVideoSource(
            FrameSource::createNew(*sim.env, sim.scheduler, fixtureFrames(video, video.front().pts, origin, 20000)),
            5);
    mux->addNewAudioSource(
        FrameSource::createNew(*sim.env, sim.scheduler, fixtureFrames(sound, video.front().pts, origin, 20000)),
        audio.mpegVersion);

    Output output;
    {
        TsReader reader(*mux, sim.scheduler, mode == Mode::TSTD ? TSMultiplexorTSTD::muxRateForTarget(TARGET_RATE) : 0);
        reader.start();
        sim.scheduler.runUntil(origin + 20000000);
        EXPECT_TRUE(reader.closed) << "the stream ends with its inputs";
        output.ts = std::move(reader.bytes);
    }
    Medium::close(mux);
    output.errors = listener->errors;

    // End the capture where the last PES of the PCR stream starts: every PES
    // before it is whole, as a receiver that stops there sees it.
    const uint8_t pcrPid = withVideo ? 0xE0 : 0xC0;
    size_t cut = output.ts.size();
    for (size_t at = 0; at + 188 <= output.ts.size(); at += 188)
        if (output.ts[at + 2] == pcrPid && (output.ts[at + 1] & 0x40))
            cut = at;
    output.ts.resize(cut);
    output.path = writeScratch(std::string(modeName(mode)) + "-" + audio.codec + ".ts", output.ts);
    return output;
}

struct Case {
    Mode mode;
    Audio audio;
};

class MuxStream : public testing::TestWithParam<Case> {};

TEST_P(MuxStream, peersReadTheProgramPlanAndDecodeWithoutAWarning)
{
    const Case c = GetParam();
    const Output out = multiplex(c.mode, c.audio);
    ASSERT_GT(out.ts.size(), 188u * 1000);
    EXPECT_TRUE(out.errors.empty()) << out.errors.front();

    std::string probe;
    ASSERT_EQ(0, run("ffprobe -v error -show_entries program=pmt_pid,pcr_pid:stream=id,codec_name -of flat " +
                         out.path,
                     probe))
        << probe;
    EXPECT_NE(std::string::npos, probe.find("programs.program.0.pmt_pid=16")) << probe;
    EXPECT_NE(std::string::npos, probe.find("programs.program.0.pcr_pid=224")) << probe;
    EXPECT_NE(std::string::npos, probe.find("id=\"0xe0\"")) << probe;
    EXPECT_NE(std::string::npos, probe.find("codec_name=\"h264\"")) << probe;
    EXPECT_NE(std::string::npos, probe.find(std::string("id=\"") + c.audio.pid + "\"")) << probe;
    EXPECT_NE(std::string::npos, probe.find(std::string("codec_name=\"") + c.audio.codec + "\"")) << probe;

    std::string decode;
    EXPECT_EQ(0, run("ffmpeg -nostdin -v warning -i " + out.path + " -f null -", decode));
    EXPECT_EQ("", decode) << "ffmpeg's word on " << out.path;

    // The independent checker: stream types on their PIDs, PSI CRCs, no
    // continuity error.
    std::string check;
    EXPECT_EQ(0, run("python3 " QRD_SOURCE_DIR "/tests/tools/tscheck.py " + out.path +
                         " --expect-pmt-pid 0x10 --expect-stream 0x1b:0xe0 --expect-stream " + c.audio.type + ":" +
                         c.audio.pid + " --expect-no-cc-errors",
                     check))
        << check;
    const auto facts = tsFacts(out.path);
    EXPECT_EQ(0, factNumber(facts, "psi.pat.crc_errors"));
    EXPECT_EQ(0, factNumber(facts, "psi.pmt.0x0010.crc_errors"));
    EXPECT_EQ(224, factNumber(facts, "pcr.pid"));
}

INSTANTIATE_TEST_SUITE_P(ModesAndCodecs, MuxStream,
                         testing::Values(Case{Mode::SIMPLE, AAC}, Case{Mode::SIMPLE, MP2}, Case{Mode::SIMPLE, AC3},
                                         Case{Mode::TSTD, AAC}, Case{Mode::TSTD, MP2}, Case{Mode::TSTD, AC3},
                                         Case{Mode::LOW_JITTER, AAC}, Case{Mode::LOW_JITTER, AC3}),
                         [](const testing::TestParamInfo<Case>& info) {
                             return std::string(modeName(info.param.mode)) + "_" + info.param.audio.codec;
                         });

class MuxConstantRate : public testing::TestWithParam<Mode> {};

TEST_P(MuxConstantRate, pcrsFollowTheBytesAndPsiNullsAndDelaysKeepTheirRules)
{
    const Output out = multiplex(GetParam(), AAC);
    const auto facts = tsFacts(out.path);
    // One timeline, every PCR within a tick of the bytes at the mux rate.
    std::string check;
    EXPECT_EQ(0, run("python3 " QRD_SOURCE_DIR "/tests/tools/tscheck.py " + out.path + " --expect-cbr 1", check))
        << check;
    EXPECT_EQ(1, factNumber(facts, "pcr.segments"));
    EXPECT_NEAR(TSMultiplexorTSTD::muxRateForTarget(TARGET_RATE), factNumber(facts, "pcr.rate_bps"), 1.0);
    // A PCR at least every 39.4 ms inside a video PES; between two PES the
    // gap may pass 40 ms, never the 100 ms limit.
    EXPECT_LE(factNumber(facts, "pcr.interval_ms.max"), 100.0);
    // PAT and PMT every 100 ms of stream time (the first packet after).
    EXPECT_GE(factNumber(facts, "psi.pat.interval_ms.min"), 100.0);
    EXPECT_LE(factNumber(facts, "psi.pat.interval_ms.max"), 101.0);
    EXPECT_GE(factNumber(facts, "psi.pmt.0x0010.interval_ms.min"), 100.0);
    EXPECT_LE(factNumber(facts, "psi.pmt.0x0010.interval_ms.max"), 101.0);
    // Null packets fill what the streams leave: 1.5 Mbit/s for about 0.95.
    EXPECT_GT(factNumber(facts, "packets.null_share"), 0.2);
    // Video leaves at most 1 s before its PTS, audio 100 ms; neither late.
    EXPECT_GE(factNumber(facts, "pes.0x00e0.pts_minus_pcr_ms.min"), 0.0);
    EXPECT_LE(factNumber(facts, "pes.0x00e0.pts_minus_pcr_ms.max"), 1000.0);
    EXPECT_GE(factNumber(facts, "pes.0x00c0.pts_minus_pcr_ms.min"), 0.0);
    EXPECT_LE(factNumber(facts, "pes.0x00c0.pts_minus_pcr_ms.max"), 100.0);
}

INSTANTIATE_TEST_SUITE_P(TstdModes, MuxConstantRate, testing::Values(Mode::TSTD, Mode::LOW_JITTER),
                         [](const testing::TestParamInfo<Mode>& info) { return modeName(info.param); });

TEST(MuxAudioOnly, theAudioCarriesThePcrInEveryMode)
{
    for (Mode mode : {Mode::SIMPLE, Mode::TSTD, Mode::LOW_JITTER}) {
        const Output out = multiplex(mode, AAC, false);
        ASSERT_GT(out.ts.size(), 188u * 300) << modeName(mode);
        std::string probe;
        ASSERT_EQ(0, run("ffprobe -v error -show_entries program=pcr_pid:stream=id,codec_name -of flat " + out.path,
                         probe));
        EXPECT_NE(std::string::npos, probe.find("programs.program.0.pcr_pid=192")) << modeName(mode) << probe;
        EXPECT_NE(std::string::npos, probe.find("codec_name=\"aac\"")) << modeName(mode) << probe;
        std::string decode;
        EXPECT_EQ(0, run("ffmpeg -nostdin -v warning -i " + out.path + " -f null -", decode));
        EXPECT_EQ("", decode) << modeName(mode) << ": " << out.path;
    }
}

uint64_t ptsAt(const uint8_t* p)
{
    return (static_cast<uint64_t>((p[0] >> 1) & 7) << 30) | (p[1] << 22) | ((p[2] >> 1) << 15) | (p[3] << 7) |
           (p[4] >> 1);
}

TEST(MuxSimple, pcrOnlyStartsVideoPesAtPtsLessDelayAndPsiKeepsPacketCounts)
{
    const Output out = multiplex(Mode::SIMPLE, AAC);
    const std::vector<uint8_t>& ts = out.ts;
    unsigned videoPes = 0, pcrs = 0;
    for (size_t at = 0, index = 0; at + 188 <= ts.size(); at += 188, ++index) {
        const uint8_t* p = &ts[at];
        const unsigned pid = ((p[1] & 0x1F) << 8) | p[2];
        if (index % 100 == 0)
            ASSERT_EQ(0u, pid) << "packet " << index;
        else if ((index + 1) % 500 == 0)
            ASSERT_EQ(0x10u, pid) << "packet " << index;
        else
            ASSERT_TRUE(pid == 0xE0 || pid == 0xC0) << "packet " << index;
        const bool hasPcr = (p[3] & 0x20) && p[4] > 0 && (p[5] & 0x10);
        if (pid != 0xE0) {
            ASSERT_FALSE(hasPcr);
            continue;
        }
        const bool starts = (p[1] & 0x40) != 0;
        ASSERT_EQ(starts, hasPcr) << "packet " << index;
        if (!starts)
            continue;
        ++videoPes;
        ++pcrs;
        const uint64_t pcrBase = (static_cast<uint64_t>(p[6]) << 25) | (p[7] << 17) | (p[8] << 9) | (p[9] << 1) |
                                 (p[10] >> 7);
        const uint8_t* pes = p + 5 + p[4];
        const uint64_t pts = ptsAt(pes + 9);
        ASSERT_EQ((pts + (1ULL << 33) - 38250) % (1ULL << 33), pcrBase) << "packet " << index;
    }
    EXPECT_GT(videoPes, 150u);
    EXPECT_EQ(videoPes, pcrs);
}

} // namespace
