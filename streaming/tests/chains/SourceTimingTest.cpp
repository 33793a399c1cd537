// A TS relay's chain (the H.264 and ADTS frame assemblers, the multiplexor
// of each mux mode, and behind a T-STD one the delay framer) on simulated
// time, fed as live555's RTP sources feed it: one NAL unit or AAC frame a
// read, presentation times from the RTP timestamps (libx264's B-frames and
// AAC of an ffmpeg-made fixture, looped). The video's timestamps go bad for
// a while (they stand still, or crawl by a tick a packet, for 20 s; one
// picture 30 s ahead; a second of random ones) and good again; the audio is
// well timed throughout. What a viewer gets is read off the wire: the longest
// stretch without a PES of a stream that comes in time (its PTS not behind
// the last PCR), during the fault and after it; tscheck judges the stream.
#include "MuxHarness.h"

#include "Framers/ADTSFrameAssembler.h"
#include "Framers/H264FrameAssembler.h"
#include "Framers/TSMultiplexorSimple.h"
#include "Framers/TSMultiplexorTSTD.h"
#include "Framers/TSMultiplexorTSTDLowJitter.h"
#include "Framers/TSPacketDelayFramer.h"
#include "CapturingLogger.h"
#include "FramePeers.h"
#include "RelayTimeBase.h"
#include "ScriptedRtpH264.h"

#include <MPEG2TransportStreamFramer.hh>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace Veltora;
using namespace muxtest;

namespace {

constexpr int MUX_RATE = 1500000;
constexpr int64_t LATENCY_US = 20000;
constexpr int64_t SECOND = 1000000;

enum class MuxMode { SIMPLE = 0, TSTD = 1, LOW_JITTER = 2 };
const char* modeName(MuxMode mode)
{
    return mode == MuxMode::SIMPLE ? "simple" : mode == MuxMode::TSTD ? "tstd" : "lowjitter";
}

// What the video's RTP timestamps do during the fault: stand still, crawl
// by a tick a packet (20 s), jump 30 s ahead for one picture, or take
// random values (1 s).
enum class Fault { NONE, STANDING_STILL, CRAWLING, ONE_PICTURE_AHEAD, RANDOM };
// After a fault that stood still or crawled: back on the sender's clock (a
// step forward over the time lost), or on from where they stood, at the
// right pace.
enum class Resume { ON_ITS_CLOCK, FROM_WHERE_IT_STOOD };

// The NAL units of an Annex B access unit.
std::vector<std::vector<uint8_t>> nalUnits(const std::vector<uint8_t>& au)
{
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 <= au.size(); ++i)
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
            starts.push_back(i + 3);
            i += 2;
        }
    std::vector<std::vector<uint8_t>> out;
    for (size_t n = 0; n < starts.size(); ++n) {
        size_t end = n + 1 < starts.size() ? starts[n + 1] - 3 : au.size();
        while (end > starts[n] && au[end - 1] == 0) // the next start code's zero, or trailing zeros
            --end;
        if (end > starts[n])
            out.emplace_back(au.begin() + starts[n], au.begin() + end);
    }
    return out;
}

