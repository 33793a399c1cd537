// H.264 parameter sets as encoders make them (libx264's, taken from the
// ffmpeg-made fixtures of tests/media) and as a hostile or broken SDP gives
// them: the facts read, and every bad sprop-parameter-sets refused with its
// reason.
#include "H264ParameterSets.h"
#include "HexBytes.h"

#include <Base64.hh>

#include <gtest/gtest.h>

#include <memory>

using namespace Veltora;

namespace {

// Gives the raw bytes of one base64 record, so that a kept set can be compared byte for byte.
// base64Decode hands back an array the caller owns and writes its length to size; the array form
// of unique_ptr frees it with delete[] once the bytes are copied.
std::vector<uint8_t> decoded(const std::string& base64)
{
    unsigned size = 0;
    std::unique_ptr<unsigned char[]> bytes(base64Decode(base64.c_str(), static_cast<unsigned>(base64.size()), size));
    return std::vector<uint8_t>(bytes.get(), bytes.get() + size);
}

struct Encoder {
    const char* fixture;
    // Two base64 records parted by a comma, the SPS before the PPS.
    std::string sprop;
    unsigned reorderDepth;
    // In ticks of 1/90000 s: 90000 / 25 = 3600, 90000 * 1001 / 30000 = 3003, 90000 / 50 = 1800.
    uint64_t frameTicks;
};

// libx264's sets: -bf 3 (b-pyramid) and -bf 0 at 25 frames/s, -bf 3 at
// 30000/1001 and at 1080p50.
const std::vector<Encoder> ENCODERS = {
    {"rw-bframes.mkv", "Z2QAHqzZQKAv+XARAAADAAEAAAMAMg8WLZY=,aO+8sA==", 2, 3600},
    {"rw-nobframes.mkv", "Z2QAHqy0BQF/y4CIAAADAAgAAAMBkHixdQ==,aO88sA==", 0, 3600},
    {"rw-2997.mkv", "Z2QAHqzZQKAv+XARAAADA+kAAOpgDxYtlg==,aO+8sA==", 2, 3003},
    {"rw-1080p50.mkv", "Z2QAKqzZQHgCJ+XARAAAAwAEAAADAZA8YMZY,aO+8sA==", 2, 1800},
};

TEST(H264ParameterSets, readsTheReorderDepthAndFrameTimeOfAnEncodersSets)
{
    for (const Encoder& e : ENCODERS) {
        SCOPED_TRACE(e.fixture);
        H264::ParameterSets sets;
        std::string problem;
        ASSERT_TRUE(H264::decodeSpropParameterSets(e.sprop, sets, problem)) << problem;
        H264::SequenceFacts facts;
        ASSERT_TRUE(H264::parseSequenceParameterSet(sets.sps.data(), sets.sps.size(), facts));
        EXPECT_TRUE(facts.hasReorderDepth);
        EXPECT_EQ(e.reorderDepth, facts.maxNumReorderFrames);
        EXPECT_EQ(e.frameTicks, facts.frameTicks());
        EXPECT_TRUE(H264::isWholePictureParameterSet(sets.pps.data(), sets.pps.size()));
    }
}

TEST(H264ParameterSets, aParameterSetCutAnywhereIsNotWhole)
{
    for (const Encoder& e : ENCODERS) {
        H264::ParameterSets sets;
        std::string problem;
        ASSERT_TRUE(H264::decodeSpropParameterSets(e.sprop, sets, problem));
        for (const std::vector<uint8_t>* set : {&sets.sps, &sets.pps}) {
            // Starts at 0, so an empty set is tried too, and stops one byte short of the whole
            // set.
            for (size_t size = 0; size < set->size(); ++size) {
                SCOPED_TRACE(std::string(e.fixture) + ", " + std::to_string(size) + " of " +
                             std::to_string(set->size()) + " bytes");
                // The pointer still leads to the whole set and just the length shrinks, so a check
                // that read on past its length could find the set complete and fail here.
                EXPECT_FALSE(H264::isUsableParameterSet(set->data(), size));
            }
            // The counterpart to the loop: a check that refused everything would pass the cuts but
            // not this.
            EXPECT_TRUE(H264::isUsableParameterSet(set->data(), set->size()));
        }
    }
}

TEST(H264ParameterSets, aBadSpropTextGivesNoSetsAndSaysWhy)
{
    // A good pair, which the cases damage in one place, cut down or leave a half out of.
    const std::string sps = "Z2QAHqzZQKAv+XARAAADAAEAAAMAMg8WLZY=", pps = "aO+8sA==";
    const struct {
        const char* what;
        std::string text;
        // A part of the expected message, not all of it. Records count from 1 and an empty one
        // counts: in "sps,,pps" the fault is in record 2. With both sets absent, the SPS is the
        // one named.
        const char* problem;
    } cases[] = {
        {"a character outside base64", "Z2QAHqzZQ*Av+XARAAADAAEAAAMAMg8WLZY=," + pps, "malformed base64 in record 1"},
        {"padding inside", "Z2QA=qzZQKAv+XARAAADAAEAAAMAMg8WLZY=," + pps, "malformed base64 in record 1"},
        {"a length no base64 has", sps + ",aO+8s", "malformed base64 in record 2"},
        {"an empty record", sps + ",," + pps, "malformed base64 in record 2"},
        {"the SPS cut short", "Z2QAHqzZQKAv+XAR," + pps, "truncated or malformed SPS in record 1"},
        {"absurdly large", "Z2QA" + std::string(4000, 'A') + "," + pps, "characters: larger than any parameter set"},
        {"a slice, not a parameter set", "ZYiEAA==," + pps, "is no SPS or PPS (NAL type 5)"},
        {"no PPS", sps, "no PPS"},
        {"no SPS", pps, "no SPS"},
        {"nothing", "", "no SPS"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        H264::ParameterSets sets;
        // Filled beforehand so that the check for empty sets below proves a refusal clears what
        // the caller passed in, rather than leaving an old SPS to be used.
        sets.sps = {1, 2, 3};
        std::string problem;
        EXPECT_FALSE(H264::decodeSpropParameterSets(c.text, sets, problem));
        EXPECT_NE(std::string::npos, problem.find(c.problem)) << problem;
        EXPECT_TRUE(sets.sps.empty() && sets.pps.empty());
    }
}

TEST(H264ParameterSets, theFirstSetOfEachKindIsKeptAndAnSpsWithoutVuiHasNoFacts)
{
    // Two SPS and two PPS: the first of each. A Baseline SPS of 176x144
    // without VUI, as many cameras send (its fields as ffmpeg's
    // trace_headers reads them): parsed, neither depth nor timing.
    const std::string baseline = "Z0LAHtoLE5A=";
    H264::ParameterSets sets;
    std::string problem;
    ASSERT_TRUE(H264::decodeSpropParameterSets(baseline + ",aM48gA==,Z2QAHqzZQKAv+XARAAADAAEAAAMAMg8WLZY=,aO+8sA==",
                                               sets, problem))
        << problem;
    // The later SPS in the text has a reorder depth and timing, so if it replaced the first, the
    // checks on the facts below would fail as well.
    EXPECT_EQ(decoded(baseline), sets.sps);
    EXPECT_EQ(decoded("aM48gA=="), sets.pps);
    H264::SequenceFacts facts;
    ASSERT_TRUE(H264::parseSequenceParameterSet(sets.sps.data(), sets.sps.size(), facts));
    EXPECT_FALSE(facts.hasReorderDepth);
    EXPECT_FALSE(facts.hasTiming);
    // A frame time of 0 means unknown, so a caller has to test for it before dividing or stepping
    // by it.
    EXPECT_EQ(0u, facts.frameTicks());
}

TEST(H264ParameterSets, readsTheRecoveryPointOfAnSeiAndRefusesOneThatDoesNotParse)
{
    // libx264's recovery-point SEIs as its open GOP (recovery_frame_cnt 0,
    // exact match) and periodic intra refresh (38) send them, its picture
    // timing SEI of 1080i, and what a broken or hostile source sends.
    const struct {
        const char* what;
        // The NAL header byte, then payload type, size and payload. In the intra refresh row, 04
        // f1 starts with the bits 00000 1 00111, an Exp-Golomb code: 32 - 1 + 7 = 38. In the
        // emulation prevention row the size 3 counts bytes after the 03 is taken out of 00 00 03
        // 00; counted with it, the next message would start a byte early and the recovery point be
        // missed.
        std::string nal;
        H264::RecoveryPoint found;
        // Compared for FOUND alone; in the other rows the 0 is a filler.
        uint32_t count;
    } cases[] = {
        {"open GOP", "060601c480", H264::RecoveryPoint::FOUND, 0},
        {"intra refresh", "06060204f180", H264::RecoveryPoint::FOUND, 38},
        {"picture timing only", "0601013280", H264::RecoveryPoint::NONE, 0},
        {"picture timing, then a recovery point", "060101320601c480", H264::RecoveryPoint::FOUND, 0},
        {"a payload type past 255", "06ff0101008006", H264::RecoveryPoint::NONE, 0},
        {"behind user data with an emulation prevention byte", "060503000003000601c480", H264::RecoveryPoint::FOUND,
         0},
        {"a payload that runs past the NAL unit", "060608c480", H264::RecoveryPoint::MALFORMED, 0},
        {"cut inside the payload size", "0606", H264::RecoveryPoint::MALFORMED, 0},
        {"a recovery point with no bits of its fields", "06060100" "80", H264::RecoveryPoint::MALFORMED, 0},
        {"no SEI", "419a0421", H264::RecoveryPoint::NONE, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> nal = hexBytes(c.nal);
        // A value no row expects, so a FOUND that leaves count unwritten fails even where 0 is
        // right.
        uint32_t count = 12345;
        EXPECT_EQ(c.found, H264::findRecoveryPoint(nal.data(), nal.size(), count));
        if (c.found == H264::RecoveryPoint::FOUND) {
            EXPECT_EQ(c.count, count);
        }
    }
}

TEST(H264ParameterSets, readsTheSliceTypeFrameNumberRangeAndDecodeBuffering)
{
    const struct {
        const char* what;
        std::string nal;
        // The slice type folded into 0 to 4. After the header byte, 9e is 1 00111 10: first
        // macroblock 0, then 6, which is 6 - 5 = 1, a B slice. In the same way 88 holds 7, giving
        // 2, and 9a holds 5, giving 0.
        unsigned type;
    } slices[] = {
        {"IDR picture", "65888421", 2}, {"P slice", "419a0421", 0}, {"B slice", "019e0421", 1}, {"slice_type 6", "019c", 1},
    };
    for (const auto& c : slices) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> nal = hexBytes(c.nal);
        unsigned type = 99;
        ASSERT_TRUE(H264::sliceType(nal.data(), nal.size(), type));
        EXPECT_EQ(c.type, type);
    }
    unsigned type = 0;
    // Two inputs with no slice type to read: a NAL unit of another kind, and a slice that ends
    // after its header byte.
    const std::vector<uint8_t> sei = hexBytes("060601c480"), cut = hexBytes("41");
    EXPECT_FALSE(H264::sliceType(sei.data(), sei.size(), type));
    EXPECT_FALSE(H264::sliceType(cut.data(), cut.size(), type));

    H264::ParameterSets sets;
    std::string problem;
    ASSERT_TRUE(H264::decodeSpropParameterSets(ENCODERS[0].sprop, sets, problem));
    H264::SequenceFacts facts;
    ASSERT_TRUE(H264::parseSequenceParameterSet(sets.sps.data(), sets.sps.size(), facts));
    // A base-2 logarithm: frame numbers run from 0 to 15 and then wrap.
    EXPECT_EQ(4u, facts.log2MaxFrameNum);
    // Differs from this set's reorder depth of 2, so a parser that mixed up the two fields would
    // be caught.
    EXPECT_EQ(4u, facts.maxDecFrameBuffering);
    // Both ids are expected to be 0, so they start at 9 to show that the call wrote them.
    unsigned ppsId = 9, spsId = 9;
    ASSERT_TRUE(H264::pictureParameterSetIds(sets.pps.data(), sets.pps.size(), ppsId, spsId));
    EXPECT_EQ(0u, ppsId);
    EXPECT_EQ(0u, spsId);
}

} // namespace
