// Time values at the ends of what a source can send, through a TS relay's
// chain on simulated time: the frame assemblers over RTP (their time base,
// restarts and drift check, the relay's shared time base), the multiplexor
// of each mux mode and behind a T-STD one the delay framer. RTP timestamps
// of 0 and 2^32-1, jumps of 2^31, sender reports decades apart and with NTP
// times of 0 and all ones, clock rates of 1 Hz and 2^32-1 Hz, through both
// streams at once. live555 makes them presentation times as it does (32-bit
// seconds); the chain takes them with no arithmetic overflow (this build's
// UndefinedBehaviorSanitizer ends the test at the first), logs what it saw
// and goes on sending both streams once the source is good again.
#include "ChainWire.h"

#include "Framers/FramerClock.h"
#include "Framers/H264DecodeTimes.h"
#include "Framers/InputESSource.h"
#include "RelayTimeBase.h"
#include "RtpTime.h"
#include "ScriptedRtpH264.h"
#include "TimeOfDay.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

using namespace Veltora;
using namespace muxtest;
using namespace chainwire;

namespace {

constexpr int64_t SECOND = 1000000;
constexpr int MUX_RATE = 3000000;
// The source is well timed to here, sends the extreme values to BAD_TO_US,
// and is well timed again (on its own clock) to the end.
constexpr int64_t BAD_FROM_US = 3 * SECOND;
constexpr int64_t BAD_TO_US = 13 * SECOND;
constexpr int64_t END_US = 20 * SECOND;
// live555 counts NTP seconds from 1900, the card's clock from 1970.
constexpr uint32_t NTP_1970 = 0x83AA7E80u;

// What live555 makes of the RTP timestamps and sender reports of one stream
// (RTPReceptionStats): the first packet is stamped with its arrival; each
// packet then with the one before's time moved by the signed 32-bit step of
// the timestamp over the clock rate, in unsigned 32-bit seconds; a sender
// report ties its RTP time to its NTP time (seconds less 70 years, modulo
// 2^32; the fraction rounded to microseconds, up to 1,000,000).
class Live555Times {
public:
    explicit Live555Times(unsigned rate) : m_rate(rate) {}

    void senderReport(uint32_t ntpSeconds, uint32_t ntpFraction, uint32_t rtp)
    {
        m_syncTimestamp = rtp;
        m_sync.tv_sec = static_cast<uint32_t>(ntpSeconds - NTP_1970);
        m_sync.tv_usec = static_cast<unsigned>(ntpFraction * 15625.0 / 0x04000000 + 0.5);
        m_synced = true;
    }

    timeval presentation(uint32_t rtp, const timeval& arrival)
    {
        if (m_sync.tv_sec == 0 && m_sync.tv_usec == 0) {
            m_syncTimestamp = rtp;
            m_sync = arrival;
        }
        double diff = static_cast<int32_t>(rtp - m_syncTimestamp) / static_cast<double>(m_rate);
        const unsigned million = 1000000;
        unsigned seconds, micros;
        if (diff >= 0.0) {
            seconds = static_cast<unsigned>(m_sync.tv_sec) + static_cast<unsigned>(diff);
            micros = static_cast<unsigned>(m_sync.tv_usec) +
                     static_cast<unsigned>((diff - static_cast<unsigned>(diff)) * million);
            if (micros >= million) {
                micros -= million;
                ++seconds;
            }
        } else {
            diff = -diff;
            seconds = static_cast<unsigned>(m_sync.tv_sec) - static_cast<unsigned>(diff);
            micros = static_cast<unsigned>(m_sync.tv_usec) -
                     static_cast<unsigned>((diff - static_cast<unsigned>(diff)) * million);
            if (static_cast<int>(micros) < 0) {
                micros += million;
                --seconds;
            }
        }
        m_sync.tv_sec = seconds;
        m_sync.tv_usec = micros;
        m_syncTimestamp = rtp;
        return m_sync;
    }