struct Script {
    Script(MuxMode m, Fault f, Resume r) : mode(m), fault(f), resume(r)
    {
        if (f == Fault::ONE_PICTURE_AHEAD)
            badToUs = badFromUs + 40000;
        else if (f == Fault::RANDOM)
            badToUs = badFromUs + SECOND;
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
};

struct WirePacket {
    int64_t atUs; // simulated time it left the chain, since the first packet
    std::array<uint8_t, 188> bytes;
};

struct Played {
    std::vector<WirePacket> wire;
    size_t audioFramesSent = 0; // by the source, up to 3 s before the end
    std::vector<std::string> errors;
    std::vector<std::string> warnings; // of the chain's classes, WARN and above
};

// Puts capturing loggers in place of the chain's class loggers while it
// lives.
class ChainLogs {
public:
    ChainLogs()
    {
        for (std::shared_ptr<Logger>* slot : {&H264FrameAssembler::logger, &ADTSFrameAssembler::logger,
                                              &TSMultiplexor::logger, &TSPacketDelayFramer::logger}) {
            m_saved.emplace_back(slot, *slot);
            *slot = m_capture;
        }
    }
    ~ChainLogs()
    {
        for (auto& [slot, saved] : m_saved)
            *slot = saved;
    }
    std::vector<std::string> warnings()
    {
        std::vector<std::string> all;
        for (const auto& [level, message] : m_capture->entries())
            if (level >= Logger::WARN)
                all.push_back(message);
        return all;
    }

private:
    std::shared_ptr<CapturingLogger> m_capture =
        std::make_shared<CapturingLogger>(std::set<Logger::LogLevel>{Logger::WARN, Logger::ERROR, Logger::FATAL});
    std::vector<std::pair<std::shared_ptr<Logger>*, std::shared_ptr<Logger>>> m_saved;
};

// Plays the fixture (looped) through the chain of `script.mode` with the
// video's timestamps as the script says.
Played play(const Script& script)
{
    static const auto frames = readPesFrames(mediaDir() + "/mux-h264-bframes-aac.ts");
    const std::vector<EsFrame>& video = frames.at(0xE0);
    const std::vector<EsFrame>& audio = frames.at(0xC0);
    const uint64_t firstPts = video.front().pts;
    const int64_t loopTicks = int64_t(video.size()) * 3600; // 25 pictures a second

    SimulatedEnv sim;
    ChainLogs logs;
    const int64_t t0 = sim.scheduler.now() + 100000; // the first packet's arrival
    auto us = [](int64_t ticks) { return ticks >= 0 ? (ticks * 100 + 8) / 9 : -((-ticks * 100) / 9); };
    // live555's presentation times in the arrival domain: the first
    // packet's arrival plus the RTP time since it.
    auto presentation = [&](int64_t ticks) { return SimulatedScheduler::toTimeval(t0 + us(ticks)); };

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
        const int64_t arrival = t0 + us(dts) + LATENCY_US + script.videoLateUs;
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
            const int64_t arrival = t0 + us(pts) + LATENCY_US;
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

    TSMultiplexor* mux = nullptr;
    if (script.mode == MuxMode::SIMPLE) {
        mux = TSMultiplexorSimple::createNew("timing", 7, *sim.env, false);
    } else if (script.mode == MuxMode::TSTD) {
        mux = TSMultiplexorTSTD::createNew("timing", 7, *sim.env, false);
    } else {
        auto* lowJitter = TSMultiplexorTSTDLowJitter::createNew("timing", 7, *sim.env, false);
        lowJitter->setClock([&sim] { return sim.scheduler.nowMicros(); });
        mux = lowJitter;
    }
    auto listener = std::make_shared<ErrorCatcher>();
    mux->setEventListener(listener);
    if (script.mode != MuxMode::SIMPLE)
        mux->setTargetBitRate(MUX_RATE);
    mux->addNewVideoSource(videoAssembler, 5);
    mux->addNewAudioSource(audioAssembler, 4);

    Played run;
    auto record = [&](const uint8_t* packet) {
        WirePacket p;
        p.atUs = sim.scheduler.now() - t0;
        std::copy_n(packet, 188, p.bytes.begin());
        run.wire.push_back(p);
    };
    FramedSource* top = mux;
    MPEG2TransportStreamFramer* tsFramer = nullptr;
    std::unique_ptr<TsReader> reader;
    std::unique_ptr<FrameCollector> collector;
    if (script.mode == MuxMode::SIMPLE) {
        // Read as live555's RTP sink reads it: 7 packets a datagram, as fast
        // as they come.
        reader = std::make_unique<TsReader>(*mux, sim.scheduler, 0, 188);
        reader->packetsPerDatagram = 7;
        reader->onPacket = record;
        reader->start();
    } else {
        auto* framer = TSPacketDelayFramer::createNew("timing", 7, MUX_RATE, *sim.env, mux);
        // live555's TS framer paces the relay's sink by the PCRs against the
        // real clock, not the simulated one: the sink reads the delay
        // framer here, by the durations it gives (the bit rate's). The TS
        // framer whose PID table a refill's end clears reads nothing.
        tsFramer = MPEG2TransportStreamFramer::createNew(*sim.env, ScriptedSource::fromUnits(*sim.env, {}, true));
        framer->m_tsFramer = tsFramer;
        framer->setEventListener(listener);
        top = framer;
        // Each datagram sent when its duration says, as the sink does.
        collector = std::make_unique<FrameCollector>(*sim.env, framer);
        collector->roomForNext = [] { return 7u * 188u; };
        collector->onFrame = [&](const FrameCollector::Frame& frame) {
            for (size_t at = 0; at + 188 <= frame.bytes.size(); at += 188)
                record(&frame.bytes[at]);
        };
        auto nextSend = std::make_shared<int64_t>(-1);
        collector->pauseAfter = [&sim, nextSend](const FrameCollector::Frame& frame) {
            // live555's MultiFramedRTPSink: each datagram's duration after
            // the one before, counted from the first, never a wait below 0.
            const int64_t now = sim.scheduler.now();
            *nextSend = (*nextSend < 0 ? now : *nextSend) + frame.durationInMicroseconds;
            return std::max<int64_t>(0, *nextSend - now);
        };
        collector->start();
    }
    if (script.stallUs > 0) {
        sim.scheduler.runUntil(uint64_t(t0 + script.stallAtUs));
        sim.scheduler.stall(script.stallUs);
    }
    sim.scheduler.runUntil(uint64_t(t0 + script.endUs + SECOND));
    if (reader)
        reader->stop();
    if (collector)
        collector->stop();
    reader.reset();
    collector.reset();
    Medium::close(top);
    if (tsFramer != nullptr)
        Medium::close(tsFramer);
    Medium::close(videoAssembler);
    Medium::close(audioAssembler);
    run.errors = listener->errors;
    run.warnings = logs.warnings();
    run.audioFramesSent = *audioSent;
    return run;
}

// A packet's PCR base (90 kHz), if it carries one.
bool pcrBase(const uint8_t* p, uint64_t& base)
{
    if (!(p[3] & 0x20) || p[4] < 7 || !(p[5] & 0x10))
        return false;
    base = (uint64_t(p[6]) << 25) | (uint64_t(p[7]) << 17) | (uint64_t(p[8]) << 9) | (uint64_t(p[9]) << 1) |
           (p[10] >> 7);
    return true;
}

// The PTS of a packet that starts a PES, if it has one.
bool pesPts(const uint8_t* p, uint64_t& pts)
{
    if (!(p[1] & 0x40) || !(p[3] & 0x10))
        return false;
    unsigned at = 4;
    if (p[3] & 0x20)
        at += 1 + p[4];
    if (at + 14 > 188 || p[at] != 0 || p[at + 1] != 0 || p[at + 2] != 1 || !(p[at + 7] & 0x80))
        return false;
    const uint8_t* t = p + at + 9;
    pts = (uint64_t((t[0] >> 1) & 7) << 30) | (uint64_t(t[1]) << 22) | (uint64_t(t[2] >> 1) << 15) |
          (uint64_t(t[3]) << 7) | (t[4] >> 1);
    return true;
}

unsigned pidOf(const uint8_t* p) { return ((p[1] & 0x1F) << 8) | p[2]; }

// The longest stretch of wire time within [fromUs, toUs) without a PES of
// `pid` that comes in time: its PTS not behind the last PCR (33-bit
// difference), so that a receiver locked to the PCR presents it.
int64_t longestDark(const std::vector<WirePacket>& wire, unsigned pid, int64_t fromUs, int64_t toUs)
{
    uint64_t pcr = 0;
    bool havePcr = false;
    int64_t last = fromUs, longest = 0;
    for (const WirePacket& w : wire) {
        const uint8_t* p = w.bytes.data();
        uint64_t value;
        if (pidOf(p) == 0xE0 && pcrBase(p, value)) {
            pcr = value;
            havePcr = true;
        }
        if (w.atUs < fromUs || w.atUs >= toUs || pidOf(p) != pid || !pesPts(p, value) || !havePcr)
            continue;
        const int64_t ahead = int64_t(((value - pcr) & ((1ULL << 33) - 1)) << 31) >> 31; // signed 33 bits
        if (ahead < 0)
            continue;
        longest = std::max(longest, w.atUs - last);
        last = w.atUs;
    }
    return std::max(longest, toUs - last);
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

std::string wireFile(const Played& run, const std::string& name)
{
    std::vector<uint8_t> bytes;
    for (const WirePacket& w : run.wire)
        bytes.insert(bytes.end(), w.bytes.begin(), w.bytes.end());
    return writeScratch(name, bytes);
}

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
        for (Fault fault : {Fault::CRAWLING, Fault::STANDING_STILL, Fault::ONE_PICTURE_AHEAD, Fault::RANDOM})
            for (Resume resume : {Resume::ON_ITS_CLOCK, Resume::FROM_WHERE_IT_STOOD})
                if (resume == Resume::ON_ITS_CLOCK || fault == Fault::CRAWLING || fault == Fault::STANDING_STILL)
                    all.push_back({mode, fault, resume});
    return all;
}

INSTANTIATE_TEST_SUITE_P(Modes, VideoTimestampFault, testing::ValuesIn(cases()), caseName);

class WellTimed : public testing::TestWithParam<MuxMode> {};

// A well-timed stream leaves with the source's own spacing, to the tick,
// and no time base restarts.
TEST_P(WellTimed, keepsTheSourcesTimingToTheTick)
{
    static const auto frames = readPesFrames(mediaDir() + "/mux-h264-bframes-aac.ts");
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
        const std::vector<EsFrame>& source = frames.at(pid);
        const int64_t first = int64_t(frames.at(0xE0).front().pts);
        const int64_t loop = int64_t(frames.at(0xE0).size()) * 3600;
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
        auto leadAt = [&run](unsigned pid, int64_t fromUs, int64_t toUs) {
            uint64_t pcr = 0, pts = 0;
            int64_t least = INT64_MAX;
            for (const WirePacket& w : run.wire) {
                const uint8_t* p = w.bytes.data();
                uint64_t value;
                if (pidOf(p) == 0xE0 && pcrBase(p, value))
                    pcr = value;
                if (w.atUs >= fromUs && w.atUs < toUs && pidOf(p) == pid && pesPts(p, pts) && pcr != 0)
                    least = std::min(least, int64_t(((pts - pcr) & ((1ULL << 33) - 1)) << 31) >> 31);
            }
            return least;
        };
        for (unsigned pid : {0xE0u, 0xC0u}) {
            SCOPED_TRACE(pid == 0xE0 ? "video" : "audio");
            const int64_t before = leadAt(pid, script.badFromUs - 5 * SECOND, script.badFromUs);
            const int64_t after = leadAt(pid, script.endUs - 5 * SECOND, script.endUs);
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
