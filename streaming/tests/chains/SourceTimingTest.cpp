// A TS relay's chain (the H.264 and ADTS frame assemblers, the multiplexor
// of each mux mode, and behind a T-STD one the delay framer) on simulated
// time, fed as live555's RTP sources feed it: one NAL unit or AAC frame a
// read, presentation times from the RTP timestamps (libx264's B-frames and
// AAC of an ffmpeg-made fixture, looped). The video's timestamps go bad for
// a while (they stand still, or crawl by a tick a packet, for 20 s; one
// picture 30 s ahead; a second of random ones; every other picture about a
// second ahead for 10 s) and good again; the audio is well timed throughout. What a viewer gets is read off the wire: the longest
// stretch without a PES of a stream that comes in time (its PTS not behind
// the last PCR), during the fault and after it; tscheck judges the stream.
// A healthy sender whose clock runs fast or slow is followed by the relay's
// drift check with no fault said against it.
#include "ChainWire.h"

#include "RelayTimeBase.h"
#include "ScriptedRtpH264.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace Veltora;
using namespace muxtest;
using namespace chainwire;

namespace {

constexpr int MUX_RATE = 1500000;
constexpr int64_t LATENCY_US = 20000;
constexpr int64_t SECOND = 1000000;


// What the video's RTP timestamps do during the fault: stand still, crawl
// by a tick a packet (20 s), jump 30 s ahead for one picture, take random
// values (1 s), or put every other picture 0.98 s and 1.02 s ahead in turn
// (10 s): steps of about a second forward and back, on both sides of what
// is taken for a jump.
enum class Fault { NONE, STANDING_STILL, CRAWLING, ONE_PICTURE_AHEAD, RANDOM, ALTERNATING };
// After a fault that stood still or crawled: back on the sender's clock (a
// step forward over the time lost), or on from where they stood, at the
// right pace.
enum class Resume { ON_ITS_CLOCK, FROM_WHERE_IT_STOOD };

struct Script {
    Script(MuxMode m, Fault f, Resume r) : mode(m), fault(f), resume(r)
    {
        if (f == Fault::ONE_PICTURE_AHEAD)
            badToUs = badFromUs + 40000;
        else if (f == Fault::RANDOM)
            badToUs = badFromUs + SECOND;
        else if (f == Fault::ALTERNATING)
            badToUs = badFromUs + 10 * SECOND;
    }
    MuxMode mode;
    Fault fault;
    Resume resume;
    int64_t badFromUs = 10 * SECOND; // since the first packet
    int64_t badToUs = 30 * SECOND;
    int64_t endUs = 45 * SECOND;
    int64_t videoLateUs = 0; // the pictures come this long after the audio of their time
    int64_t stallAtUs = 0;   // the process stalls this long after the first packet ...
    int64_t stallUs = 0;     // ... for this long (0: never)
    double clockRate = 1.0;  // the sender's clock against the card's (1.01: 1 % fast)
    bool hiLatency = false;  // the relay's drift corrections one frame at a time
};

struct Played {
    std::vector<WirePacket> wire;
    size_t audioFramesSent = 0; // by the source, up to 3 s before the end
    std::vector<std::string> errors;
    std::vector<std::string> warnings; // of the chain's classes, WARN and above
};

// The source's media: libx264's B-frames and AAC of an ffmpeg-made fixture,
// played in a loop of the video's length, and each frame's source time
// (PTS from the first picture's, 90 kHz) by its bytes: a picture's by its
// slice, an audio frame's by all of it.
struct Fixture {
    Fixture()
    {
        auto frames = readPesFrames(mediaDir() + "/mux-h264-bframes-aac.ts");
        video = std::move(frames.at(0xE0));
        audio = std::move(frames.at(0xC0));
        firstPts = video.front().pts;
        loopTicks = int64_t(video.size()) * 3600; // 25 pictures a second
        for (const EsFrame& f : video)
            know(slice(f.data), f.pts);
        for (const EsFrame& f : audio)
            know(f.data, f.pts);
    }
    static std::vector<uint8_t> slice(const std::vector<uint8_t>& au)
    {
        for (const auto& nal : nalUnits(au))
            if ((nal[0] & 0x1F) == 1 || (nal[0] & 0x1F) == 5)
                return nal;
        return {};
    }
    // The source time of a PES sent from a frame of this fixture.
    bool sourceTime(const std::vector<uint8_t>& payload, int64_t& time) const
    {
        const auto found = times.find(payload.size() > 4 && payload[0] == 0 && payload[1] == 0 ? slice(payload)
                                                                                                 : payload);
        if (found == times.end() || !found->second.second)
            return false;
        time = found->second.first;
        return true;
    }

