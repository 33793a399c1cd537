// Whole transport streams from the three multiplexors, fed with the
// elementary streams of ffmpeg-made fixtures at their own timestamps (on
// simulated time), judged by ffprobe, ffmpeg and tscheck.
#include "MuxHarness.h"

#include "EventError.h"
#include "Framers/TSMultiplexorSimple.h"
#include "Framers/TSMultiplexorTSTD.h"
#include "Framers/TSMultiplexorTSTDLowJitter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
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
// libx264's B-frames (b-pyramid), with AAC.
const Audio BFRAMES{"mux-h264-bframes-aac.ts", 4, "aac", "0xc0", "0x0f"};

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
    // A PCR at most 40 ms after the one before: inside a video PES, and
    // between two (a PCR-only packet where no video packet is due).
    EXPECT_LE(factNumber(facts, "pcr.interval_ms.max"), 40.0);
    // PAT and PMT at most 100 ms of stream time apart, at most two packets
    // (2 ms) early.
    EXPECT_GE(factNumber(facts, "psi.pat.interval_ms.min"), 97.9);
    EXPECT_LE(factNumber(facts, "psi.pat.interval_ms.max"), 100.0);
    EXPECT_GE(factNumber(facts, "psi.pmt.0x0010.interval_ms.min"), 97.9);
    EXPECT_LE(factNumber(facts, "psi.pmt.0x0010.interval_ms.max"), 100.0);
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

// The decoded pictures of a file's video, as ffmpeg's framemd5 gives them
// (hashes, in display order).
std::vector<std::string> pictureHashes(const std::string& path)
{
    std::string out;
    EXPECT_EQ(0, run("ffmpeg -nostdin -v error -i " + path + " -map 0:v -fps_mode passthrough -f framemd5 -", out));
    std::vector<std::string> hashes;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] != '#')
            hashes.push_back(line.substr(line.rfind(',') + 2));
    return hashes;
}

class MuxBFrames : public testing::TestWithParam<Mode> {};

TEST_P(MuxBFrames, reorderedVideoKeepsItsTimesAndPicturesWithThePcrEvery40Ms)
{
    const Output out = multiplex(GetParam(), BFRAMES);
    const auto source = readPesFrames(mediaDir() + "/" + BFRAMES.fixture).at(0xE0);
    const auto relayed = readPesFrames(out.path).at(0xE0);
    ASSERT_GT(relayed.size(), 150u);
    ASSERT_LE(relayed.size(), source.size());
    // Every PES keeps the source's PTS and DTS, relative to the first.
    size_t withDts = 0;
    for (size_t i = 0; i < relayed.size(); ++i) {
        SCOPED_TRACE("PES " + std::to_string(i));
        EXPECT_EQ(source[i].pts - source[0].pts, relayed[i].pts - relayed[0].pts);
        EXPECT_EQ(source[i].dts - source[0].pts, relayed[i].dts - relayed[0].pts);
        withDts += source[i].dts != source[i].pts;
    }
    EXPECT_GT(withDts, relayed.size() / 2);
    // The header says so where they differ (flags 0xC0, 10 bytes of times),
    // PTS only where not: the PES count of each is the source's.
    size_t flaggedDts = 0;
    for (size_t at = 0; at + 188 <= out.ts.size(); at += 188) {
        const uint8_t* p = &out.ts[at];
        if (p[2] != 0xE0 || !(p[1] & 0x40))
            continue;
        const uint8_t* pes = p + ((p[3] & 0x20) ? 5 + p[4] : 4);
        ASSERT_TRUE((pes[7] == 0xC0 && pes[8] == 0x0A) || (pes[7] == 0x80 && pes[8] == 0x05));
        flaggedDts += pes[7] == 0xC0;
    }
    EXPECT_EQ(withDts, flaggedDts);
    // The same pictures, in the same order (the capture's last pictures,
    // cut off from some of theirs references, aside).
    const auto sourcePictures = pictureHashes(mediaDir() + "/" + BFRAMES.fixture);
    const auto relayedPictures = pictureHashes(out.path);
    ASSERT_GT(relayedPictures.size(), 150u);
    EXPECT_TRUE(std::equal(relayedPictures.begin(), relayedPictures.end() - 4, sourcePictures.begin()));
    std::string decode;
    EXPECT_EQ(0, run("ffmpeg -nostdin -v warning -i " + out.path + " -f null -", decode));
    EXPECT_EQ("", decode) << out.path;
    // The timing rules, by the independent checker.
    std::string check;
    EXPECT_EQ(0, run("python3 " QRD_SOURCE_DIR "/tests/tools/tscheck.py " + out.path +
                         (GetParam() == Mode::SIMPLE ? "" : " --expect-cbr 1") +
                         " --expect-pcr-interval-max-ms 40 --expect-pat-interval-max-ms 101 --expect-no-cc-errors",
                     check))
        << check;
}

INSTANTIATE_TEST_SUITE_P(Modes, MuxBFrames, testing::Values(Mode::SIMPLE, Mode::TSTD, Mode::LOW_JITTER),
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

TEST(MuxSimple, pcrStartsVideoPesAtTheirTimeLessTheDelayAndPsiComesByCountAndByTime)
{
    const Output out = multiplex(Mode::SIMPLE, AAC);
    const std::vector<uint8_t>& ts = out.ts;
    unsigned videoPes = 0, pcrs = 0;
    unsigned previousPid = 0x1FFF;
    bool previousHadPcr = false;
    for (size_t at = 0, index = 0; at + 188 <= ts.size(); at += 188, ++index) {
        const uint8_t* p = &ts[at];
        const unsigned pid = ((p[1] & 0x1F) << 8) | p[2];
        const bool hasPcr = (p[3] & 0x20) && p[4] > 0 && (p[5] & 0x10);
        // A PAT every 100 packets; the PMT as packet 499, 999, ... or one
        // comes right after a PCR (or the PAT) when 100 ms would pass first.
        if (index % 100 == 0) {
            ASSERT_EQ(0u, pid) << "packet " << index;
        } else if (pid == 0 || pid == 0x10) {
            EXPECT_TRUE(previousHadPcr || previousPid == 0 || (pid == 0x10 && (index + 1) % 500 == 0))
                << "packet " << index;
        } else {
            ASSERT_TRUE(pid == 0xE0 || pid == 0xC0) << "packet " << index;
        }
        previousPid = pid;
        previousHadPcr = hasPcr;
        if (pid != 0xE0) {
            ASSERT_FALSE(hasPcr);
            continue;
        }
        const bool starts = (p[1] & 0x40) != 0;
        ASSERT_EQ(starts, hasPcr) << "packet " << index; // 25 pictures/s: no PCR-only packet needed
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
    const auto facts = tsFacts(out.path);
    EXPECT_LE(factNumber(facts, "pcr.interval_ms.max"), 40.0);
    EXPECT_LE(factNumber(facts, "psi.pat.interval_ms.max"), 101.0);
    EXPECT_LE(factNumber(facts, "psi.pmt.0x0010.interval_ms.max"), 101.0);
}

} // namespace
