// The TS packet delay framer on simulated time: a producer of 188-byte
// packets at the mux rate on one side, a reader asking at its own pace on
// the other. Start at the fill level, the level states and their
// transitions over 30 s windows, the overflow error reaching the relay's
// listener, and blocks that never pass the reader's room.
#include "AssemblerFixture.h"
#include "EventError.h"
#include "Framers/TSPacketDelayFramer.h"
#include "StreamingGlobals.h"

#include <MPEG2TransportStreamFramer.hh>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace Veltora;

namespace {

using Bytes = std::vector<uint8_t>;
using State = TSPacketDelayFramer::BufferState;

constexpr int32_t RATE = 376000; // 250 packets/s: a 235,000-byte ring
constexpr uint32_t RELAY = 12;

class ErrorListener : public EventListener {
public:
    void receive(std::shared_ptr<Event> event) override { events.push_back(std::dynamic_pointer_cast<EventError>(event)); }
    std::vector<std::shared_ptr<EventError>> events;
};

// A transport packet whose payload counts the packets.
Bytes packet(uint32_t number)
{
    Bytes bytes(188, 0xFF);
    bytes[0] = 0x47;
    bytes[1] = 0x01;
    bytes[2] = 0x00;
    bytes[3] = static_cast<uint8_t>(0x10 | (number & 0x0F));
    std::memcpy(bytes.data() + 4, &number, sizeof number);
    return bytes;
}

class DelayFramer : public SimulatedLive555 {
protected:
    // Not DEBUG: a line per block over minutes of stream.
    LoggerSwap log{TSPacketDelayFramer::logger, {Logger::INFO, Logger::WARN, Logger::ERROR}};
    std::shared_ptr<ErrorListener> listener = std::make_shared<ErrorListener>();
    TSPacketDelayFramer* framer = nullptr;
    MPEG2TransportStreamFramer* tsFramer = nullptr;
    std::vector<std::pair<int64_t, State>> states; // every state seen, with the time it was first seen

    ~DelayFramer() override { endRun(); }

    // Ends a run: the chain, the TS framer, the states seen, the log.
    void endRun()
    {
        closeChain();
        if (tsFramer != nullptr)
            Medium::close(tsFramer);
        tsFramer = nullptr;
        states.clear();
        log.renew();
    }

    // How long the reader pauses after a block, by the time since the test's
    // start and the block's duration; negative: it asks no more.
    using Pace = std::function<int64_t(int64_t sinceStart, unsigned duration)>;
    static Pace speed(double factor)
    {
        return [factor](int64_t, unsigned duration) { return int64_t(duration / factor); };
    }
    // In step with the stream, but stalled from `from` to `to` (seconds).
    static Pace stalled(double from, double to, Pace otherwise = speed(1.0))
    {
        return [=](int64_t t, unsigned duration) {
            return t >= from * 1e6 && t < to * 1e6 ? int64_t(to * 1e6) - t : otherwise(t, duration);
        };
    }
    static Pace never() { return [](int64_t, unsigned) { return int64_t(-1); }; }

    // The producer's packets per second, by the time since the test's start.
    using Production = std::function<double(int64_t sinceStart)>;
    static Production steady(double packetsPerSecond)
    {
        return [packetsPerSecond](int64_t) { return packetsPerSecond; };
    }

    // The wait before the producer's packet `number`, by the time since the
    // test's start.
    using Schedule = std::function<int64_t(uint32_t number, int64_t sinceStart)>;
    // Packet n at n / packetsPerSecond from the start, as the multiplexor
    // fills the stream up to its input's times; those the producer owes
    // after a stall (`stalls`: from, to in seconds) come at once, as its
    // input's backlog does.
    static Schedule onTheClock(double packetsPerSecond, std::vector<std::pair<double, double>> stalls = {})
    {
        return [=](uint32_t number, int64_t t) {
            int64_t due = std::llround(number * 1e6 / packetsPerSecond);
            for (const auto& [from, to] : stalls)
                if (due >= from * 1e6 && due < to * 1e6)
                    due = int64_t(to * 1e6);
            return std::max<int64_t>(0, due - t);
        };
    }