    std::vector<EsFrame> video, audio;
    uint64_t firstPts;
    int64_t loopTicks;

private:
    void know(const std::vector<uint8_t>& bytes, uint64_t pts)
    {
        const int64_t time = int64_t(pts) - int64_t(firstPts);
        auto [at, added] = times.emplace(bytes, std::make_pair(time, true));
        if (!added && at->second.first != time)
            at->second.second = false; // two frames alike: neither is known by its bytes
    }
    std::map<std::vector<uint8_t>, std::pair<int64_t, bool>> times; // bytes -> (time, known)
};

const Fixture& fixture()
{
    static const Fixture media;
    return media;
}

// Where the picture stands against its sound (ticks) in what was sent from
// fromUs to toUs.
int64_t videoAgainstAudio(const std::vector<WirePacket>& wire, int64_t fromUs, int64_t toUs)
{
    const Fixture& media = fixture();
    return chainwire::videoAgainstAudio(sentPes(wire, 0xE0), sentPes(wire, 0xC0), fromUs, toUs, media.loopTicks,
                                        [&media](const std::vector<uint8_t>& payload, int64_t& time) {
                                            return media.sourceTime(payload, time);
                                        });
}

// Plays the fixture (looped) through the chain of `script.mode` with the
// video's timestamps as the script says.
Played play(const Script& script)
{
    const std::vector<EsFrame>& video = fixture().video;
    const std::vector<EsFrame>& audio = fixture().audio;
    const uint64_t firstPts = fixture().firstPts;
    const int64_t loopTicks = fixture().loopTicks;

    SimulatedEnv sim;
    ChainLogs logs;
    const int64_t t0 = sim.scheduler.now() + 100000; // the first packet's arrival
    auto us = [](int64_t ticks) { return ticks >= 0 ? (ticks * 100 + 8) / 9 : -((-ticks * 100) / 9); };
    // live555's presentation times in the arrival domain: the first
    // packet's arrival plus the RTP time since it.
    auto presentation = [&](int64_t ticks) { return SimulatedScheduler::toTimeval(t0 + us(ticks)); };
    // The sender sends by its own clock: a time on it, as the card's clock
    // tells it.
    auto onCardClock = [rate = script.clockRate](int64_t sourceUs) { return std::llround(sourceUs / rate); };

    // Video: one NAL unit a read.
    struct VideoState {
        size_t picture = 0, nal = 0;
        std::vector<std::vector<uint8_t>> nals;
        uint32_t wire = 0;    // the RTP timestamp
        int64_t rtp = 0;      // live555's: the signed steps of the timestamp, summed
        uint32_t offset = 0;  // the stood-still or crawled time lost, when resuming from where it stood
        bool faulted = false; // the last packet was in the fault
        bool started = false;
        std::mt19937 random{20261216};
    };
    auto state = std::make_shared<VideoState>();
    auto rtp = std::make_shared<ScriptedRtpPacket>();
    const uint32_t rtpBase = 0xFFF00000u; // wraps within the run
    auto* videoSource = ScriptedSource::createNew(*sim.env, [=, &sim](Unit& u) {
        VideoState& s = *state;
        while (s.nal >= s.nals.size()) {
            if (s.nal > 0)
                ++s.picture;
            s.nal = 0;
            s.nals = nalUnits(video[s.picture % video.size()].data);
        }
        const EsFrame& f = video[s.picture % video.size()];
        const int64_t loop = int64_t(s.picture / video.size()) * loopTicks;
        const int64_t dts = int64_t(f.dts) - int64_t(firstPts) + loop;
        const int64_t pts = int64_t(f.pts) - int64_t(firstPts) + loop;
        const int64_t arrival = t0 + onCardClock(us(dts)) + LATENCY_US + script.videoLateUs;
        if (arrival - t0 > script.endUs)
            return false;
        const bool faulted = script.fault != Fault::NONE && arrival - t0 >= script.badFromUs &&
                             arrival - t0 < script.badToUs;
        uint32_t wire = rtpBase + uint32_t(pts) + s.offset;
        if (faulted) {
            switch (script.fault) {
            case Fault::STANDING_STILL: wire = s.wire; break;
            case Fault::CRAWLING: wire = s.wire + 1; break;
            case Fault::ONE_PICTURE_AHEAD: wire += 30 * 90000; break;
            case Fault::RANDOM: wire = uint32_t(s.random()); break;
            case Fault::ALTERNATING:
                if (s.picture % 2 == 1)
                    wire += s.picture % 4 == 1 ? 88200 : 91800;
                break;
            case Fault::NONE: break;
            }
        } else if (s.faulted && script.resume == Resume::FROM_WHERE_IT_STOOD &&
                   (script.fault == Fault::STANDING_STILL || script.fault == Fault::CRAWLING)) {
            s.offset = s.wire - (rtpBase + uint32_t(pts));
            wire = s.wire + 3600;
            s.offset += 3600;
        }
        s.rtp += s.started ? int64_t(int32_t(wire - s.wire)) : 0;
        s.wire = wire;
        s.started = true;
        s.faulted = faulted;
        u.bytes = s.nals[s.nal++];
        u.presentationTime = presentation(s.rtp);
        u.delayUs = std::max<int64_t>(0, arrival - sim.scheduler.now());
        rtp->timestamp = wire;
        ++rtp->sequence;
        rtp->marker = s.nal == s.nals.size();
        return true;
    });

    // Audio: one ADTS frame a read, well timed.
    auto audioIndex = std::make_shared<size_t>(0), audioSent = std::make_shared<size_t>(0);
    const int64_t audioLoopTicks = loopTicks;
    auto* audioSource = ScriptedSource::createNew(*sim.env, [=, &sim](Unit& u) {
        for (;;) {
            const size_t i = (*audioIndex)++;
            const EsFrame& f = audio[i % audio.size()];
            const int64_t loop = int64_t(i / audio.size()) * audioLoopTicks;
            const int64_t pts = int64_t(f.pts) - int64_t(firstPts) + loop;
            const int64_t inLoop = int64_t(f.pts) - int64_t(firstPts);
            if (inLoop < 0 || inLoop >= audioLoopTicks)
                continue; // a loop lasts as long as its video
            const int64_t arrival = t0 + onCardClock(us(pts)) + LATENCY_US;
            if (arrival - t0 > script.endUs)
                return false;
            u.bytes = f.data;
            u.presentationTime = presentation(pts);
            u.delayUs = std::max<int64_t>(0, arrival - sim.scheduler.now());
            if (arrival - t0 <= script.endUs - 3 * SECOND - script.stallUs)
                ++*audioSent; // on the wire before the end, whatever the mode's delay (and a stall's)
            return true;
        }
    });

    auto* videoAssembler = new ScriptedRtpH264("timing", 7, *sim.env, videoSource, rtp);
    auto* audioAssembler = ADTSFrameAssembler::createNew("timing", 7, *sim.env, audioSource);
    audioAssembler->setProperties(48000, 1); // the fixture's mono AAC
    const auto timeBase = std::make_shared<RelayTimeBase>();
    videoAssembler->setRelayTimeBase(timeBase);
    audioAssembler->setRelayTimeBase(timeBase);
    videoAssembler->m_hiLatency = audioAssembler->m_hiLatency = script.hiLatency;

    Played run;
    {
        MuxChain chain(sim, script.mode, videoAssembler, audioAssembler, t0, MUX_RATE);
        if (script.stallUs > 0) {
            sim.scheduler.runUntil(uint64_t(t0 + script.stallAtUs));
            sim.scheduler.stall(script.stallUs);
        }
        sim.scheduler.runUntil(uint64_t(t0 + script.endUs + SECOND));
        run.wire = std::move(chain.wire);
        run.errors = chain.errors();
    }
    Medium::close(videoAssembler);
    Medium::close(audioAssembler);
    run.warnings = logs.warnings();
    run.audioFramesSent = *audioSent;
    return run;
}

struct Case {
    MuxMode mode;
    Fault fault;
    Resume resume;
};

const char* faultName(Fault fault)
{
    switch (fault) {
    case Fault::STANDING_STILL: return "standingStill";
    case Fault::CRAWLING: return "crawling";
    case Fault::ONE_PICTURE_AHEAD: return "onePicture30sAhead";
    case Fault::RANDOM: return "randomForASecond";
    case Fault::ALTERNATING: return "everyOtherPictureASecondAhead";
    case Fault::NONE: break;
    }
    return "wellTimed";
}

std::string caseName(const testing::TestParamInfo<Case>& info)
{
    const Case& c = info.param;
    std::string name = std::string(modeName(c.mode)) + "_" + faultName(c.fault);
    if (c.fault == Fault::CRAWLING || c.fault == Fault::STANDING_STILL)
        name += c.resume == Resume::ON_ITS_CLOCK ? "_thenOnItsClock" : "_thenFromWhereItStood";
    return name;
}

class VideoTimestampFault : public testing::TestWithParam<Case> {};

bool logged(const Played& run, const std::string& text)
{
    return std::any_of(run.warnings.begin(), run.warnings.end(),
                       [&](const std::string& w) { return w.find(text) != std::string::npos; });
}

std::string wireFile(const Played& run, const std::string& name) { return chainwire::wireFile(run.wire, name); }

// The audio keeps coming in time whatever the video's timestamps do, and
// both streams are back at once when they come good: the video's time base
// restarts on the card's clock (said at WARN), the audio's never does, and
// the relay is never restarted (no error event).
TEST_P(VideoTimestampFault, theAudioKeepsItsPaceAndBothStreamsAreBackAtOnce)
{
    const Case c = GetParam();
    const Script script{c.mode, c.fault, c.resume};
    const Played run = play(script);
    ASSERT_FALSE(run.wire.empty());
    const int64_t audioDuring = longestDark(run.wire, 0xC0, script.badFromUs - SECOND, script.badToUs);
    const int64_t audioAfter = longestDark(run.wire, 0xC0, script.badToUs, script.endUs);
    const int64_t videoAfter = longestDark(run.wire, 0xE0, script.badToUs, script.endUs);
    std::printf("%-9s %-18s %-24s longest dark: audio %5.2f s during the fault, %5.2f s after it; video %5.2f s "
                "after it\n",
                modeName(c.mode), faultName(c.fault),
                c.fault == Fault::CRAWLING || c.fault == Fault::STANDING_STILL
                    ? (c.resume == Resume::ON_ITS_CLOCK ? "then on its clock" : "then from where it stood")
                    : "",
                audioDuring / 1e6, audioAfter / 1e6, videoAfter / 1e6);
    // The simple mode sends the audio by the video's PCR: it waits for the
    // video's time base to restart, a second behind the clock.
    EXPECT_LE(audioDuring, 2 * SECOND) << "the audio stopped behind the video's timestamps";
    EXPECT_LE(audioAfter, SECOND);
    EXPECT_LE(videoAfter, SECOND) << "the video was not back when its timestamps came good";
    EXPECT_TRUE(run.errors.empty()) << run.errors.front();
    EXPECT_TRUE(logged(run, "SESSION[timing] VIDEO, SOURCE TIME "));
    EXPECT_FALSE(logged(run, "SESSION[timing] AUDIO, SOURCE TIME "));

    const auto facts = tsFacts(wireFile(run, std::string(modeName(c.mode)) + "-" + faultName(c.fault) + ".ts"));
    EXPECT_EQ(0, factNumber(facts, "continuity.errors"));
    EXPECT_EQ(0, factNumber(facts, "pcr.discontinuity_errors")) << "a PCR step without the indicator";
    EXPECT_GE(factNumber(facts, "pes.0x00c0.with_pts"), 0.98 * double(run.audioFramesSent)) << "audio lost";
}

std::vector<Case> cases()
{
    std::vector<Case> all;
    for (MuxMode mode : {MuxMode::SIMPLE, MuxMode::TSTD, MuxMode::LOW_JITTER})
        for (Fault fault :
             {Fault::CRAWLING, Fault::STANDING_STILL, Fault::ONE_PICTURE_AHEAD, Fault::RANDOM, Fault::ALTERNATING})
            for (Resume resume : {Resume::ON_ITS_CLOCK, Resume::FROM_WHERE_IT_STOOD})
                if (resume == Resume::ON_ITS_CLOCK || fault == Fault::CRAWLING || fault == Fault::STANDING_STILL)
                    all.push_back({mode, fault, resume});
    return all;
}

INSTANTIATE_TEST_SUITE_P(Modes, VideoTimestampFault, testing::ValuesIn(cases()), caseName);

class LipSyncAfterFault : public testing::TestWithParam<Case> {};

// Once the video's timestamps are good again (back on the sender's clock),
// the relay's video and audio are back in the source's own lip sync within
// two seconds, where they stay: the video's lead on the PCR less the
// audio's is what it was before the fault, to a few milliseconds. The
// audio never stops for the video's fault.
TEST_P(LipSyncAfterFault, videoAndAudioAreBackInTheSourcesLipSync)
{
    const Case c = GetParam();
    const Script script{c.mode, c.fault, c.resume};
    const Played run = play(script);
    ASSERT_FALSE(run.wire.empty());
    const int64_t before = videoAgainstAudio(run.wire, script.badFromUs - 5 * SECOND, script.badFromUs);
    const int64_t backAtUs = script.badToUs + 2 * SECOND;
    const int64_t soon = videoAgainstAudio(run.wire, backAtUs, backAtUs + 3 * SECOND);
    const int64_t atTheEnd = videoAgainstAudio(run.wire, script.endUs - 5 * SECOND, script.endUs);
    const int64_t audioDark = longestDark(run.wire, 0xC0, script.badFromUs - SECOND, script.endUs);
    std::printf("%-9s %-30s video against audio: %+7.3f s after the fault (2-5 s), %+7.3f s at the end; "
                "longest audio gap %5.2f s\n",
                modeName(c.mode), faultName(c.fault), (soon - before) / 90000.0, (atTheEnd - before) / 90000.0,
                audioDark / 1e6);
    EXPECT_NEAR(before, soon, 900) << "ticks: the video stands that far off its sound after the fault";
    EXPECT_NEAR(before, atTheEnd, 900) << "ticks: the video stands that far off its sound at the end";
    // The simple mode sends the audio by the video's PCR: it waits while
    // video that stands still or crawls falls a second behind.
    const bool waitsForVideo = c.mode == MuxMode::SIMPLE && (c.fault == Fault::CRAWLING || c.fault == Fault::STANDING_STILL);
    EXPECT_LE(audioDark, waitsForVideo ? 2 * SECOND : SECOND / 2) << "the audio stopped for the video's fault";
    EXPECT_TRUE(run.errors.empty()) << run.errors.front();
}

// Not random timestamps: without a sender report, live555's presentation
// times after them lie whole wraps of the 32-bit timestamp from where they
// were (the signed steps between random values do not sum back), and no
// source lip sync is left to come back to.
std::vector<Case> lipSyncCases()
{
    std::vector<Case> all;
    for (MuxMode mode : {MuxMode::SIMPLE, MuxMode::TSTD, MuxMode::LOW_JITTER})
        for (Fault fault : {Fault::ALTERNATING, Fault::ONE_PICTURE_AHEAD, Fault::CRAWLING, Fault::STANDING_STILL})
            all.push_back({mode, fault, Resume::ON_ITS_CLOCK});
    return all;
}

INSTANTIATE_TEST_SUITE_P(Modes, LipSyncAfterFault, testing::ValuesIn(lipSyncCases()), caseName);

class WellTimed : public testing::TestWithParam<MuxMode> {};

// A well-timed stream leaves with the source's own spacing, to the tick,
// and no time base restarts.
TEST_P(WellTimed, keepsTheSourcesTimingToTheTick)
{
    const Script script{GetParam(), Fault::NONE, Resume::ON_ITS_CLOCK};
    const Played run = play(script);
    EXPECT_FALSE(logged(run, "RESTARTING THE TIME BASE"));
    EXPECT_TRUE(run.errors.empty());
    const auto facts = tsFacts(wireFile(run, std::string(modeName(GetParam())) + "-wellTimed.ts"));
    EXPECT_EQ(0, factNumber(facts, "continuity.errors"));
    EXPECT_EQ(0, factNumber(facts, "pcr.discontinuity_errors"));
    for (uint8_t pid : {uint8_t(0xE0), uint8_t(0xC0)}) {
        SCOPED_TRACE(pid == 0xE0 ? "video" : "audio");
        // The fixture's PTS in order, looped; the time base drops the
        // first two while its clock waits.
        const std::vector<EsFrame>& source = pid == 0xE0 ? fixture().video : fixture().audio;
        const int64_t first = int64_t(fixture().firstPts);
        const int64_t loop = fixture().loopTicks;
        std::vector<int64_t> expected;
        for (size_t i = 0; expected.size() < 2000; ++i) {
            const int64_t pts = int64_t(source[i % source.size()].pts) - first;
            if (pts >= 0 && pts < loop)
                expected.push_back(pts + int64_t(i / source.size()) * loop);
        }
        std::vector<int64_t> sent;
        uint64_t pts;
        for (const WirePacket& w : run.wire)
            if (pidOf(w.bytes.data()) == pid && pesPts(w.bytes.data(), pts))
                sent.push_back(int64_t(pts));
        ASSERT_GT(sent.size(), 500u);
        for (size_t i = 1; i < sent.size() && i + 2 < expected.size(); ++i)
            ASSERT_EQ(expected[i + 2] - expected[2], sent[i] - sent[0]) << "PES " << i;
    }
}

// Pictures that come 1.2 s after the audio of their time, as from an
// encoder whose video takes that much longer than its sound: the relay's
// time base starts with the audio, the video is late for good, and that is
// no fault of its timestamps. Neither is it after they stood still for a
// while: the video is back on its time once they are.
TEST_P(WellTimed, videoThatComesLaterThanItsAudioKeepsItsPlace)
{
    for (Fault fault : {Fault::NONE, Fault::STANDING_STILL}) {
        SCOPED_TRACE(faultName(fault));
        Script script{GetParam(), fault, Resume::ON_ITS_CLOCK};
        script.videoLateUs = 1200000;
        const Played run = play(script);
        ASSERT_FALSE(run.wire.empty());
        if (fault == Fault::NONE) {
            EXPECT_FALSE(logged(run, "RESTARTING THE TIME BASE"));
        }
        EXPECT_FALSE(logged(run, "SESSION[timing] AUDIO, SOURCE TIME "));
        EXPECT_TRUE(run.errors.empty());
        // Each PES's PTS against the PCR it leaves beside: the video's lead
        // at the end is what it was before the fault, as is the audio's.
        for (unsigned pid : {0xE0u, 0xC0u}) {
            SCOPED_TRACE(pid == 0xE0 ? "video" : "audio");
            const int64_t before = leastLead(run.wire, pid, script.badFromUs - 5 * SECOND, script.badFromUs);
            const int64_t after = leastLead(run.wire, pid, script.endUs - 5 * SECOND, script.endUs);
            EXPECT_NEAR(before, after, 9000) << "ticks of lead on the PCR";
        }
    }
}

// The card's own process stalls for 3 s (the machine kept it from
// running) while a well-timed source goes on sending: what came meanwhile
// is read in a burst once it runs again, its source times each a frame
// after the one before. The source fell behind nothing: no time base
// restarts, the multiplexor keeps its clock (one PCR timeline, no resync),
// the delay framer drops nothing, and no PES is lost.
TEST_P(WellTimed, aStallOfTheCardsOwnRestartsNothing)
{
    Script script{GetParam(), Fault::NONE, Resume::ON_ITS_CLOCK};
    script.stallAtUs = 10 * SECOND;
    script.stallUs = 3 * SECOND; // what the ring behind a T-STD multiplexor (5 s) takes beside its own level
    const Played run = play(script);
    ASSERT_FALSE(run.wire.empty());
    for (const std::string& warning : run.warnings)
        EXPECT_EQ(std::string::npos, warning.find("RESTARTING THE TIME BASE")) << warning;
    EXPECT_FALSE(logged(run, "forcing resync"));
    EXPECT_TRUE(run.errors.empty()) << run.errors.front();
    const auto facts = tsFacts(wireFile(run, std::string(modeName(GetParam())) + "-stalled.ts"));
    EXPECT_EQ(1, factNumber(facts, "pcr.segments")) << "the PCR restarted";
    EXPECT_EQ(0, factNumber(facts, "continuity.errors"));
    EXPECT_EQ(0, factNumber(facts, "pcr.discontinuity_errors"));
    EXPECT_GE(factNumber(facts, "pes.0x00c0.with_pts"), 0.98 * double(run.audioFramesSent)) << "audio lost";
}

INSTANTIATE_TEST_SUITE_P(Modes, WellTimed, testing::Values(MuxMode::SIMPLE, MuxMode::TSTD, MuxMode::LOW_JITTER),
                         [](const testing::TestParamInfo<MuxMode>& info) { return std::string(modeName(info.param)); });

} // namespace


