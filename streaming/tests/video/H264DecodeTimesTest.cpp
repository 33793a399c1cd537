// Decode times of reordered H.264 pictures from their presentation times
// alone, as RTP carries them: libx264's b-pyramid order, no reordering, a
// join at a B-frame, a depth the SPS does not give, and one deeper than the
// SPS says.
#include "Framers/H264DecodeTimes.h"
#include "HexBytes.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace Veltora;

namespace {

using Finding = H264DecodeTimes::Finding;

H264::SequenceFacts sequence(unsigned depth, uint32_t unitsInTick = 1, uint32_t timeScale = 50)
{
    H264::SequenceFacts facts;
    facts.hasReorderDepth = true;
    facts.maxNumReorderFrames = depth;
    facts.hasTiming = true;
    facts.numUnitsInTick = unitsInTick;
    facts.timeScale = timeScale;
    return facts;
}

// Presentation times in frames of `frame` ticks after `origin`, in decode order.
struct DecodeRun {
    std::vector<int64_t> dts;
    std::vector<Finding> findings;
};
DecodeRun decode(H264DecodeTimes& times, const std::vector<int64_t>& frames, int64_t frame, int64_t origin = 900000)
{
    DecodeRun run;
    for (int64_t f : frames) {
        Finding finding;
        run.dts.push_back(times.next(origin + f * frame, finding));
        run.findings.push_back(finding);
    }
    return run;
}

// libx264 -bf 3 with b-pyramid: I0 P4 B2 b1 b3 P8 B6 b5 b7 ...
const std::vector<int64_t> PYRAMID = {0, 4, 2, 1, 3, 8, 6, 5, 7, 12, 10, 9, 11};

TEST(H264DecodeTimes, theSpsDepthGivesEvenlySpacedDecodeTimesNeverAfterTheirPictures)
{
    const struct {
        const char* what;
        unsigned depth;
        uint32_t unitsInTick, timeScale;
        std::vector<int64_t> pts;     // frames, decode order
        std::vector<int64_t> dts;     // frames
        int64_t frame;                // ticks
    } cases[] = {
        {"b-pyramid at 25/s", 2, 1, 50, PYRAMID, {-2, -1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 3600},
        {"b-pyramid at 30000/1001", 2, 1001, 60000, PYRAMID, {-2, -1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 3003},
        {"no reordering", 0, 1, 50, {0, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 5}, 3600},
        {"joined at a B-frame", 2, 1, 100, {3, 8, 6, 5, 7, 12, 10, 9, 11}, {1, 2, 3, 5, 6, 7, 8, 9, 10}, 1800},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        H264DecodeTimes times;
        times.setSequence(sequence(c.depth, c.unitsInTick, c.timeScale));
        const DecodeRun run = decode(times, c.pts, c.frame);
        ASSERT_EQ(c.dts.size(), run.dts.size());
        for (size_t i = 0; i < c.dts.size(); ++i) {
            EXPECT_EQ(900000 + c.dts[i] * c.frame, run.dts[i]) << "picture " << i;
            EXPECT_EQ(Finding::NONE, run.findings[i]) << "picture " << i;
        }
        EXPECT_EQ(c.frame, times.frameTicks());
    }
}

TEST(H264DecodeTimes, withoutTheSpsDepthTheReorderingSeenSetsItAndDecodeTimesNeverGoBack)
{
    H264DecodeTimes times;
    const DecodeRun run = decode(times, PYRAMID, 3600);
    EXPECT_EQ(Finding::DEPTH_LEARNT, run.findings[2]); // B2 after P4: one deep
    EXPECT_EQ(Finding::DEPTH_LEARNT, run.findings[3]); // b1 after P4 and B2: two
    EXPECT_EQ(2u, times.depth());
    EXPECT_FALSE(times.depthFromSequence());
    for (size_t i = 1; i < run.dts.size(); ++i)
        EXPECT_GE(run.dts[i], run.dts[i - 1]) << "picture " << i;
    // Once the depth is known (from P8 on), each picture is decoded before
    // it is shown, and the decode times step by a frame again.
    for (size_t i = 5; i < run.dts.size(); ++i)
        EXPECT_LE(run.dts[i], 900000 + PYRAMID[i] * 3600) << "picture " << i;
    EXPECT_EQ(3600, run.dts.back() - run.dts[run.dts.size() - 2]);
}

TEST(H264DecodeTimes, reorderingDeeperThanTheSpsSaysIsReportedAndFollowed)
{
    H264DecodeTimes times;
    times.setSequence(sequence(1));
    const DecodeRun run = decode(times, PYRAMID, 3600);
    EXPECT_EQ(Finding::DEEPER_THAN_SPS, run.findings[3]); // b1: two deep
    EXPECT_EQ(1, std::count(run.findings.begin(), run.findings.end(), Finding::DEEPER_THAN_SPS));
    EXPECT_EQ(2u, times.depth());
    for (size_t i = 1; i < run.dts.size(); ++i)
        EXPECT_GE(run.dts[i], run.dts[i - 1]) << "picture " << i;
}

TEST(H264DecodeTimes, aPresentationTimeBeforeTheLastDecodeTimeGoesOnATickAfterItAndIsReported)
{
    H264DecodeTimes times;
    times.setSequence(sequence(0));
    const DecodeRun before = decode(times, {0, 1, 2, 3}, 3600);
    Finding finding;
    EXPECT_EQ(before.dts.back() + 1, times.next(900000 + 3600, finding)); // back to frame 1
    EXPECT_EQ(Finding::DEEPER_THAN_SPS, finding);                    // frames 2 and 3 were decoded before it
    EXPECT_EQ(2u, times.depth());
    // After a restart (the caller's discontinuity) a run starts again,
    // with the depth seen: its first picture decoded two frames before it
    // is shown.
    times.restart();
    EXPECT_EQ(900000 + 8 * 3600, times.next(900000 + 10 * 3600, finding));
    EXPECT_EQ(Finding::NONE, finding);
}

TEST(H264DecodeTimes, aRunJoinedAtAnyPictureIsNeverHeldAndFallsInLineAfterTheNextIdrPicture)
{
    // libx264 -bf 3 at 25 pictures/s as the tests' fixtures have it, with
    // its own SPS (depth 2): b-pyramid (rw-bframes), and 1080i with
    // interlaced coding (1080i.mkv); an IDR picture every 25. The relay
    // joins at each picture of the first GOP. Its decode times step by at
    // least a frame (a decoder never takes two pictures a tick apart), are
    // never after their pictures, and soon after the next IDR picture are
    // the stream's own.
    const struct {
        const char* what;
        std::string sps;
        std::vector<int64_t> gop; // presentation times, decode order, frames
    } streams[] = {
        {"b-pyramid", "6764001eacd940a02ff97011000003000100000300320f162d96",
         {0, 4, 2, 1, 3, 8, 6, 5, 7, 12, 10, 9, 11, 16, 14, 13, 15, 20, 18, 17, 19, 24, 22, 21, 23}},
        {"1080i", "67640028acd94078044fde0220000003002000000643e2c5b2c0",
         {0, 2, 1, 3, 4, 5, 9, 7, 6, 8, 10, 13, 11, 12, 16, 14, 15, 19, 17, 18, 22, 20, 21, 24, 23}},
    };
    for (const auto& stream : streams) {
        const std::vector<uint8_t> sps = hexBytes(stream.sps);
        H264::SequenceFacts facts;
        ASSERT_TRUE(H264::parseSequenceParameterSet(sps.data(), sps.size(), facts)) << stream.what;
        std::vector<int64_t> pts;
        for (int64_t gop = 0; gop < 3; ++gop)
            for (int64_t k : stream.gop)
                pts.push_back(gop * 25 + k);
        for (size_t join = 1; join < 25; ++join) {
            SCOPED_TRACE(std::string(stream.what) + ", joined at picture " + std::to_string(join));
            H264DecodeTimes times;
            times.setSequence(facts);
            int64_t last = 0;
            for (size_t i = join; i < pts.size(); ++i) {
                // What the relay reads of a picture: an IDR picture, a B
                // picture (shown before the picture decoded before it), or other.
                const bool b = i > 0 && pts[i] < pts[i - 1];
                const auto kind = pts[i] % 25 == 0 ? H264DecodeTimes::Picture::IDR
                                  : b              ? H264DecodeTimes::Picture::B
                                                   : H264DecodeTimes::Picture::OTHER;
                Finding finding;
                const int64_t dts = times.next(900000 + pts[i] * 3600, finding, kind);
                EXPECT_EQ(Finding::NONE, finding) << "picture " << i;
                EXPECT_LE(dts, 900000 + pts[i] * 3600) << "picture " << i;
                if (i > join) {
                    EXPECT_GE(dts - last, 3600) << "picture " << i;
                }
                if (i >= 35) {
                    EXPECT_EQ(900000 + (int64_t(i) - 2) * 3600, dts) << "picture " << i;
                }
                last = dts;
            }
        }
    }
}

} // namespace