    // A framer at `rate` over a producer of packets (the multiplexor), read
    // at `pace`.
    void build(int32_t rate, Production production, Pace pace, unsigned room = 1 << 16, bool withListener = true)
    {
        build(rate, Schedule([production](uint32_t, int64_t t) { return std::llround(1e6 / production(t)); }), pace,
              room, withListener);
    }
    void build(int32_t rate, Schedule schedule, Pace pace, unsigned room = 1 << 16, bool withListener = true)
    {
        t0 = scheduler.now();
        auto number = std::make_shared<uint32_t>(0);
        auto* producer = ScriptedSource::createNew(*env, [=](Unit& u) {
            const uint32_t n = (*number)++;
            u = unit(packet(n), 0, schedule(n, scheduler.now() - t0));
            return true;
        });
        framer = TSPacketDelayFramer::createNew("relay", RELAY, rate, *env, producer);
        // The framer whose PID table a refill's end clears; read by nobody here.
        tsFramer = MPEG2TransportStreamFramer::createNew(*env, ScriptedSource::fromUnits(*env, {}, true));
        framer->m_tsFramer = tsFramer;
        if (withListener)
            framer->setEventListener(listener);
        FrameCollector& reader = collect(framer);
        reader.roomForNext = [room] { return room; };
        reader.pauseAfter = [this, pace](const FrameCollector::Frame& frame) {
            return pace(scheduler.now() - t0, frame.durationInMicroseconds);
        };
        reader.start();
    }

    int64_t t0 = scheduler.now();
    double seconds() const { return (scheduler.now() - t0) / 1e6; }

