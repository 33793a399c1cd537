// The assemblers' time base on simulated time, through the MPEG audio
// assembler (units pass unchanged): the clock-start wait, the restamping on
// the card's clock, the drift check and its corrections, source times that
// jump, and the bit-rate figure of an input that is no RTP source.
#include "AssemblerFixture.h"
#include "Framers/MPAFrameAssembler.h"
#include "RelayTimeBase.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Veltora;

namespace {

constexpr int64_t SOURCE_ORIGIN = 5000LL * 1000000; // the codec's clock is not the card's

// Opens the base's origin for the drift-check table.
class ProbeAssembler : public MPAFrameAssembler {
public:
    static ProbeAssembler* createNew(UsageEnvironment& env, FramedSource* input)
    {
        return new ProbeAssembler(env, input);
    }
    timeval& localStart() { return m_localStartTime; }

private:
    ProbeAssembler(UsageEnvironment& env, FramedSource* input) : MPAFrameAssembler("probe", 7, env, input) {}
};

// Its input's last datagram arrived at the card time a script says (a real
// RTP source's socket tells it).
class ArrivalStampedAssembler : public MPAFrameAssembler {
public:
    ArrivalStampedAssembler(UsageEnvironment& env, FramedSource* input, std::shared_ptr<int64_t> arrivalUs)
        : MPAFrameAssembler("relay", 3, env, input), m_arrivalUs(std::move(arrivalUs))
    {
    }

private:
    bool inputArrivalTime(timeval& arrival) const override
    {
        arrival = SimulatedScheduler::toTimeval(*m_arrivalUs);
        return true;
    }
    std::shared_ptr<int64_t> m_arrivalUs;
};

class TimeBase : public SimulatedLive555 {
protected:
    LoggerSwap log{MPAFrameAssembler::logger};

    // A stream of 100-byte units whose source times follow `sourceUs(k)`,
    // arriving `spacingUs` apart on the card's clock.
    MPAFrameAssembler* stream(std::function<int64_t(unsigned)> sourceUs, int64_t spacingUs, unsigned count)
    {
        auto k = std::make_shared<unsigned>(0);
        auto* source = ScriptedSource::createNew(*env, [=](Unit& u) {
            if (*k >= count)
                return false;
            u = unit(std::vector<uint8_t>(100, static_cast<uint8_t>(*k)), SOURCE_ORIGIN + sourceUs(*k), spacingUs);
            ++*k;
            return true;
        });
        auto* assembler = MPAFrameAssembler::createNew("relay", 3, *env, source);
        assembler->setRTPNotification(notification, 1);
        collect(assembler).start();
        return assembler;
    }

    // An assembler over `source`, on `timeBase` where one is given, whose
    // frames `reader` collects into `frames`.
    FramedSource* readStream(FramedSource* source, const std::shared_ptr<RelayTimeBase>& timeBase,
                             std::unique_ptr<FrameCollector>& reader, std::vector<FrameCollector::Frame>& frames)
    {
        auto* assembler = MPAFrameAssembler::createNew("relay", 3, *env, source);
        if (timeBase)
            assembler->setRelayTimeBase(timeBase);
        reader = std::make_unique<FrameCollector>(*env, assembler, [this] { return scheduler.now(); });
        reader->onFrame = [&frames](const FrameCollector::Frame& f) { frames.push_back(f); };
        reader->start();
        return assembler;
    }

    std::vector<int64_t> deliveredTimes() const
    {
        std::vector<int64_t> times;
        for (const auto& frame : collector->frames)
            times.push_back(us(frame.presentationTime));
        return times;
    }

    // A source on the card's own clock, 24 ms frames, that the card takes
    // `lateness(k)` µs late (each frame after the one before): in a minute no
    // correction moves the times, and every frame keeps the source's spacing.
    void expectLatenessIsNoDrift(const std::function<int64_t(int64_t)>& lateness)
    {
        constexpr int64_t SPACING = 24000;
        auto k = std::make_shared<int64_t>(0), taken = std::make_shared<int64_t>(0);
        auto* source = ScriptedSource::createNew(*env, [=](Unit& u) {
            if (*k >= 2500)
                return false;
            const int64_t due = std::max(*taken, *k * SPACING + lateness(*k)); // after the one before
            u = unit(std::vector<uint8_t>(100, 0), SOURCE_ORIGIN + *k * SPACING, due - *taken);
            *taken = due;
            ++*k;
            return true;
        });
        collect(MPAFrameAssembler::createNew("relay", 3, *env, source)).start();
        scheduler.runFor(61000000);
        const auto times = deliveredTimes();
        ASSERT_GT(times.size(), 2000u);
        for (size_t i = 1; i < times.size(); ++i)
            ASSERT_EQ(SPACING, times[i] - times[i - 1]) << i;
        for (Logger::LogLevel level : {Logger::INFO, Logger::DEBUG})
            for (const auto& m : log.capture->messages(level))
                EXPECT_EQ(std::string::npos, m.find("CORRECTION")) << m;
    }