    bool synced() const { return m_synced; }

private:
    unsigned m_rate;
    uint32_t m_syncTimestamp = 0;
    timeval m_sync{0, 0};
    bool m_synced = false;
};

// One stream of the source: its clock rate, where its RTP time starts, and
// what live555 makes of it.
struct RtpStream {
    explicit RtpStream(unsigned rate, uint32_t origin) : rate(rate), origin(origin), times(rate) {}
    unsigned rate;
    uint32_t origin;
    Live555Times times;
    uint32_t last = 0;   // the RTP timestamp of the frame before
    unsigned frame = 0;  // frames sent
    // The RTP time of a well-timed frame `sinceUs` after the first.
    uint32_t nominal(int64_t sinceUs) const
    {
        return origin + static_cast<uint32_t>(static_cast<unsigned __int128>(sinceUs) * rate / SECOND);
    }
};

// What the source sends while the extremes last.
struct Extreme {
    const char* name;
    unsigned videoRate, audioRate; // the SDP's clock rates
    int64_t audioSpacingUs;        // an audio frame this often
    // Once good again, the source is sent on as before. Not at 1 Hz, which
    // tells no frame from the next; nor where the audio ran far ahead of
    // the card's clock (a quarter of an hour in 10 s at 2^32 - 1 Hz): the
    // multiplexor's audio buffer overflows, and its error has the relay
    // restarted.
    bool goesOn;
    // A frame's RTP timestamp from its well-timed one and the one before.
    uint32_t (*stamp)(uint32_t nominal, uint32_t previous, unsigned frame);
    // Whether a sender report goes before this frame, with its NTP time.
    bool (*report)(unsigned frame, uint32_t& seconds, uint32_t& fraction);
};

bool noReport(unsigned, uint32_t&, uint32_t&) { return false; }
uint32_t wellTimed(uint32_t nominal, uint32_t, unsigned) { return nominal; }

const Extreme EXTREMES[] = {
    {"zeroAndAllOnesInTurn", 90000, 48000, 21333, true,
     [](uint32_t, uint32_t, unsigned k) { return k % 2 == 0 ? 0u : 0xFFFFFFFFu; }, noReport},
    {"jumpsOf2pow31", 90000, 48000, 21333, true,
     [](uint32_t nominal, uint32_t, unsigned k) { return nominal + (k % 2 == 0 ? 0u : 0x80000000u); }, noReport},
    {"forwardBy2pow31Less1EveryFrame", 90000, 48000, 21333, true,
     [](uint32_t, uint32_t previous, unsigned) { return previous + 0x7FFFFFFFu; }, noReport},
    {"backBy2pow31EveryFrame", 90000, 48000, 21333, true,
     [](uint32_t, uint32_t previous, unsigned) { return previous + 0x80000000u; }, noReport},
    {"senderReportsDecadesApart", 90000, 48000, 21333, true, wellTimed,
     [](unsigned k, uint32_t& seconds, uint32_t& fraction) {
         seconds = k % 50 < 25 ? NTP_1970 + 100 : NTP_1970 - 0x40000000u; // 1970 and 1936
         fraction = 0x80000000u;
         return k % 25 == 0;
     }},
    {"senderReportsOfNtpZeroAndAllOnes", 90000, 48000, 21333, true, wellTimed,
     [](unsigned k, uint32_t& seconds, uint32_t& fraction) {
         seconds = fraction = k % 50 < 25 ? 0u : 0xFFFFFFFFu;
         return k % 25 == 0;
     }},
    {"clockRateOf1Hz", 1, 1, 21333, false, [](uint32_t, uint32_t previous, unsigned) { return previous + 1; }, noReport},
    {"clockRateOf2pow32Less1Hz", 0xFFFFFFFFu, 0xFFFFFFFFu, 2000, false,
     [](uint32_t, uint32_t previous, unsigned) { return previous + 0x7FFFFFFFu; }, noReport},
};

// The H.264 assembler over a scripted RTP input whose time domain the
// script says.
class ScriptedVideo : public ScriptedRtpH264 {
public:
    ScriptedVideo(UsageEnvironment& env, FramedSource* input, std::shared_ptr<const ScriptedRtpPacket> packet,
                  std::shared_ptr<const bool> senderClock)
        : ScriptedRtpH264("timing", 7, env, input, std::move(packet)), m_senderClock(std::move(senderClock))
    {
    }

private:
    bool inputOnSenderClock() const override { return *m_senderClock; }
    std::shared_ptr<const bool> m_senderClock;
};

// The ADTS assembler over a scripted RTP input.
struct AudioPacket {
    uint32_t timestamp = 0;
    unsigned rate = 48000;
    timeval unitTime{0, 0};
    bool senderClock = false;
};
class ScriptedAudio : public ADTSFrameAssembler {
public:
    ScriptedAudio(UsageEnvironment& env, FramedSource* input, std::shared_ptr<const AudioPacket> packet)
        : ADTSFrameAssembler("timing", 7, env, input), m_packet(std::move(packet))
    {
    }

private:
    bool inputOnSenderClock() const override { return m_packet->senderClock; }
    bool inputRtpTime(uint32_t& timestamp, unsigned& frequency, timeval& unitTime) const override
    {
        timestamp = m_packet->timestamp;
        frequency = m_packet->rate;
        unitTime = m_packet->unitTime;
        return true;
    }
    std::shared_ptr<const AudioPacket> m_packet;
};

struct Played {
    std::vector<WirePacket> wire;
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
};

// The next RTP timestamp of `stream` for a frame `sinceUs` after its first,
// with a sender report before it where the extreme sends one then.
uint32_t nextStamp(RtpStream& stream, const Extreme& extreme, int64_t sinceUs)
{
    const bool bad = sinceUs >= BAD_FROM_US && sinceUs < BAD_TO_US;
    const uint32_t nominal = stream.nominal(sinceUs);
    const uint32_t stamp = bad ? extreme.stamp(nominal, stream.last, stream.frame) : nominal;
    uint32_t seconds = 0, fraction = 0;
    if (bad && extreme.report(stream.frame, seconds, fraction))
        stream.times.senderReport(seconds, fraction, stamp);
    stream.last = stamp;
    ++stream.frame;
    return stamp;
}

Played play(MuxMode mode, const Extreme& extreme)
{
    static const auto frames = readPesFrames(mediaDir() + "/mux-h264-bframes-aac.ts");
    const std::vector<EsFrame>& video = frames.at(0xE0);
    const std::vector<EsFrame>& audio = frames.at(0xC0);

    SimulatedEnv sim;
    ChainLogs logs;
    const int64_t t0 = sim.scheduler.now() + 100000;

    // Video: a picture every 40 ms, one NAL unit a read.
    struct VideoState {
        size_t picture = 0, nal = 0;
        std::vector<std::vector<uint8_t>> nals;
        uint32_t stamp = 0;
    };
    auto videoState = std::make_shared<VideoState>();
    auto videoRtp = std::make_shared<RtpStream>(extreme.videoRate, 0xFFFF0000u);
    auto videoPacket = std::make_shared<ScriptedRtpPacket>();
    auto videoSynced = std::make_shared<bool>(false);
    auto* videoSource = ScriptedSource::createNew(*sim.env, [=, &sim](Unit& u) {
        VideoState& s = *videoState;
        const int64_t due = int64_t(s.picture) * 40000;
        if (s.nal == 0) {
            if (due > END_US)
                return false;
            s.nals = nalUnits(video[s.picture % video.size()].data);
            s.stamp = nextStamp(*videoRtp, extreme, due);
        }
        u.bytes = s.nals[s.nal++];
        u.presentationTime = videoRtp->times.presentation(s.stamp, sim.scheduler.nowTimeval());
        u.delayUs = std::max<int64_t>(0, t0 + due - sim.scheduler.now());
        videoPacket->timestamp = s.stamp;
        ++videoPacket->sequence;
        videoPacket->marker = s.nal == s.nals.size();
        *videoSynced = videoRtp->times.synced();
        if (videoPacket->marker) {
            s.nal = 0;
            ++s.picture;
        }
        return true;
    });

    // Audio: an AAC frame every audioSpacingUs.
    auto audioRtp = std::make_shared<RtpStream>(extreme.audioRate, 0x00001000u);
    auto audioPacket = std::make_shared<AudioPacket>();
    audioPacket->rate = extreme.audioRate;
    auto* audioSource = ScriptedSource::createNew(*sim.env, [=, &sim](Unit& u) {
        const int64_t due = int64_t(audioRtp->frame) * extreme.audioSpacingUs;
        if (due > END_US)
            return false;
        u.bytes = audio[audioRtp->frame % audio.size()].data;
        audioPacket->timestamp = nextStamp(*audioRtp, extreme, due);
        u.presentationTime = audioRtp->times.presentation(audioPacket->timestamp, sim.scheduler.nowTimeval());
        u.delayUs = std::max<int64_t>(0, t0 + due - sim.scheduler.now());
        audioPacket->unitTime = u.presentationTime;
        audioPacket->senderClock = audioRtp->times.synced();
        return true;
    });

    auto* videoAssembler = new ScriptedVideo(*sim.env, videoSource, videoPacket, videoSynced);
    auto* audioAssembler = new ScriptedAudio(*sim.env, audioSource, audioPacket);
    audioAssembler->setProperties(48000, 1);
    const auto timeBase = std::make_shared<RelayTimeBase>();
    videoAssembler->setRelayTimeBase(timeBase);
    audioAssembler->setRelayTimeBase(timeBase);

    Played run;
    {
        MuxChain chain(sim, mode, videoAssembler, audioAssembler, t0, MUX_RATE);
        sim.scheduler.runUntil(uint64_t(t0 + END_US + SECOND));
        run.wire = std::move(chain.wire);
        run.errors = chain.errors();
    }
    Medium::close(videoAssembler);
    Medium::close(audioAssembler);
    run.warnings = logs.warnings();
    return run;
}

struct Case {
    MuxMode mode;
    const Extreme* extreme;
};

class ExtremeSourceTimes : public testing::TestWithParam<Case> {};

// No overflow anywhere on the way, and the faults are logged. Where the
// source can be sent on, both streams are sent again within two seconds of
// its times coming good, in an intact transport stream, and the relay is
// not restarted.
TEST_P(ExtremeSourceTimes, passThroughTheChainWithoutOverflowAndTheStreamsGoOn)
{
    const Case c = GetParam();
    const Played run = play(c.mode, *c.extreme);
    ASSERT_FALSE(run.wire.empty());
    const int64_t backUs = BAD_TO_US + 2 * SECOND;
    const int64_t videoAfter = longestDark(run.wire, 0xE0, backUs, END_US);
    const int64_t audioAfter = longestDark(run.wire, 0xC0, backUs, END_US);
    std::printf("%-9s %-34s longest dark after: video %5.2f s, audio %5.2f s; %zu warnings\n", modeName(c.mode),
                c.extreme->name, videoAfter / 1e6, audioAfter / 1e6, run.warnings.size());
    EXPECT_TRUE(std::any_of(run.warnings.begin(), run.warnings.end(), [](const std::string& w) {
        return w.find("SESSION[timing] VIDEO, SOURCE TIME ") != std::string::npos;
    })) << "the video's time faults are logged";
    if (!c.extreme->goesOn)
        return;
    EXPECT_TRUE(run.errors.empty()) << run.errors.front();
    EXPECT_LE(videoAfter, SECOND);
    EXPECT_LE(audioAfter, SECOND);
    std::vector<WirePacket> after;
    std::copy_if(run.wire.begin(), run.wire.end(), std::back_inserter(after),
                 [backUs](const WirePacket& w) { return w.atUs >= backUs; });
    const auto facts = tsFacts(wireFile(after, std::string(modeName(c.mode)) + "-" + c.extreme->name + ".ts"));
    EXPECT_EQ(0, factNumber(facts, "continuity.errors"));
}

std::vector<Case> cases()
{
    std::vector<Case> all;
    for (MuxMode mode : {MuxMode::SIMPLE, MuxMode::TSTD, MuxMode::LOW_JITTER})
        for (const Extreme& extreme : EXTREMES)
            all.push_back({mode, &extreme});
    return all;
}

INSTANTIATE_TEST_SUITE_P(Modes, ExtremeSourceTimes, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) {
                             return std::string(modeName(info.param.mode)) + "_" + info.param.extreme->name;
                         });

