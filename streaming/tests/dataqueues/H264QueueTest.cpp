// The H.264 data queue over scripted NAL units: held back until the first
// parameter set (or ready at once with the SDP's), then NAL by NAL with its
// record (number, picture, duration to the next NAL unit, type), the last
// NAL unit of a run handed on at its end, newer parameter sets kept,
// malformed SDP sets ignored, oversized NAL units dropped whole, one buffer
// error per run.
#include "CapturingLogger.h"
#include "QueueHarness.h"

#include "DataQueues/RTPDataQueueH264.h"
#include "H264ParameterSets.h"
#include "H264SliceHeaders.h"

#include <gtest/gtest.h>

using namespace Veltora;

namespace {

std::vector<uint8_t> nal(uint8_t type, size_t size = 40, uint8_t fill = 0x55)
{
    std::vector<uint8_t> bytes(size, fill);
    bytes[0] = static_cast<uint8_t>(0x60 | type);
    return bytes;
}

class H264Queue : public ::testing::Test {
protected:
    QueueHarness<RTPDataQueueH264> h{[](RTPSource* source) -> std::shared_ptr<RTPSourceWrap> {
        return createObject<RTPSourceWrapH264>(source, nullptr, 7u, 3u, 7000u, "video", "H264", 0x42c01eu, "");
    }};
};

TEST_F(H264Queue, startsWithTheFirstParameterSetThenHandsOnEachNalUnitWithItsRecord)
{
    struct Step {
        uint8_t type;
        int64_t timeUs;
    };
    const std::vector<Step> script = {
        {1, 0},                     // a slice before any parameter set: not delivered
        {7, 40000}, {8, 40000},     // the SPS is delivered first, the PPS completes the pair
        {5, 40000},                 // IDR, same picture
        {1, 80000},                 // next picture
        {6, 120000}, {1, 120000},   // SEI and slice of one picture
        {1, 100000},                // time going back (pictures in decode order)
        {1, 160000},                // last of the run: handed on at its end
    };
    h.startRun();
    for (size_t i = 0; i < script.size(); ++i)
        h.feed(nal(script[i].type, 40, static_cast<uint8_t>(i)), at(script[i].timeUs));
    h.run();
    h.endRun();

    struct Expected {
        size_t step;
        uint64_t frameNumber;
        uint32_t duration;
    };
    const std::vector<Expected> expected = {
        {1, 0, 0}, {2, 0, 0}, {3, 0, 40000}, {4, 1, 40000}, {5, 2, 0},
        {6, 2, 20000}, // ends its picture: the distance to the next one, earlier as it is
        {7, 3, 60000},
        {8, 4, 60000}, // the run's last: the picture duration seen last
    };
    const auto frames = h.collector->frames();
    ASSERT_EQ(expected.size(), frames.size());
    for (size_t k = 0; k < expected.size(); ++k) {
        SCOPED_TRACE("delivered NAL unit " + std::to_string(k));
        const Step& step = script[expected[k].step];
        EXPECT_EQ(nal(step.type, 40, static_cast<uint8_t>(expected[k].step)), frames[k].bytes);
        EXPECT_EQ(1u, frames[k].attached);
        EXPECT_EQ(k, frames[k].nalNumber);
        EXPECT_EQ(step.type, frames[k].nalType);
        EXPECT_EQ(expected[k].frameNumber, frames[k].frameNumber);
        EXPECT_EQ(expected[k].duration, frames[k].duration);
        EXPECT_EQ(at(step.timeUs).tv_sec, frames[k].time.tv_sec);
        EXPECT_EQ(at(step.timeUs).tv_usec, frames[k].time.tv_usec);
    }
    EXPECT_EQ(1u, h.collector->byes());
    EXPECT_TRUE(h.queue->isDataDescriptorsReady());
    EXPECT_EQ(nal(7, 40, 1), std::vector<uint8_t>(h.queue->getSPS()->getData(),
                                                   h.queue->getSPS()->getData() + h.queue->getSPS()->getSize()));
    // Every frame read was told, under the queue's source index.
    EXPECT_EQ((std::map<unsigned, unsigned>{{3u, static_cast<unsigned>(script.size())}}), h.notifications->counts());
    EXPECT_TRUE(h.errors->errors().empty());
}

// A non-IDR slice of frame_num 0 for `sequence` (`field` -1: a frame),
// with a byte of slice data after its header.
std::vector<uint8_t> sliceOf(unsigned firstMb, const H264::SequenceFacts& sequence, int field = -1)
{
    std::vector<uint8_t> nal = sliceHeaderNal(0x41, firstMb, 0, sequence, field);
    nal.push_back(0x21);
    return nal;
}

// Pictures whose times stand still are told apart where the stream itself
// begins the next access unit, with or without the sender's marker bit (a
// sender may set none: RFC 6184 makes it a hint), also within one packet
// (an aggregation): once a picture holds a whole frame (a frame picture or
// both fields of one), a NAL unit that begins a picture (its first slice,
// a delimiter, a parameter set or SEI) begins the next one, and the picture
// it ends carries the picture duration seen last. A slice that continues
// its picture, the second field of a pair, and the NAL units that lead a
// picture stay with it.
TEST(H264QueueStandingTimes, eachPictureOfATimeThatStandsStillEndsWhereTheStreamBeginsTheNext)
{
    struct Unit {
        std::vector<uint8_t> bytes;
        int64_t timeUs;
        uint16_t packet;
    };
    // libx264's interlaced SPS (frame_mbs_only_flag 0) and PPS.
    const std::vector<uint8_t> interlacedSps = {0x67, 0x64, 0x00, 0x15, 0xac, 0xe4, 0x05, 0x04, 0x3f, 0x2e, 0x02, 0x20,
                                                0x00, 0x00, 0x03, 0x00, 0x20, 0x00, 0x00, 0x06, 0x43, 0xe2, 0x85, 0x49};
    const std::vector<uint8_t> interlacedPps = {0x68, 0xfb, 0x83, 0xcb, 0x22, 0xc0};
    H264::SequenceFacts interlaced;
    ASSERT_TRUE(H264::parseSequenceParameterSet(interlacedSps.data(), interlacedSps.size(), interlaced));
    ASSERT_FALSE(interlaced.frameMbsOnly);
    const std::vector<uint8_t> firstSlice = {0x41, 0x88, 0x21}; // first_mb_in_slice 0
    const std::vector<uint8_t> nextSlice = {0x41, 0x40, 0x21};  // first_mb_in_slice 1
    const std::vector<uint8_t> delimiter = {0x09, 0xF0}, sei = {0x06, 0x05, 0x01, 0x00, 0x80};
    struct Case {
        const char* what;
        bool marked;
        std::vector<Unit> standing; // after an IDR picture at 0 and a picture at 40 ms
        std::vector<uint64_t> frameNumbers;
        std::vector<uint32_t> durations;
        bool fields = false; // the pictures are field pairs of the interlaced SPS
    };
    const std::vector<Case> cases = {
        {"marked pictures", true, {{firstSlice, 40000, 3}, {firstSlice, 40000, 4}, {firstSlice, 80000, 5}},
         {0, 0, 0, 1, 2, 3, 4}, {0, 0, 40000, 40000, 40000, 40000, 40000}},
        {"a delimiter and a slice", true, {{delimiter, 40000, 3}, {firstSlice, 40000, 4}, {firstSlice, 80000, 5}},
         {0, 0, 0, 1, 2, 2, 3}, {0, 0, 40000, 40000, 0, 40000, 40000}},
        {"no marker", false, {{firstSlice, 40000, 3}, {firstSlice, 40000, 4}, {firstSlice, 80000, 5}},
         {0, 0, 0, 1, 2, 3, 4}, {0, 0, 40000, 40000, 40000, 40000, 40000}},
        {"no marker, a delimiter, an SEI and a slice", false,
         {{delimiter, 40000, 3}, {sei, 40000, 4}, {firstSlice, 40000, 5}, {firstSlice, 80000, 6}},
         {0, 0, 0, 1, 2, 2, 2, 3}, {0, 0, 40000, 40000, 0, 0, 40000, 40000}},
        {"no marker, parameter sets and an IDR picture", false,
         {{{0x67, 0x42, 0xC0}, 40000, 3}, {{0x68, 0xCE}, 40000, 4}, {{0x65, 0x88, 0x84}, 40000, 5},
          {firstSlice, 80000, 6}},
         {0, 0, 0, 1, 2, 2, 2, 3}, {0, 0, 40000, 40000, 0, 0, 40000, 40000}},
        {"one packet", true, {{firstSlice, 40000, 2}, {firstSlice, 40000, 2}, {firstSlice, 80000, 3}},
         {0, 0, 0, 1, 2, 3, 4}, {0, 0, 40000, 40000, 40000, 40000, 40000}},
        {"a slice that goes on", true, {{nextSlice, 40000, 3}, {nextSlice, 40000, 4}, {firstSlice, 80000, 5}},
         {0, 0, 0, 1, 1, 1, 2}, {0, 0, 40000, 0, 0, 40000, 40000}},
        {"no marker, a slice that goes on", false, {{nextSlice, 40000, 3}, {nextSlice, 40000, 4}, {firstSlice, 80000, 5}},
         {0, 0, 0, 1, 1, 1, 2}, {0, 0, 40000, 0, 0, 40000, 40000}},
        {"no marker, field pairs",
         false,
         {{sliceOf(0, interlaced, 1), 40000, 3}, {sliceOf(0, interlaced, 0), 40000, 4},
          {sliceOf(0, interlaced, 1), 40000, 5}, {sliceOf(0, interlaced, 0), 80000, 6}},
         {0, 0, 0, 1, 1, 2, 2, 3},
         {0, 0, 40000, 0, 40000, 0, 40000, 40000},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QueueHarness<RTPDataQueueH264> h([](RTPSource* source) -> std::shared_ptr<RTPSourceWrap> {
            return createObject<RTPSourceWrapH264>(source, nullptr, 7u, 3u, 7000u, "video", "H264", 0x42c01eu, "");
        });
        std::vector<Unit> units;
        if (c.fields) {
            // The first picture a field pair too.
            units = {{interlacedSps, 0, 0}, {interlacedPps, 0, 0}, {sliceOf(0, interlaced, 0), 0, 1},
                     {sliceOf(0, interlaced, 0), 40000, 2}};
            units[2].bytes[0] = 0x65;
        } else {
            units = {{{0x67, 0x42, 0xC0}, 0, 0}, {{0x68, 0xCE}, 0, 0}, {{0x65, 0x88, 0x84}, 0, 1}, {firstSlice, 40000, 2}};
        }
        units.insert(units.end(), c.standing.begin(), c.standing.end());
        h.startRun();
        for (const Unit& unit : units)
            h.feed(unit.bytes, at(unit.timeUs), c.marked && unit.packet != 0, unit.packet);
        h.run();
        h.endRun();
        const auto frames = h.collector->frames();
        ASSERT_EQ(c.frameNumbers.size(), frames.size());
        for (size_t k = 0; k < frames.size(); ++k) {
            SCOPED_TRACE("NAL unit " + std::to_string(k));
            EXPECT_EQ(c.frameNumbers[k], frames[k].frameNumber);
            EXPECT_EQ(c.durations[k], frames[k].duration);
        }
    }
}

TEST_F(H264Queue, aNewerParameterSetReplacesTheKeptOneAndLeavesCopiesAlone)
{
    h.startRun();
    h.feed(nal(7, 20, 0xA1), at(0));
    h.feed(nal(8, 8, 0xB1), at(0));
    h.feed(nal(5, 100), at(0));
    h.run();
    const auto firstSps = h.queue->getSPS();
    const auto firstPps = h.queue->getPPS();
    h.feed(nal(7, 20, 0xA1), at(40000)); // the same bytes: kept as it was
    h.run();
    EXPECT_EQ(firstSps, h.queue->getSPS());
    h.feed(nal(7, 24, 0xA2), at(80000));
    h.feed(nal(8, 8, 0xB2), at(80000));
    h.feed(nal(1, 100), at(80000));
    h.run();
    h.endRun();
    EXPECT_EQ(24u, h.queue->getSPS()->getSize());
    EXPECT_EQ(0xB2, h.queue->getPPS()->getData()[1]);
    EXPECT_EQ(20u, firstSps->getSize());
    EXPECT_EQ(0xA1, firstSps->getData()[1]);
    EXPECT_EQ(0xB1, firstPps->getData()[1]);
    EXPECT_EQ(7u, h.collector->count()); // every NAL unit from the first SPS on
}

TEST_F(H264Queue, aNalUnitLargerThanTheFrameBufferIsDroppedWholeNeverCut)
{
    h.startRun();
    h.feed(nal(7), at(0));
    h.feed(nal(8), at(0));
    h.feed(nal(5, RTPDataQueueH264::FRAME_BUFFER_SIZE + 1), at(0)); // dropped
    h.feed(nal(5, RTPDataQueueH264::FRAME_BUFFER_SIZE, 0x33), at(40000)); // the largest taken
    h.feed(nal(1), at(80000));
    h.run();
    h.endRun();
    const auto frames = h.collector->frames();
    ASSERT_EQ(4u, frames.size());
    EXPECT_EQ(7u, frames[0].nalType);
    EXPECT_EQ(8u, frames[1].nalType);
    EXPECT_EQ(RTPDataQueueH264::FRAME_BUFFER_SIZE, frames[2].bytes.size());
    EXPECT_EQ(nal(5, RTPDataQueueH264::FRAME_BUFFER_SIZE, 0x33), frames[2].bytes);
    EXPECT_EQ(40000u, frames[1].duration); // to the next NAL unit taken
    EXPECT_EQ(5u, h.notifications->counts()[3]); // the dropped one was read too
}

TEST_F(H264Queue, withoutListenersNothingIsKeptAndNumberingStartsAgain)
{
    h.startRun();
    h.feed(nal(7), at(0));
    h.feed(nal(8), at(0));
    h.feed(nal(5), at(0));
    h.feed(nal(1), at(40000));
    h.run();
    ASSERT_EQ(3u, h.collector->count()); // the slice waits for the next NAL unit

    h.collector.reset(); // the only listener leaves
    h.feed(nal(1), at(80000));
    h.feed(nal(1), at(120000));
    h.run();
    EXPECT_EQ(0u, h.queue->getListenersCount());
    EXPECT_EQ(0.0f, h.queue->getUsageRatio());

    auto next = std::make_shared<FrameCollector>();
    h.queue->registerListener(next);
    h.feed(nal(1, 40, 0x77), at(160000));
    h.feed(nal(1), at(200000));
    h.run();
    h.endRun();
    const auto frames = next->frames();
    ASSERT_EQ(2u, frames.size());
    EXPECT_EQ(0x77, frames[0].bytes[1]);
    EXPECT_EQ(0u, frames[0].nalNumber);
    EXPECT_EQ(0u, frames[0].frameNumber);
    EXPECT_EQ(1u, frames[1].frameNumber);
}

// libx264's sets of a 640x360 stream, as an SDP carries them.
const std::string SPROP = "Z2QAHqzZQKAv+XARAAADAAEAAAMAMg8WLZY=,aO+8sA==";

TEST(H264QueueSdpSets, soundOnesMakeTheQueueReadyAtOnceAndBadOnesAreLoggedOnceAndIgnored)
{
    const struct {
        const char* what;
        std::string sprop;
        const char* problem; // nullptr: sound
    } cases[] = {
        {"sound", SPROP, nullptr},
        {"malformed base64", "Z2QAHqz*QKAv+XARAAADAAEAAAMAMg8WLZY=,aO+8sA==", "malformed base64 in record 1"},
        {"truncated", "Z2QAHqzZQKAv+XAR,aO+8sA==", "truncated or malformed SPS in record 1"},
        {"absurdly large", "Z2QA" + std::string(60000, 'A') + ",aO+8sA==", "larger than any parameter set"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto capture = std::make_shared<CapturingLogger>();
        const auto classLogger = RTPDataQueueH264::logger;
        RTPDataQueueH264::logger = capture;
        {
            QueueHarness<RTPDataQueueH264> h{[&](RTPSource* source) -> std::shared_ptr<RTPSourceWrap> {
                return createObject<RTPSourceWrapH264>(source, nullptr, 7u, 3u, 7000u, "video", "H264", 0x64001eu,
                                                       c.sprop);
            }};
            EXPECT_EQ(c.problem == nullptr, h.queue->isDataDescriptorsReady());
            h.startRun();
            h.feed(nal(1), at(0));
            h.feed(nal(1), at(40000));
            h.run();
            // Sound SDP sets: the stream goes out from its first NAL unit;
            // else nothing before the stream's own parameter sets.
            EXPECT_EQ(c.problem == nullptr ? 1u : 0u, h.collector->count());
            h.feed(nal(7), at(80000));
            h.feed(nal(8), at(80000));
            h.feed(nal(5), at(80000));
            h.feed(nal(1), at(120000));
            h.run();
            h.endRun();
            EXPECT_TRUE(h.queue->isDataDescriptorsReady());
            EXPECT_EQ(c.problem == nullptr ? 6u : 4u, h.collector->count());
        }
        RTPDataQueueH264::logger = classLogger;
        const auto warnings = capture->messages(Logger::WARN);
        if (c.problem == nullptr) {
            EXPECT_TRUE(warnings.empty());
        } else {
            ASSERT_EQ(1u, warnings.size());
            EXPECT_NE(std::string::npos, warnings[0].find("sprop-parameter-sets of the SDP ignored (")) << warnings[0];
            EXPECT_NE(std::string::npos, warnings[0].find(c.problem)) << warnings[0];
        }
    }
}

TEST_F(H264Queue, aFullRingStopsReadingWithOneErrorPerRun)
{
    auto holder = std::make_shared<FrameCollector>(true); // a client that never lets go
    h.queue->registerListener(holder);
    const size_t NAL_SIZE = 700 * 1024;
    h.startRun();
    h.feed(nal(7), at(0));
    h.feed(nal(8), at(0));
    for (int i = 0; i < 12; ++i) // 8.2 MiB into a 6 MiB ring
        h.feed(nal(1, NAL_SIZE), at(40000 * (i + 1)));
    h.run();
    const unsigned readsAtError = h.stream.source().reads();
    h.run();
    EXPECT_EQ(readsAtError, h.stream.source().reads()) << "reading stopped";
    const auto errors = h.errors->errors();
    ASSERT_EQ(1u, errors.size());
    EXPECT_EQ("SESSION[relay] deliverNextData video H264, BUFFER ERROR, STOPPING RELAY", errors[0].first);
    EXPECT_EQ(7u, errors[0].second);
    h.endRun();

    // The next run reads again, and its buffer error is reported again.
    h.queue->registerListener(holder);
    h.startRun();
    h.run();
    EXPECT_EQ(2u, h.errors->errors().size());
}

} // namespace