    // After a run of `count` frames `spacingUs` apart: the time base restarted
    // as behind the clock only for a source that stood still; a source that
    // did not got every frame (but the two the time base waits for) at its
    // spacing. Ends the chain for the next run.
    void expectRestartedOnlyIfStill(bool standsStill, unsigned count, int64_t spacingUs)
    {
        const auto warnings = log.capture->messages(Logger::WARN);
        const bool restarted = std::any_of(warnings.begin(), warnings.end(), [](const std::string& m) {
            return m.find(" BEHIND THE CLOCK AT FRAME(") != std::string::npos;
        });
        EXPECT_EQ(standsStill, restarted);
        if (!standsStill) {
            const auto times = deliveredTimes();
            EXPECT_EQ(count - 2, times.size());
            for (size_t i = 1; i < times.size(); ++i)
                if (times[i] - times[i - 1] != spacingUs) {
                    ADD_FAILURE() << "frame " << i << " " << times[i] - times[i - 1] << " us after the one before";
                    break;
                }
        }
        closeChain();
        log.renew();
    }
};

TEST_F(TimeBase, waitsTwoUnitsThenStampsOnTheCardClockWithTheSourceSpacing)
{
    stream([](unsigned k) { return int64_t(k) * 24000; }, 24000, 10);
    scheduler.runFor(1000000);

    ASSERT_EQ(10u, notification->indexes.size()) << "every unit read is notified, the dropped ones too";
    EXPECT_EQ(std::vector<unsigned>(10, 1), notification->indexes);
    ASSERT_EQ(8u, collector->frames.size());
    // The third unit is the first delivered, at the card's time of its arrival.
    const auto times = deliveredTimes();
    EXPECT_EQ(collector->frames[0].arrivalUs, times[0]);
    for (size_t i = 1; i < times.size(); ++i)
        EXPECT_EQ(24000, times[i] - times[i - 1]) << i;
    EXPECT_EQ(std::vector<uint8_t>(100, 2), collector->frames[0].bytes);
    EXPECT_TRUE(log.capture->has(Logger::DEBUG, "SESSION[relay] AUDIO, STARTING CLOCK CHECK NOW"));
    EXPECT_TRUE(log.capture->has(Logger::DEBUG, "SESSION[relay] AUDIO INPUT BIT RATE = 0 kbps"))
        << "an input that is no RTP source measures 0";
    const auto debug = log.capture->messages(Logger::DEBUG);
    EXPECT_NE(debug.end(), std::find_if(debug.begin(), debug.end(), [](const std::string& m) {
                  return m.rfind("SESSION[relay] AUDIO, FRAME(0), TV_SEC(", 0) == 0 &&
                         m.find("), DURATION(0), POS(0), CLOCK(0)") != std::string::npos;
              }));
}

TEST_F(TimeBase, passesSourceTimesWithTimeStampingOff)
{
    auto* assembler = stream([](unsigned k) { return int64_t(k) * 24000; }, 24000, 3);
    assembler->disableTimeStamping();
    scheduler.runFor(1000000);
    ASSERT_EQ(3u, collector->frames.size());
    EXPECT_EQ(3u, notification->indexes.size());
    for (unsigned k = 0; k < 3; ++k)
        EXPECT_EQ(SOURCE_ORIGIN + k * 24000, us(collector->frames[k].presentationTime));
    EXPECT_TRUE(log.capture->has(Logger::DEBUG, "SESSION[relay] AUDIO, FRAME(1) TBC DISABLED"));
}

// Source times that repeat, step back or jump: the delivered times never go
// backwards, and a jump restarts the time base on the card's clock.
struct SourceCase {
    const char* name;
    std::vector<int64_t> sourceUs; // of the delivered units (two waiting units come first)
    std::vector<int64_t> expectedUs; // delivered times, relative to the first
    bool restarts;
};

TEST_F(TimeBase, neverStampsBackwardsWhateverTheSourceTimesDo)
{
    const std::vector<SourceCase> cases = {
        {"repeated time", {0, 24000, 24000, 48000}, {0, 24000, 24000, 48000}, false},
        // Held at the last time; the next one at least half its source step later.
        {"before the origin", {0, 24000, -10000, 48000, 72000}, {0, 24000, 24000, 53000, 72000}, false},
        // 100 ms back: held at the last time, then caught up half a frame per frame.
        {"small step back", {0, 24000, 48000, -52000, -28000, -4000, 20000, 44000, 68000, 92000, 116000, 140000},
         {0, 24000, 48000, 48000, 60000, 72000, 84000, 96000, 108000, 120000, 132000, 144000}, false},
        {"jump back", {0, 24000, 48000, -5000000, -4976000}, {0, 24000, 48000, 72000, 96000}, true},
        {"jump forward", {0, 24000, 48000, 60000000, 60024000}, {0, 24000, 48000, 72000, 96000}, true},
    };
    for (const SourceCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int64_t> source = {-48000, -24000}; // dropped while the clock waits
        source.insert(source.end(), c.sourceUs.begin(), c.sourceUs.end());
        stream([source](unsigned k) { return source[k]; }, 24000, static_cast<unsigned>(source.size()));
        scheduler.runFor(2000000);
        ASSERT_EQ(c.expectedUs.size(), collector->frames.size());
        const auto times = deliveredTimes();
        for (size_t i = 0; i < times.size(); ++i)
            EXPECT_EQ(c.expectedUs[i], times[i] - times[0]) << "frame " << i;
        const bool warned = !log.capture->messages(Logger::WARN).empty();
        EXPECT_EQ(c.restarts, warned);
        if (c.restarts) {
            EXPECT_NE(std::string::npos, log.capture->messages(Logger::WARN)[0].find(
                                             "SESSION[relay] AUDIO, SOURCE TIME JUMP OF "));
        }
        closeChain();
        log.renew();
    }
}

// A source whose clock runs 2 % fast, and whose times stand still or crawl
// (a microsecond a frame) for 3.6 s before they go on from where they stood
// or jump back onto its clock: once they are a second behind the card's
// clock the frames go out at their arrival pace, then at the source's own
// again, and the drift check goes on following the real drift after it (it
// is not fooled meanwhile).
TEST_F(TimeBase, timesThatStandStillOrCrawlFollowTheCardClockAndTheDriftIsStillFollowed)
{
    constexpr int64_t SPACING = 24000;
    constexpr unsigned FROM = 500, TO = 650, COUNT = 2500;
    auto own = [](int64_t k) { return std::llround(k * SPACING * 1.02); };
    struct Case {
        const char* name;
        std::function<int64_t(unsigned)> sourceUs;
    };
    const std::vector<Case> cases = {
        {"standing still, then on from where it stood",
         [=](unsigned k) { return k < FROM ? own(k) : k < TO ? own(FROM) : own(k - (TO - FROM)); }},
        {"crawling, then back on its clock",
         [=](unsigned k) { return k < FROM || k >= TO ? own(k) : own(FROM) + k; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stream(c.sourceUs, SPACING, COUNT);
        scheduler.runFor(TO * SPACING + 2000000);
        size_t correctionsBefore = 0;
        for (const auto& m : log.capture->messages(Logger::INFO))
            correctionsBefore += m.find("SRC TOO FAST") != std::string::npos;
        scheduler.runFor(61000000);
        ASSERT_EQ(COUNT - 2, collector->frames.size());
        int64_t worst = 0, worstOnceBehind = 0, worstAfter = 0;
        for (size_t i = 1; i < collector->frames.size(); ++i) {
            const auto& frame = collector->frames[i];
            const unsigned k = unsigned(i) + 2;
            ASSERT_GE(us(frame.presentationTime), us(collector->frames[i - 1].presentationTime)) << k;
            const int64_t behind = frame.arrivalUs - us(frame.presentationTime);
            worst = std::max(worst, behind);
            if (k >= FROM + 50 && k < TO)
                worstOnceBehind = std::max(worstOnceBehind, behind);
            if (k >= TO + 100)
                worstAfter = std::max<int64_t>(worstAfter, std::llabs(behind));
        }
        EXPECT_LE(worst, 1000000 + 2 * SPACING);
        EXPECT_LE(worstOnceBehind, 200000 + SPACING) << "once a second behind, at the arrival pace";
        EXPECT_LE(worstAfter, 400000) << "the drift is followed after the fault as before it";
        size_t corrections = 0;
        for (const auto& m : log.capture->messages(Logger::INFO))
            corrections += m.find("SRC TOO FAST") != std::string::npos;
        EXPECT_GE(corrections - correctionsBefore, 2u);
        const auto warnings = log.capture->messages(Logger::WARN);
        EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [](const std::string& m) {
            return m.find("SESSION[relay] AUDIO, SOURCE TIME ") == 0 &&
                   m.find(" BEHIND THE CLOCK AT FRAME(") != std::string::npos;
        }));
        EXPECT_LE(warnings.size(), 3u) << "said at most every 5 s";
        closeChain();
        log.renew();
    }
}

// Frames of a source that came on time but that the card read late: its
// process did not run for 0.9 s (the machine was busy), then read a frame
// every 30 ms for 1.7 s, falling further behind the 24 ms frames, before
// it caught up in a burst; more than a second behind at its worst, with no
// gap of a second between two reads. The lag a pause in reading brings is
// the card's: a well-timed source keeps its spacing and nothing restarts.
// A source that stands still while it is read so is still caught.
TEST_F(TimeBase, aSourceReadLateByTheCardIsNoSourceFallenBehind)
{
    constexpr int64_t SPACING = 24000;
    constexpr unsigned STALL_AT = 200, SLOW_UNTIL = 270, STILL_FROM = 300, COUNT = 600;
    for (const bool standsStill : {false, true}) {
        SCOPED_TRACE(standsStill ? "standing still" : "well timed");
        const int64_t t0 = scheduler.now();
        auto k = std::make_shared<unsigned>(0);
        auto read = std::make_shared<int64_t>(t0);
        auto* source = ScriptedSource::createNew(*env, [=](Unit& u) {
            if (*k >= COUNT)
                return false;
            const int64_t sent = t0 + int64_t(*k) * SPACING;
            int64_t at = std::max(*read, sent);
            if (*k == STALL_AT)
                at = sent + 900000;
            else if (*k > STALL_AT && *k <= SLOW_UNTIL)
                at = *read + 30000;
            else if (*k > SLOW_UNTIL)
                at = std::max(*read + 1000, sent);
            const int64_t sourceUs = int64_t(standsStill && *k >= STILL_FROM ? STILL_FROM : *k) * SPACING;
            u = unit(std::vector<uint8_t>(100, 0), SOURCE_ORIGIN + sourceUs, at - *read);
            *read = at;
            ++*k;
            return true;
        });
        collect(MPAFrameAssembler::createNew("relay", 3, *env, source)).start();
        scheduler.runFor(int64_t(COUNT) * SPACING + 3000000);
        expectRestartedOnlyIfStill(standsStill, COUNT, SPACING);
    }
}

// A card too slow for its source (a frame read every 40 ms for 24 ms frames,
// for 4.8 s: 1.9 s behind by then, never a gap) whose socket tells that the
// data arrived on time: the lag is the card's, nothing restarts. A source
// that stands still meanwhile, its data arriving so, is still caught.
TEST_F(TimeBase, aCardTooSlowForItsSourceJudgesItByTheDataArrival)
{
    constexpr int64_t SPACING = 24000;
    constexpr unsigned SLOW_FROM = 100, SLOW_UNTIL = 220, STILL_FROM = 150, COUNT = 600;
    for (const bool standsStill : {false, true}) {
        SCOPED_TRACE(standsStill ? "standing still" : "well timed");
        const int64_t t0 = scheduler.now();
        auto k = std::make_shared<unsigned>(0);
        auto read = std::make_shared<int64_t>(t0);
        auto arrival = std::make_shared<int64_t>(t0);
        auto* source = ScriptedSource::createNew(*env, [=](Unit& u) {
            if (*k >= COUNT)
                return false;
            const int64_t sent = t0 + int64_t(*k) * SPACING;
            const int64_t at = *k >= SLOW_FROM && *k < SLOW_UNTIL ? *read + 40000 : std::max(*read + 1000, sent);
            const int64_t sourceUs = int64_t(standsStill && *k >= STILL_FROM ? STILL_FROM : *k) * SPACING;
            u = unit(std::vector<uint8_t>(100, 0), SOURCE_ORIGIN + sourceUs, std::max<int64_t>(0, at - *read));
            *read = std::max(at, *read);
            *arrival = sent; // what the assembler asks as this unit comes, before it asks for the next
            ++*k;
            return true;
        });
        collect(new ArrivalStampedAssembler(*env, source, arrival)).start();
        scheduler.runFor(int64_t(COUNT) * SPACING + 5000000);
        expectRestartedOnlyIfStill(standsStill, COUNT, SPACING);
    }
}

// The card's clock set 5 s forward puts every frame 5 s behind it at once:
// no source falling behind, but a step the drift check takes back for the
// whole relay, as before. That move is the relay's own, no jump of a
// source's time: each stream of the relay (the one whose check moved it, and
// the other) steps by it once, keeps its spacing, and says nothing; none
// restarts its times or counts an input fault.
TEST_F(TimeBase, theCardClockSetForwardIsTakenBackByTheDriftCheck)
{
    for (const size_t streams : {size_t(1), size_t(2)}) {
        SCOPED_TRACE(streams == 1 ? "one stream" : "a relay of two streams");
        const auto timeBase = std::make_shared<RelayTimeBase>();
        const int64_t spacing[2] = {24000, 40000};
        std::vector<FrameCollector::Frame> frames[2];
        std::unique_ptr<FrameCollector> readers[2];
        FramedSource* tops[2] = {nullptr, nullptr};
        for (size_t s = 0; s < streams; ++s) {
            auto k = std::make_shared<unsigned>(0);
            auto* source = ScriptedSource::createNew(*env, [=](Unit& u) {
                if (*k >= 1500)
                    return false;
                u = unit(std::vector<uint8_t>(100, 0), SOURCE_ORIGIN + *k * spacing[s], spacing[s]);
                ++*k;
                return true;
            });
            tops[s] = readStream(source, timeBase, readers[s], frames[s]);
        }
        scheduler.runFor(5000000);
        scheduler.stepClock(5000000);
        scheduler.runFor(31000000);
        for (size_t s = 0; s < streams; ++s) {
            readers[s].reset();
            Medium::close(tops[s]);
        }
        for (const auto& m : log.capture->messages(Logger::WARN))
            ADD_FAILURE() << m;
        const auto infos = log.capture->messages(Logger::INFO);
        EXPECT_TRUE(std::any_of(infos.begin(), infos.end(),
                                [](const std::string& m) { return m.find("SRC TOO SLOW") != std::string::npos; }));
        for (const auto& m : infos)
            EXPECT_EQ(std::string::npos, m.find("BACK ON THE RELAY'S TIME BASE")) << m;
        for (size_t s = 0; s < streams; ++s) {
            SCOPED_TRACE("stream " + std::to_string(s));
            ASSERT_GT(frames[s].size(), 500u);
            std::vector<int64_t> steps;
            for (size_t i = 1; i < frames[s].size(); ++i) {
                const int64_t step = us(frames[s][i].presentationTime) - us(frames[s][i - 1].presentationTime);
                if (step != spacing[s])
                    steps.push_back(step);
            }
            ASSERT_EQ(1u, steps.size()) << "steps other than the spacing; the first " << steps.front() << " us";
            EXPECT_GT(steps[0], 4000000) << "the drift check's move";
            // The frames are read on the scheduler's own clock, which the
            // card's (stepped once per case) runs ahead of.
            const int64_t stepped = us(scheduler.timeOfDay()) - scheduler.now();
            const auto& last = frames[s].back();
            EXPECT_NEAR(last.arrivalUs + stepped, us(last.presentationTime), 200000) << "on the stepped clock again";
        }
        log.renew();
    }
}

TEST_F(TimeBase, checksDriftAboutEveryTenSecondsAndBitRateEverySix)
{
    auto* assembler = ProbeAssembler::createNew(*env, ScriptedSource::fromUnits(*env, {}));
    top = assembler;
    timeval now{1000, 999999};
    EXPECT_FALSE(assembler->isTimeToCheckClockDrift(now)) << "the first call arms the check";
    timeval later{1009, 999999};
    EXPECT_FALSE(assembler->isTimeToCheckClockDrift(later));
    later = timeval{1010, 0};
    EXPECT_TRUE(assembler->isTimeToCheckClockDrift(later));
    later = timeval{1019, 999999};
    EXPECT_FALSE(assembler->isTimeToCheckClockDrift(later));

    assembler->initInputSourceBitRate(); // stamps the interval at the clock's time
    timeval interval = scheduler.timeOfDay();
    interval.tv_usec = 999999;
    interval.tv_sec += 5;
    EXPECT_FALSE(assembler->isTimeToCheckBitRate(interval));
    interval.tv_sec += 1;
    interval.tv_usec = 0;
    EXPECT_TRUE(assembler->isTimeToCheckBitRate(interval));

    assembler->m_checkClockDrift = false;
    later = timeval{2000, 0};
    EXPECT_FALSE(assembler->isTimeToCheckClockDrift(later));
}

struct DriftCase {
    const char* name;
    float position, clock;
    bool hiLatency;
    int64_t originMoveUs;
    Logger::LogLevel level;
    const char* text;
};

TEST_F(TimeBase, correctsDriftBeyondThreeFramesByWholeFrames)
{
    const std::vector<DriftCase> cases = {
        {"5 frames ahead", 10.0f, 9.84375f, false, -62500, Logger::INFO, "CORRECTION, SRC TOO FAST: 62500, COUNT = 2"},
        {"5 frames ahead, high latency", 10.0f, 9.84375f, true, -31250, Logger::DEBUG,
         "CORRECTION, SRC TOO FAST: 31250, COUNT = 1"},
        {"3.5 frames behind", 9.890625f, 10.0f, false, 31250, Logger::INFO, "CORRECTION, SRC TOO SLOW: 31250, COUNT = 1"},
        // High latency: one frame while the drift stays within a quarter
        // second, else what lies beyond it.
        {"20 frames ahead, high latency", 10.0f, 9.375f, true, -375000, Logger::INFO,
         "CORRECTION, SRC TOO FAST: 375000, COUNT = 12"},
        {"0.3 s behind, high latency", 9.7f, 10.0f, true, 62500, Logger::INFO,
         "CORRECTION, SRC TOO SLOW: 62500, COUNT = 2"},
        {"exactly 3 frames behind", 9.90625f, 10.0f, false, 0, Logger::DEBUG, "CHECK OK, DRIFT = "},
        {"in step", 4.0f, 4.0f, false, 0, Logger::DEBUG, "CHECK OK, DRIFT = 0, FRAME COUNT = 0"},
    };
    auto* assembler = ProbeAssembler::createNew(*env, ScriptedSource::fromUnits(*env, {}));
    top = assembler;
    for (const DriftCase& c : cases) {
        SCOPED_TRACE(c.name);
        log.renew();
        assembler->m_hiLatency = c.hiLatency;
        assembler->localStart() = timeval{1000, 500000};
        assembler->checkClockDrift(MPAFrameAssembler::logger, "AUDIO", c.position, c.clock, 31250, 3);
        EXPECT_EQ(1000LL * 1000000 + 500000 + c.originMoveUs, us(assembler->localStart()));
        const auto messages = log.capture->messages(c.level);
        ASSERT_EQ(1u, messages.size());
        EXPECT_EQ(0u, messages[0].find(std::string("SESSION[probe] CLOCK DRIFT AUDIO -> ") + c.text)) << messages[0];
    }
    // A move that brings the microseconds to exactly 1,000,000 carries.
    assembler->m_hiLatency = false;
    assembler->localStart() = timeval{1000, 968750};
    assembler->checkClockDrift(MPAFrameAssembler::logger, "AUDIO", 9.890625f, 10.0f, 31250, 3);
    EXPECT_EQ(1001, assembler->localStart().tv_sec);
    EXPECT_EQ(0, assembler->localStart().tv_usec);
}

// A source whose clock runs 2 % fast or slow against the card's: the check
// moves the origin about every 10 s, so the delivered times stay within a
// few frames of the card's clock over a minute, and never go backwards.
TEST_F(TimeBase, keepsAFastOrSlowSourceOnTheCardClock)
{
    struct Case {
        const char* name;
        double rate;
        bool hiLatency;
        const char* correction;
    };
    for (const Case& c : {Case{"fast", 1.02, false, "SRC TOO FAST"}, Case{"slow", 0.98, false, "SRC TOO SLOW"},
                          Case{"fast, high latency", 1.02, true, "SRC TOO FAST"}}) {
        SCOPED_TRACE(c.name);
        auto* assembler = stream([rate = c.rate](unsigned k) { return int64_t(std::llround(k * 24000 * rate)); },
                                 24000, 2500);
        assembler->m_hiLatency = c.hiLatency;
        scheduler.runFor(61000000);
        ASSERT_EQ(2498u, collector->frames.size());
        int64_t worst = 0;
        for (size_t i = 1; i < collector->frames.size(); ++i) {
            const auto& frame = collector->frames[i];
            ASSERT_GE(us(frame.presentationTime), us(collector->frames[i - 1].presentationTime)) << i;
            worst = std::max<int64_t>(worst, std::llabs(us(frame.presentationTime) - frame.arrivalUs));
        }
        size_t corrections = 0;
        for (Logger::LogLevel level : {Logger::INFO, Logger::DEBUG})
            for (const auto& m : log.capture->messages(level))
                corrections += m.find(c.correction) != std::string::npos;
        EXPECT_GE(corrections, 4u);
        // 2 % of 10 s between checks, plus the 3-frame tolerance; with high
        // latency, one frame a check lets the drift grow to a quarter second.
        EXPECT_LE(worst, c.hiLatency ? 250000 + 400000 : 400000);
        closeChain();
        log.renew();
    }
}

// Taken late for 0.9 s of every 1.2 s (150 ms, then a burst that catches
// up): lateness is no drift.
TEST_F(TimeBase, framesTheCardTakesLateAreNoDrift)
{
    constexpr int64_t SPACING = 24000, LATE = 150000, PERIOD = 1200000, ON_TIME_FOR = 300000;
    expectLatenessIsNoDrift([=](int64_t k) { return (k * SPACING) % PERIOD < ON_TIME_FOR ? 0 : LATE; });
}

// The first frames taken 120 ms late (a relay starting beside others on a
// loaded machine), then on time after a burst: the frame that set the
// origin came late, so every later one runs 5 frames ahead of the clock
// from the start. That offset is no drift (a correction at the first check
// was a step in every stream of the relay).
TEST_F(TimeBase, aFirstFrameTheCardTakesLateIsNoDrift)
{
    // The two units of the clock's wait and the first one delivered.
    expectLatenessIsNoDrift([](int64_t k) { return k <= 2 ? int64_t(120000) : int64_t(0); });
}

TEST_F(TimeBase, aWallClockSetBackDuringTheWaitDoesNotStretchIt)
{
    stream([](unsigned k) { return int64_t(k) * 24000; }, 24000, 10);
    scheduler.runFor(30000); // the first unit began the wait
    scheduler.stepClock(-3600LL * 1000000);
    scheduler.runFor(1000000);
    EXPECT_EQ(7u, collector->frames.size()) << "the wait restarts at the new time and ends with the next unit";
}

// Audio and video of one relay, whose frames reach the card with different
// latencies (video 60 ms after its time, audio 5 ms): through the relay's one
// time base they keep the source's offset exactly; each stream on an origin
// of its own would carry the latency difference into the output.
TEST_F(TimeBase, streamsOfARelayKeepTheSourceOffsetWhateverTheirLatency)
{
    struct Case {
        const char* name;
        bool shared;
        int64_t expectedSkewUs; // (T - S) of audio minus that of video
    };
    for (const Case& c : {Case{"one time base per relay", true, 0}, Case{"one per stream", false, -55000}}) {
        SCOPED_TRACE(c.name);
        const auto timeBase = std::make_shared<RelayTimeBase>();
        std::vector<FrameCollector::Frame> frames[2];
        std::unique_ptr<FrameCollector> readers[2];
        FramedSource* tops[2] = {nullptr, nullptr};
        const int64_t spacing[2] = {40000, 21333}, latency[2] = {60000, 5000};
        for (int s = 0; s < 2; ++s) {
            auto k = std::make_shared<unsigned>(0);
            auto* source = ScriptedSource::createNew(*env, [=](Unit& u) {
                if (*k >= 100)
                    return false;
                // The first unit comes `latency` after the source's time 0.
                u = unit(std::vector<uint8_t>(10, 0), SOURCE_ORIGIN + *k * spacing[s],
                         *k == 0 ? latency[s] : spacing[s]);
                ++*k;
                return true;
            });
            tops[s] = readStream(source, c.shared ? timeBase : nullptr, readers[s], frames[s]);
        }
        scheduler.runFor(5000000);
        for (int s = 0; s < 2; ++s) {
            readers[s].reset();
            Medium::close(tops[s]);
        }
        int64_t offset[2];
        for (int s = 0; s < 2; ++s) {
            ASSERT_EQ(98u, frames[s].size());
            // Every frame of a stream is its source time moved by one amount.
            offset[s] = us(frames[s][0].presentationTime) - (SOURCE_ORIGIN + 2 * spacing[s]);
            for (size_t i = 0; i < frames[s].size(); ++i)
                EXPECT_EQ(offset[s], us(frames[s][i].presentationTime) - (SOURCE_ORIGIN + (i + 2) * spacing[s]))
                    << s << " " << i;
        }
        EXPECT_EQ(c.expectedSkewUs, offset[1] - offset[0]);
    }
}

// An audio stream over RTP keeps its RTP timestamps' pace from its first
// frame: live555 moves its presentation times when the sender's clock
// takes over (here taken 5 ms late) and by what each later sender report
// says (616 us, as live555MediaServer's did), and the relay's timeline
// leaves both out. A move within a domain that reaches a frame, a change
// of domain from half a second on, and the relay's drift corrections are
// followed.
TEST_F(TimeBase, anRtpStreamKeepsItsPaceThroughSenderReportsAndAChangeOfDomain)
{
    struct Script {
        uint32_t rtp = 0;
        timeval unit{0, 0};
        bool senderClock = false;
    };
    class RtpProbe : public MPAFrameAssembler {
    public:
        RtpProbe(UsageEnvironment& env, FramedSource* input, std::shared_ptr<Script> script)
            : MPAFrameAssembler("relay", 3, env, input), m_script(std::move(script))
        {
        }
        void drift(long long us) { m_timeBaseForTest->moveOrigins(us); }
        std::shared_ptr<RelayTimeBase> m_timeBaseForTest;

    private:
        bool inputOnSenderClock() const override { return m_script->senderClock; }
        bool inputRtpTime(uint32_t& timestamp, unsigned& frequency, timeval& unitTime) const override
        {
            timestamp = m_script->rtp;
            frequency = 48000;
            unitTime = m_script->unit;
            return true;
        }
        std::shared_ptr<Script> m_script;
    };
    constexpr int64_t FRAME_US = 24000; // 1152 samples at 48 kHz
    const struct {
        const char* what;
        unsigned at;          // the frame whose mapping moves
        bool newDomain;       // by the sender's clock taking over, else by a report
        int64_t lateUs;       // how late the card takes that frame
        int64_t reportMoveUs; // how far a report moves live555's times
        int64_t driftUs;      // a drift correction of the relay before that frame
        int64_t stepUs;       // that frame's step
    } cases[] = {
        {"the sender's clock takes over", 50, true, 5000, 0, 0, FRAME_US},
        {"a sender report", 50, false, 0, 616, 0, FRAME_US},
        {"a report that moves a frame and more", 50, false, 0, 30000, 0, FRAME_US + 30000},
        {"the sender's clock, a second off", 50, true, 700000, 0, 0, FRAME_US + 700000},
        {"a drift correction", 50, false, 0, 0, -FRAME_US, FRAME_US / 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto script = std::make_shared<Script>();
        auto k = std::make_shared<unsigned>(0);
        auto* source = ScriptedSource::createNew(*env, [=](Unit& u) {
            if (*k >= 120)
                return false;
            const int64_t rtpUs = int64_t(*k) * FRAME_US;
            // Before the change: times on the card's arrival clock; from it
            // on, the sender's (another clock altogether), moved by a report.
            const bool changed = *k >= c.at;
            const int64_t sourceUs = changed && c.newDomain ? 9000000000LL + rtpUs
                                     : SOURCE_ORIGIN + rtpUs + (changed ? c.reportMoveUs : 0);
            u = unit(std::vector<uint8_t>(100, uint8_t(*k)), sourceUs,
                     *k == c.at ? FRAME_US + c.lateUs : *k == c.at + 1 ? FRAME_US - c.lateUs : FRAME_US);
            script->rtp = uint32_t(4000000000u + *k * 1152u); // wraps past 2^32 on the way
            script->unit = u.presentationTime;
            script->senderClock = changed && c.newDomain;
            ++*k;
            return true;
        });
        auto timeBase = std::make_shared<RelayTimeBase>();
        auto* assembler = new RtpProbe(*env, source, script);
        assembler->setRelayTimeBase(timeBase);
        assembler->m_timeBaseForTest = timeBase;
        auto& reader = collect(assembler);
        reader.onFrame = [&](const FrameCollector::Frame&) {
            if (c.driftUs != 0 && *k == c.at)
                assembler->drift(c.driftUs);
        };
        reader.start();
        scheduler.runFor(5000000);
        const std::vector<int64_t> times = deliveredTimes();
        ASSERT_EQ(118u, times.size());
        for (size_t i = 1; i < times.size(); ++i) {
            // Frame i of the delivered ones is the source's frame i + 2.
            // A correction that pulls the times earlier slews in at half a
            // frame a frame.
            const int64_t wanted = i + 2 == c.at || (c.driftUs < 0 && i + 2 == c.at + 1) ? c.stepUs : FRAME_US;
            EXPECT_EQ(wanted, times[i] - times[i - 1]) << "frame " << i + 2;
        }
        closeChain();
        log.renew();
    }
}

// The relay's origins: one per time domain (arrival, sender's clock), each
// set by its first frame; drift corrections move both.
TEST(RelayTimeBaseTable, mapsEachDomainThroughItsOwnOriginAndMovesBothTogether)
{
    RelayTimeBase base;
    const auto t = [](int64_t us) { return SimulatedScheduler::toTimeval(us); };
    const auto v = [](const timeval& x) { return int64_t(x.tv_sec) * 1000000 + x.tv_usec; };
    EXPECT_FALSE(base.hasOrigin(false));
    EXPECT_EQ(100000000, v(base.toLocal(t(7000000), false, t(100000000))));
    EXPECT_EQ(100040000, v(base.toLocal(t(7040000), false, t(100090000)))) << "source spacing, not arrival";
    EXPECT_EQ(99980000, v(base.toLocal(t(6980000), false, t(100095000)))) << "earlier than the origin maps earlier";
    // The sender's clock is hours away from the card's: its own origin.
    EXPECT_EQ(100100000, v(base.toLocal(t(36000000000), true, t(100100000))));
    EXPECT_EQ(100121333, v(base.toLocal(t(36000021333), true, t(100200000))));
    base.moveOrigins(-62500);
    EXPECT_EQ(99977500, v(base.toLocal(t(7040000), false, t(100300000))));
    EXPECT_EQ(100058833, v(base.toLocal(t(36000021333), true, t(100300000))));
    EXPECT_EQ(100037500, v(base.localOrigin(true)));

    EXPECT_FALSE(base.isTimeToCheckDrift(t(1000999999))) << "arms";
    EXPECT_FALSE(base.isTimeToCheckDrift(t(1009999999)));
    EXPECT_TRUE(base.isTimeToCheckDrift(t(1010000000)));
    EXPECT_FALSE(base.isTimeToCheckDrift(t(1010000001))) << "once per period for the whole relay";
}

TEST(RelayTimeBaseTable, aNewDomainStartsAfterTheLatestFrameMapped)
{
    // A backlog mapped in the arrival domain runs 200 ms ahead of the card's
    // clock when the sender's first report comes: the sender's origin goes
    // after the latest frame, never onto a time already sent.
    RelayTimeBase base;
    const auto t = [](int64_t us) { return SimulatedScheduler::toTimeval(us); };
    const auto v = [](const timeval& x) { return int64_t(x.tv_sec) * 1000000 + x.tv_usec; };
    base.toLocal(t(7000000), false, t(100000000));
    EXPECT_EQ(100200000, v(base.toLocal(t(7200000), false, t(100000500))));
    EXPECT_EQ(100201000, v(base.toLocal(t(36000000000), true, t(100001000))));
    EXPECT_EQ(100241000, v(base.toLocal(t(36000040000), true, t(100002000)))) << "then the source's spacing";
}

TEST(RelayTimeBaseTable, audioWaitsUntilTheVideoOfItsTimeIsServedWhileVideoFlows)
{
    const auto t = [](int64_t us) { return SimulatedScheduler::toTimeval(us); };
    constexpr int64_t WAIT = RelayTimeBase::VIDEO_WAIT_US;
    RelayTimeBase base;
    EXPECT_FALSE(base.holdsAheadOfVideo(t(100500000), t(100000000))) << "a relay without video: never";

    base.addVideoStream();
    EXPECT_TRUE(base.holdsAheadOfVideo(t(100000000), t(100000000))) << "no picture served yet";
    EXPECT_TRUE(base.holdsAheadOfVideo(t(100000000), t(100000000 + WAIT - 1)));
    EXPECT_FALSE(base.holdsAheadOfVideo(t(100000000), t(100000000 + WAIT))) << "video that does not begin";

    base.noteVideoServed(t(101000000), t(101000000));
    base.noteVideoServed(t(100960000), t(101001000)); // a picture shown before the last: the latest stays
    EXPECT_FALSE(base.holdsAheadOfVideo(t(101000000), t(101002000))) << "a picture of its time is out";
    EXPECT_TRUE(base.holdsAheadOfVideo(t(101021333), t(101002000))) << "ahead of the video";
    base.noteVideoServed(t(101040000), t(101040000));
    EXPECT_FALSE(base.holdsAheadOfVideo(t(101021333), t(101040000)));
    EXPECT_TRUE(base.holdsAheadOfVideo(t(101042666), t(101040000 + WAIT - 1)));
    EXPECT_FALSE(base.holdsAheadOfVideo(t(101042666), t(101040000 + WAIT))) << "video that stopped";

    base.removeVideoStream();
    EXPECT_FALSE(base.holdsAheadOfVideo(t(101100000), t(101041000))) << "the video stream went";
}

// A held frame looks again when the video should have reached it, not every
// few milliseconds.
TEST(RelayTimeBaseTable, aHeldAudioFrameWaitsUntilTheVideoShouldHaveReachedIt)
{
    const auto t = [](int64_t us) { return SimulatedScheduler::toTimeval(us); };
    RelayTimeBase base;
    base.addVideoStream();
    EXPECT_EQ(10000, base.audioWaitUs(t(100000000), t(100000000))) << "no picture yet: a look every 10 ms";
    base.noteVideoServed(t(100960000), t(101000000));
    base.noteVideoServed(t(101000000), t(101000000)); // pictures 40 ms apart
    EXPECT_EQ(0, base.audioWaitUs(t(100990000), t(101001000))) << "its picture is out";
    EXPECT_EQ(60000, base.audioWaitUs(t(101080000), t(101020000))) << "80 ms ahead, 20 ms since the picture";
    EXPECT_EQ(10000, base.audioWaitUs(t(101030000), t(101035000))) << "the next picture is late: a quarter picture";
    EXPECT_EQ(100, base.audioWaitUs(t(101900000), t(101499900))) << "no longer than the video is waited for";
}

} // namespace