    // Runs `secondsToRun` seconds, noting each state change.
    void runFor(double secondsToRun)
    {
        const int64_t end = scheduler.now() + int64_t(secondsToRun * 1e6);
        while (scheduler.now() < end) {
            scheduler.runFor(std::min<int64_t>(10000, end - scheduler.now()));
            const State state = framer->getBufferState();
            if (states.empty() || states.back().second != state)
                states.emplace_back(scheduler.now() - t0, state);
        }
    }
    std::vector<State> stateSequence() const
    {
        std::vector<State> sequence;
        for (const auto& [when, state] : states)
            sequence.push_back(state);
        return sequence;
    }
    bool logged(Logger::LogLevel level, const std::string& text)
    {
        const auto messages = log.capture->messages(level);
        return std::any_of(messages.begin(), messages.end(),
                           [&](const std::string& m) { return m.find(text) != std::string::npos; });
    }
    size_t count(Logger::LogLevel level, const std::string& text)
    {
        const auto messages = log.capture->messages(level);
        return size_t(std::count_if(messages.begin(), messages.end(),
                                    [&](const std::string& m) { return m.find(text) != std::string::npos; }));
    }
};

TEST_F(DelayFramer, takesTheRelaysRateInWholePacketsAndFiveSecondsOfRing)
{
    struct Case {
        int bitRate;
        int32_t expected;
        uint32_t ring;
        bool invalid;
    };
    for (const Case& c : {Case{0, 9998592, 6249120, true}, Case{1000, 9998592, 6249120, true},
                          Case{1503, 9998592, 6249120, true}, Case{-3000000, 9998592, 6249120, true},
                          Case{1504, 1504, 940, false}, Case{5000000, 4999296, 3124560, false}}) {
        SCOPED_TRACE(c.bitRate);
        log.renew();
        auto* f = TSPacketDelayFramer::createNew("relay", RELAY, c.bitRate, *env, ScriptedSource::fromUnits(*env, {}));
        EXPECT_EQ(c.expected, f->getBitRate());
        EXPECT_EQ(c.invalid, logged(Logger::ERROR, "SESSION[relay] TSPacketDelayFramer INVALID BIT RATE, DEFAULTING TO 10 mbits"));
        EXPECT_TRUE(log.capture->has(Logger::INFO, "SESSION[relay] CIRCULAR BUFFER(" + std::to_string(c.ring) +
                                                       "), BITRATE(" + std::to_string(c.expected) + ")"));
        Medium::close(f);
    }
}

TEST_F(DelayFramer, startsAboveATenthOfTheRingAndHandsOnOneDatagramBlockPerRequest)
{
    build(RATE, steady(250), speed(1.0));
    runFor(40);
    const auto& frames = collector->frames;
    ASSERT_GT(frames.size(), 1000u);
    // 10 % of 235,000 bytes is 125 packets: half a second of stream.
    EXPECT_NEAR(0.5, (frames[0].arrivalUs - t0) / 1e6, 0.02);
    EXPECT_TRUE(logged(Logger::INFO, "SESSION[relay] STARTED AT "));
    EXPECT_TRUE(logged(Logger::INFO, "), FIRST, DUR = 28000"));
    for (const auto& frame : frames) {
        ASSERT_EQ(1316u, frame.bytes.size()) << "7 packets: MAX_UDP_PACKET_SIZE is 1328";
        ASSERT_EQ(28000u, frame.durationInMicroseconds);
        ASSERT_EQ(frame.arrivalUs, us(frame.presentationTime)) << "stamped with the wall clock when handed on";
    }
    // Every packet once, in order.
    const Bytes all = collector->allBytes();
    for (uint32_t n = 0; n < all.size() / 188; ++n)
        ASSERT_EQ(packet(n), Bytes(all.begin() + n * 188, all.begin() + (n + 1) * 188)) << n;
    EXPECT_EQ((std::vector<State>{State::BUFFER_STATE_INIT, State::BUFFER_STATE_NORMAL}), stateSequence());
    const auto info = log.capture->messages(Logger::INFO);
    const auto stats = std::find_if(info.begin(), info.end(), [](const std::string& m) {
        return m.rfind("SESSION[relay] -> STATS: USAGE AVG(", 0) == 0;
    });
    ASSERT_NE(info.end(), stats);
    EXPECT_NEAR(0.1, std::stod(stats->substr(stats->find('(') + 1)), 0.02) << *stats;
    EXPECT_EQ(GLOBAL_ERROR_LAST_RTP_RELAY_ID, int32_t(RELAY));
}

// However fast the reader asks, each block leaves at its place on the
// stream's timeline: the sink behind sends a constant rate, also after the
// ring has run dry behind a multiplexor that then goes on at the rate,
// owing nothing.
TEST_F(DelayFramer, keepsEveryBlockToItsPlaceOnTheStreamsTimeline)
{
    // The multiplexor stalls from 10 s to 12 s (one packet in between).
    build(RATE, [](int64_t t) { return t >= 10000000 && t < 12000000 ? 0.5 : 250.0; }, speed(1000));
    runFor(20);
    const auto& frames = collector->frames;
    ASSERT_GT(frames.size(), 500u);
    size_t dry = 0;
    for (size_t i = 1; i < frames.size(); ++i) {
        const int64_t gap = frames[i].arrivalUs - frames[i - 1].arrivalUs;
        ASSERT_GE(gap, 28000) << i << ": no block before its time";
        dry += gap > 28000;
    }
    EXPECT_LE(dry, 2u) << "one longer gap while the ring was dry";
    EXPECT_TRUE(logged(Logger::INFO, "SESSION[relay] STARTED AT "));
}

// A stall of the relay's thread (a loaded machine), or of the multiplexor
// alone that then makes up the time (its input came late, in a burst): the
// blocks behind their place go out at once until the output is back on the
// stream's timeline, with the stream's delay through the ring back at its
// start (half a second). Three stalls of 1.5 s neither add up to a level
// too high nor lose a packet.
TEST_F(DelayFramer, catchesUpAfterAStallRatherThanKeepItAsDelay)
{
    const std::vector<std::pair<double, double>> stalls = {{4, 5.5}, {7.5, 9}, {11, 12.5}};
    for (const bool threadStalls : {true, false}) {
        SCOPED_TRACE(threadStalls ? "the thread stalls" : "the multiplexor stalls");
        build(RATE, onTheClock(250, threadStalls ? std::vector<std::pair<double, double>>{} : stalls), speed(1000));
        for (const auto& [from, to] : stalls) {
            runFor(from - seconds());
            if (threadStalls)
                scheduler.stall(int64_t((to - from) * 1e6));
        }
        runFor(16 - seconds());
        const auto& frames = collector->frames;
        ASSERT_FALSE(frames.empty());
        const Bytes all = collector->allBytes();
        const uint32_t sent = uint32_t(all.size() / 188);
        for (uint32_t n = 0; n < sent; ++n)
            ASSERT_EQ(packet(n), Bytes(all.begin() + n * 188, all.begin() + (n + 1) * 188)) << "none lost: " << n;
        // The last packet's delay: from its time on the clock to its arrival.
        const double delay = (frames.back().arrivalUs - t0 - (sent - 1) * 4000.0) / 1e6;
        EXPECT_NEAR(0.5, delay, 0.05) << "the stream's delay through the ring, at the end";
        EXPECT_FALSE(logged(Logger::WARN, "Buffer level too high"));
        EXPECT_EQ((std::vector<State>{State::BUFFER_STATE_INIT, State::BUFFER_STATE_NORMAL}), stateSequence());
        endRun();
    }
}

// The level control: a multiplexor slower than the stream's rate, a reader
// slower than it, or one that stalls, moves the framer through its states.
// (No reader takes blocks faster than the stream's rate: the output keeps
// to the stream's timeline.)
struct LevelCase {
    const char* name;
    std::function<double(int64_t)> production;
    std::function<int64_t(int64_t, unsigned)> pace;
    double seconds;
    std::vector<State> sequence;
    std::vector<std::string> messages; // texts in the log
};

TEST_F(DelayFramer, movesThroughItsLevelStatesAsInputAndOutputDrift)
{
    using S = State;
    const std::vector<LevelCase> cases = {
        {"a slow multiplexor empties the ring: two low windows, then a refill", steady(250 / 1.5), speed(1.0), 75,
         {S::BUFFER_STATE_INIT, S::BUFFER_STATE_NORMAL, S::BUFFER_STATE_LOW, S::BUFFER_STATE_REFILL_LOW,
          S::BUFFER_STATE_NORMAL},
         {"-> BUFFER STATE LOW  ZONE REACHED", "-> BUFFER STATE LOW REFILL STATE STARTING",
          "-> BUFFER STATE FROM LOW TO TARGET NOW, USAGE = ", "-> RESET TS FRAMER TABLES"}},
        {"a slow reader fills it past 85 %: input dropped until it is nearly empty", steady(250), speed(0.7), 28,
         {S::BUFFER_STATE_INIT, S::BUFFER_STATE_NORMAL, S::BUFFER_STATE_REFILL_HIGH, S::BUFFER_STATE_NORMAL},
         {"Buffer level too high, setting high threshold, USAGE = 0.85",
          "-> BUFFER STATE FROM HIGH TO TARGET NOW, USAGE = ", "-> RESET TS FRAMER TABLES"}},
        // Stalled for 3.5 s, then in step at about 80 %: two high windows.
        {"a reader that stalls once: two high windows, then a refill", steady(250), stalled(1, 4.5), 80,
         {S::BUFFER_STATE_INIT, S::BUFFER_STATE_NORMAL, S::BUFFER_STATE_HIGH, S::BUFFER_STATE_REFILL_HIGH,
          S::BUFFER_STATE_NORMAL},
         {"-> BUFFER STATE HIGH ZONE REACHED", "-> BUFFER STATE HIGH REFILL STATE STARTING",
          "-> BUFFER STATE FROM HIGH TO TARGET NOW"}},
        // Low for the first window, high for the second: the switch makes no
        // sense, and the level check goes on with the next window.
        {"low, then high: the check goes on", [](int64_t t) { return t < 31000000 ? 250 / 1.5 : 250.0; },
         stalled(31, 35), 100,
         {S::BUFFER_STATE_INIT, S::BUFFER_STATE_NORMAL, S::BUFFER_STATE_LOW, S::BUFFER_STATE_HIGH,
          S::BUFFER_STATE_REFILL_HIGH, S::BUFFER_STATE_NORMAL},
         {"-> BUFFER STATE SWITCHING FROM LOW TO HIGH, NO SENSE!", "-> BUFFER STATE HIGH REFILL STATE STARTING"}},
    };
    for (const LevelCase& c : cases) {
        SCOPED_TRACE(c.name);
        build(RATE, c.production, c.pace);
        runFor(c.seconds);
        EXPECT_EQ(c.sequence, stateSequence());
        for (const std::string& message : c.messages)
            EXPECT_TRUE(logged(Logger::INFO, message) || logged(Logger::WARN, message) || logged(Logger::ERROR, message))
                << message;
        EXPECT_TRUE(listener->events.empty());
        endRun();
    }
}

// A ring too small to wrap behind a reader that stopped asking overflows:
// one error for the relay reaches its listener, and input is dropped.
// Without a live listener the framer starts over by itself.
TEST_F(DelayFramer, reportsAnOverflowOnceToTheRelaysListener)
{
    const int32_t lowRate = 150400; // 100 packets/s: a 94,000-byte ring
    build(lowRate, steady(100), never());
    runFor(10);
    ASSERT_EQ(1u, collector->frames.size()) << "the first block, then the reader stopped asking";
    ASSERT_EQ(1u, listener->events.size());
    EXPECT_EQ(RELAY, listener->events[0]->m_code);
    EXPECT_EQ(0u, listener->events[0]->m_message.find(
                      "SESSION[relay] Circular buffer overflow, setting error state, USAGE = 0.8"));
    EXPECT_NE(std::string::npos, listener->events[0]->m_message.find(", forcing restart"));
    EXPECT_EQ(State::BUFFER_STATE_ERROR, framer->getBufferState());
    EXPECT_EQ(1u, count(Logger::ERROR, "SESSION[relay] Circular buffer overflow, setting error state"));
    runFor(20);
    EXPECT_EQ(1u, listener->events.size()) << "one error until the relay is restarted";

    endRun();
    build(lowRate, steady(100), never(), 1 << 16, false);
    runFor(10);
    EXPECT_TRUE(logged(Logger::ERROR, "SESSION[relay] Circular buffer overflow, missing error event notifier!!!"));
    EXPECT_TRUE(logged(Logger::INFO, "SESSION[relay] TSPacketDelayFramer::resetBuffer DONE!"));
    EXPECT_GE(count(Logger::INFO, "SESSION[relay] STARTED AT "), 2u) << "it started over";
    EXPECT_NE(State::BUFFER_STATE_ERROR, framer->getBufferState());
}

TEST_F(DelayFramer, neverPassesTheReadersRoomWhateverTheDatagramLimit)
{
    const uint32_t saved = MAX_UDP_PACKET_SIZE;
    struct Case {
        const char* name;
        uint32_t maxUdp;
        unsigned room;
        size_t largest;
    };
    for (const Case& c : {Case{"a reader smaller than a block", 1328, 1000, 940},
                          Case{"a datagram limit beyond the ring's guaranteed room", 65000, 1 << 16, 12220}}) {
        SCOPED_TRACE(c.name);
        MAX_UDP_PACKET_SIZE = c.maxUdp;
        build(RATE, steady(250), speed(1.0), c.room);
        runFor(5);
        ASSERT_GT(collector->frames.size(), 10u);
        EXPECT_FALSE(collector->overRoom);
        size_t largest = 0;
        for (const auto& frame : collector->frames) {
            largest = std::max(largest, frame.bytes.size());
            ASSERT_EQ(0u, frame.bytes.size() % 188);
        }
        EXPECT_EQ(c.largest, largest);
        const Bytes all = collector->allBytes();
        for (uint32_t n = 0; n < all.size() / 188; ++n)
            ASSERT_EQ(packet(n), Bytes(all.begin() + n * 188, all.begin() + (n + 1) * 188)) << n;
        EXPECT_TRUE(listener->events.empty());
        endRun();
    }
    MAX_UDP_PACKET_SIZE = saved;
}

} // namespace