// The clock arithmetic beside the chain, on the ends of what live555 gives
// (32-bit seconds, microseconds up to 1,000,000) and what the relay's time
// base makes of them: spans of 136 years either way.
TEST(ExtremeClockValues, takeEveryTimeLive555Gives)
{
    const timeval ends[] = {{0, 0}, {0, 1000000}, {0x7FFFFFFF, 999999}, {0xFFFFFFFFLL, 1000000},
                            {0x100000000LL, 0}};
    for (const timeval& a : ends) {
        SCOPED_TRACE(std::to_string(a.tv_sec) + "." + std::to_string(a.tv_usec));
        const int64_t ticks = ticksOf(a);
        EXPECT_EQ(ticks, ticksOf(timeOfTicks(ticks)));
        EXPECT_EQ(ticks % (1LL << 33), int64_t(scrBase(InputESSource::ptsOf(a))));
        for (const timeval& b : ends) {
            const long long span = microsecondsBetween(a, b);
            EXPECT_TRUE(sameTime(addMicroseconds(a, span), addMicroseconds(b, 0)));
            EXPECT_EQ(-span, microsecondsBetween(b, a));
            EXPECT_EQ(ticksNearest(span), -ticksNearest(-span));
        }
        RelayTimeBase base;
        const timeval now{1800000000, 0};
        EXPECT_TRUE(sameTime(now, base.toLocal(a, true, now)));
        for (const timeval& b : ends)
            EXPECT_EQ(microsecondsBetween(a, b), microsecondsBetween(now, base.toLocal(b, true, now)));
        const long long years = microsecondsBetween(timeval{0, 0}, timeval{0xFFFFFFFFLL, 0});
        base.moveOrigins(-years);
        EXPECT_EQ(-years, microsecondsBetween(now, base.toLocal(a, true, now)));
    }

    // RTP time past its wrap, held where a sender keeps stepping one way,
    // and its spans at any clock rate.
    int64_t extended = 0;
    uint32_t timestamp = 0;
    for (int k = 0; k < 4; ++k, timestamp += 0x7FFFFFFFu)
        extended = extendRtpTime(extended, timestamp, timestamp + 0x7FFFFFFFu);
    EXPECT_EQ(4 * int64_t(0x7FFFFFFF), extended);
    EXPECT_EQ(RTP_EXTENDED_LIMIT, extendRtpTime(RTP_EXTENDED_LIMIT, 0, 0x7FFFFFFFu));
    EXPECT_EQ(-RTP_EXTENDED_LIMIT, extendRtpTime(-RTP_EXTENDED_LIMIT, 0x7FFFFFFFu, 0xFFFFFFFFu));
    EXPECT_EQ(5000011, rtpTicksToMicroseconds(450001, 90000));
    EXPECT_EQ(RTP_EXTENDED_LIMIT, rtpTicksToMicroseconds(2 * RTP_EXTENDED_LIMIT, 1));
    EXPECT_EQ(-RTP_EXTENDED_LIMIT, rtpTicksToMicroseconds(-2 * RTP_EXTENDED_LIMIT, 1));
    EXPECT_EQ(1, rtpTicksToMicroseconds(4295, 0xFFFFFFFFu));
    EXPECT_EQ(-11, rtp90kHzToMicroseconds(-1));
    EXPECT_EQ(RTP_EXTENDED_LIMIT, rtp90kHzToMicroseconds(RTP_EXTENDED_LIMIT));

    // Decode times of pictures whose presentation times leap by 2^32 s
    // (in ticks) either way: always forward, whatever comes.
    H264DecodeTimes decode;
    H264DecodeTimes::Finding finding;
    const int64_t leap = ticksOf(timeval{0xFFFFFFFFLL, 1000000});
    int64_t lastDecode = decode.next(0, finding);
    for (int64_t pts : {leap, -leap, leap, int64_t(0), -leap, leap}) {
        const int64_t next = decode.next(pts, finding);
        EXPECT_GT(next, lastDecode);
        lastDecode = next;
    }
}

} // namespace