namespace {

// How far the times a stream leaves with part from the card's clock within
// [fromUs, toUs): of each PES's PTS less the wire time it left at (us), the
// largest less the least. A relay that follows its sender's clock keeps it
// within its drift corrections.
int64_t apartFromTheClock(const std::vector<WirePacket>& wire, unsigned pid, int64_t fromUs, int64_t toUs)
{
    bool first = true;
    uint64_t firstPts = 0;
    int64_t most = INT64_MIN, least = INT64_MAX;
    uint64_t pts;
    for (const WirePacket& w : wire) {
        if (w.atUs < fromUs || w.atUs >= toUs || pidOf(w.bytes.data()) != pid || !pesPts(w.bytes.data(), pts))
            continue;
        if (first)
            firstPts = pts;
        first = false;
        const int64_t apart = signed33(pts - firstPts) * 100 / 9 - w.atUs;
        most = std::max(most, apart);
        least = std::min(least, apart);
    }
    return first ? INT64_MAX : most - least;
}

struct ClockCase {
    const char* name;
    double rate; // the sender's clock against the card's
    bool hiLatency;
    MuxMode mode;
};

class SenderClock : public testing::TestWithParam<ClockCase> {};

// A healthy sender whose clock runs fast or slow against the card's, by a
// percent or by 50 ppm (as real encoders do), for two and a half minutes;
// the relay's drift corrections go at once, or one frame a check (high
// latency, the card's own setting). The relay follows the sender's clock
// with its drift check, and that is all: no time base restarts, no jump
// nor input fault is said (no warning at all), the relay's times keep to
// the card's clock, and the stream leaves whole and continuous.
TEST_P(SenderClock, isFollowedWithoutAFaultOfTheSource)
{
    const ClockCase c = GetParam();
    Script script{c.mode, Fault::NONE, Resume::ON_ITS_CLOCK};
    script.clockRate = c.rate;
    script.hiLatency = c.hiLatency;
    script.endUs = 150 * SECOND;
    const Played run = play(script);
    ASSERT_FALSE(run.wire.empty());
    const int64_t apart = apartFromTheClock(run.wire, 0xC0, 10 * SECOND, script.endUs);
    std::printf("%-9s sender clock %+8.0f ppm, %s latency: %zu warnings; audio times %.3f s apart from the card's "
                "clock\n",
                modeName(c.mode), (c.rate - 1) * 1e6, c.hiLatency ? "high" : "low ", run.warnings.size(),
                apart / 1e6);
    for (const std::string& warning : run.warnings)
        ADD_FAILURE() << warning;
    EXPECT_TRUE(run.errors.empty()) << run.errors.front();
    EXPECT_LE(apart, SECOND / 2) << "us: the audio's times parted that far from the card's clock";
    EXPECT_LE(longestDark(run.wire, 0xC0, 10 * SECOND, script.endUs), SECOND / 2);
    EXPECT_LE(longestDark(run.wire, 0xE0, 10 * SECOND, script.endUs), SECOND / 2);
    const auto facts = tsFacts(wireFile(run, std::string(modeName(c.mode)) + "-" + c.name + ".ts"));
    EXPECT_EQ(1, factNumber(facts, "pcr.segments")) << "the PCR restarted";
    EXPECT_EQ(0, factNumber(facts, "continuity.errors"));
    EXPECT_EQ(0, factNumber(facts, "pcr.discontinuity_errors"));
    EXPECT_GE(factNumber(facts, "pes.0x00c0.with_pts"), 0.98 * double(run.audioFramesSent)) << "audio lost";
}

INSTANTIATE_TEST_SUITE_P(Rates, SenderClock,
                         testing::Values(ClockCase{"onePercentFast", 1.01, true, MuxMode::TSTD},
                                         ClockCase{"onePercentSlow", 0.99, true, MuxMode::TSTD},
                                         ClockCase{"onePercentFast", 1.01, true, MuxMode::SIMPLE},
                                         ClockCase{"onePercentSlow", 0.99, true, MuxMode::LOW_JITTER},
                                         ClockCase{"onePercentFast", 1.01, false, MuxMode::LOW_JITTER},
                                         ClockCase{"onePercentSlow", 0.99, false, MuxMode::SIMPLE},
                                         ClockCase{"fiftyPpmFast", 1.00005, true, MuxMode::TSTD},
                                         ClockCase{"fiftyPpmSlow", 0.99995, false, MuxMode::TSTD}),
                         [](const testing::TestParamInfo<ClockCase>& info) {
                             return std::string(modeName(info.param.mode)) + "_" + info.param.name +
                                    (info.param.hiLatency ? "_highLatency" : "_lowLatency");
                         });

} // namespace
