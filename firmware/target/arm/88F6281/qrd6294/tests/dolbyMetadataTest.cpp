/*
 * Checks the Dolby metadata parser against frames built byte by byte. BitWriter packs the
 * payloads, FrameBuilder lays out syncs, segments and end marks, and goodFrame joins them into the
 * well-formed frame that the tests decode, damage or cut short. Expected values repeat the tables
 * and constants that filled the payloads, so an input and its expectation have to change together.
 */
#include "target/arm/88F6281/qrd6294/dolbyMetadata.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <random>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Writes fields most significant bit first from bit position 0 of a payload.
struct BitWriter {
    Bytes payload = Bytes(16, 0);
    unsigned position = 0;

    // The position carries over between calls, so fields pack without padding: 0x1F in 5 bits and
    // then 0x15 in 5 bits give the bytes 0xFD 0x40. Bits are only ever set, so zeros rely on the
    // cleared payload, and the caller must stay within its 128 bits.
    void put(uint64_t value, unsigned count)
    {
        for (unsigned i = 0; i < count; ++i, ++position)
            if ((value >> (count - 1 - i)) & 1u)
                payload[position / 8] |= static_cast<uint8_t>(0x80u >> (position % 8));
    }
};

// A metadata buffer laid out segment by segment.
struct FrameBuilder {
    Bytes bytes = Bytes(DOLBY_METADATA_BUFFER_SIZE, 0);
    size_t pos = 0;

    FrameBuilder& sync(uint8_t first, uint8_t second)
    {
        bytes[pos] = first;
        bytes[pos + 1] = second;
        pos += 9;
        return *this;
    }
    FrameBuilder& segment(uint8_t id, const Bytes& payload, int checksumError = 0)
    {
        bytes[pos] = id;
        bytes[pos + 1] = static_cast<uint8_t>(payload.size());
        unsigned sum = static_cast<unsigned>(payload.size());
        for (size_t i = 0; i < payload.size(); ++i) {
            bytes[pos + 2 + i] = payload[i];
            sum += payload[i];
        }
        // Length, payload and checksum add up to 0 modulo 256; the id stays outside the sum.
        // Payload 00 40 has length 2, so the sum is 0x42 and the checksum 0xBE. A nonzero
        // checksumError breaks this rule alone and leaves the layout intact.
        bytes[pos + 2 + payload.size()] = static_cast<uint8_t>(0x100u - (sum & 0xFFu) + checksumError);
        pos += payload.size() + 3;
        return *this;
    }
    FrameBuilder& endSubframe()
    {
        // A zero where the next segment id would stand closes the subframe.
        bytes[pos++] = 0;
        return *this;
    }
    FrameBuilder& skip(size_t count)
    {
        pos += count;
        return *this;
    }
    FrameBuilder& endMark()
    {
        bytes[pos] = bytes[pos + 1] = 0x0A;
        pos += 2;
        return *this;
    }
};

// Field widths of a program record, in record order, for an id 3 segment;
// a decoded record must give back each value at its own place.
const std::pair<unsigned, unsigned> BSI_FIELDS[] = {
    // {width, value}
    {5, 0x15}, {3, 5}, {3, 3}, {2, 2}, {2, 1}, {2, 3}, {1, 1}, {5, 0x1B}, {1, 1}, {8, 0xA5}, {1, 0},
    {5, 0x11}, {2, 2}, {1, 1}, {1, 0},
    {1, 1}, {2, 2}, {3, 5}, {3, 6}, {3, 3}, {3, 4}, {1, 1}, {2, 1}, {2, 2}, {1, 1}, {8, 0xC3}, {1, 1},
    {1, 1}, {1, 0}, {1, 1}, {1, 0}, {1, 1}, {1, 1}, {1, 1}, {8, 0x5A}, {1, 1}, {8, 0x81}, {8, 0x7E},
    {8, 0x3C}, {8, 0xF0}, {1, 1},
};

Bytes bsiPayload()
{
    BitWriter w;
    w.put(0x1F, 5); // positions 0-4 are not decoded
    for (const auto& [width, value] : BSI_FIELDS)
        w.put(value, width);
    // 5 skipped bits plus the table's 121; the last two bits of the 16 bytes stay clear. A
    // mistyped width shows up here directly.
    EXPECT_EQ(w.position, 126u);
    return w.payload;
}

// Time codes: timecod1e=1, timecod1=0x2ABC (14 bits), timecod2e=1, timecod2=0x1234.
Bytes timecodePayload()
{
    BitWriter w;
    w.put(0, 47);
    w.put(1, 1);
    w.put(0x2ABC, 14);
    w.put(1, 1);
    w.put(0x1234, 14);
    w.put(0x3FFFFFFF, 30); // 77-106: flags and the first dynamic-range bytes all set
    return w.payload;
}

// The frame is 75 bytes long: 9 for the sync, 5 + 19 + 19 for the segments, 1 for the end, 4
// skipped, then 9 + 6 + 1 and the 2-byte end mark. An id other than 5 gets a 16-byte filler, which
// keeps that length.
FrameBuilder goodFrame(uint8_t program2Id = 5, int program2ChecksumError = 0)
{
    FrameBuilder f;
    f.sync(0xCF, 0xFC)
        .segment(1, {0x00, 0x40}) // programConfig 0, frame-rate code 1
        .segment(3, bsiPayload())
        .segment(program2Id, program2Id == 5 ? timecodePayload() : Bytes(16, 0x11), program2ChecksumError)
        .endSubframe()
        .skip(4)
        .sync(0x3F, 0xF3)
        .segment(2, {1, 2, 3})
        .endSubframe()
        .endMark();
    return f;
}

TEST(DolbyMetadata, wellFormedFrameGivesItsConfigurationAndPrograms)
{
    FrameBuilder f = goodFrame();
    const Bytes& b = f.bytes;
    EXPECT_EQ(dolbyFrameValid(b.data(), b.size()), f.pos);

    dolbyConfig config = {0xFF, 0xFF};
    ASSERT_EQ(dolbyParse(b.data(), b.size(), &config), 1);
    EXPECT_EQ(config.programConfig, 0);
    EXPECT_EQ(config.frameRateCode, 1);
    EXPECT_EQ(dolbyConfigPrograms(config.programConfig), 2u);
    EXPECT_EQ(dolbyConfigChannels(config.programConfig), 8u);

    dolbyProgramMetadata program;
    // 0xEE occurs nowhere in BSI_FIELDS, so a record byte the parser skips fails the comparison
    // below.
    memset(&program, 0xEE, sizeof program);
    ASSERT_EQ(dolbyParse(b.data(), b.size(), 1, &program), 1);
    const uint8_t* record = reinterpret_cast<const uint8_t*>(&program);
    for (size_t i = 0; i < std::size(BSI_FIELDS); ++i)
        EXPECT_EQ(record[i], BSI_FIELDS[i].second) << "field " << i;
    // The two worked examples of the frame layout, straight from the payload.
    const uint8_t* payload = dolbyFindSegment(b.data(), b.size(), false, false, 0) + 1;
    // xbsi2 covers positions 68-75, across bytes 8 and 9, and gives 0xC3; dialnorm covers 23-27
    // and gives 0x1B.
    EXPECT_EQ(program.extended.bsi.xbsi2, ((payload[8] & 0x0F) << 4) | (payload[9] >> 4));
    EXPECT_EQ(program.dialnorm, ((payload[2] & 1) << 4) | (payload[3] >> 4));

    ASSERT_EQ(dolbyParse(b.data(), b.size(), 2, &program), 1);
    const dolbyTimecodes& t = program.extended.timecodes;
    EXPECT_EQ(t.timecod1e, 1);
    // The 14 bits split into the upper six, 0x2A, and the lower eight, 0xBC.
    EXPECT_EQ(t.timecod1High, 0x2ABC >> 8);
    EXPECT_EQ(t.timecod1Low, 0xBC);
    EXPECT_EQ(t.timecod2e, 1);
    EXPECT_EQ(t.timecod2High, 0x12);
    EXPECT_EQ(t.timecod2Low, 0x34);
    // The record is not refilled between the two parses, so the parser has to write these zeros
    // itself; leftovers from program 1 could show here.
    for (uint8_t zero : {t.zero15, t.zero19, t.zero20, t.zero21, t.zero25, t.zero26})
        EXPECT_EQ(zero, 0);
    EXPECT_EQ(program.hpfon, 1);
    EXPECT_EQ(program.compr1, 0xFF);
    EXPECT_EQ(program.dynrng1, 0xFF);
    EXPECT_EQ(program.dynrng2, 0xFC) << "positions 101-106 set, 107-108 clear";

    EXPECT_EQ(dolbyParse(b.data(), b.size(), 3, &program), 0) << "no third program";
    EXPECT_EQ(dolbyParse(b.data(), b.size(), 9, &program), 0);
    // dolbyFindSegment points at the length byte, so this 3 is the payload size of segment 2, not
    // an id; the + 1 above steps over that byte.
    EXPECT_EQ(dolbyFindSegment(b.data(), b.size(), true, true, 0)[0], 3) << "second subframe's first segment";
}

TEST(DolbyMetadata, checksumsAreCheckedPerSegment)
{
    FrameBuilder f = goodFrame(5, 1);
    dolbyProgramMetadata program;
    EXPECT_NE(dolbyFrameValid(f.bytes.data(), f.bytes.size()), 0u) << "the structure does not look at checksums";
    EXPECT_EQ(dolbyParse(f.bytes.data(), f.bytes.size(), 2, &program), 0);
    EXPECT_EQ(dolbyParse(f.bytes.data(), f.bytes.size(), 1, &program), 1);

    FrameBuilder badConfig;
    badConfig.sync(0xCF, 0xFC).segment(1, {0x00, 0x40}, 7).endSubframe().sync(0x3F, 0xF3).endSubframe().endMark();
    dolbyConfig config;
    EXPECT_EQ(dolbyParse(badConfig.bytes.data(), badConfig.bytes.size(), &config), 0);
}

TEST(DolbyMetadata, otherProgramSegmentsAndShortOnesLeaveTheRecord)
{
    dolbyProgramMetadata untouched;
    memset(&untouched, 0xEE, sizeof untouched);

    FrameBuilder id4 = goodFrame(4);
    dolbyProgramMetadata program = untouched;
    // A segment with id 4 counts as success yet decodes nothing, so a result of 1 does not prove
    // that the record was filled.
    EXPECT_EQ(dolbyParse(id4.bytes.data(), id4.bytes.size(), 2, &program), 1);
    EXPECT_EQ(memcmp(&program, &untouched, sizeof program), 0);

    FrameBuilder shortBsi;
    // The program fields reach 126 bits, hence 16 bytes; 15 is one too few. The record still holds
    // 0xEE here because the id 4 parse left it alone.
    shortBsi.sync(0xCF, 0xFC).segment(1, {0x00, 0x40}).segment(3, Bytes(15, 0x55)).endSubframe()
        .sync(0x3F, 0xF3).endSubframe().endMark();
    EXPECT_EQ(dolbyParse(shortBsi.bytes.data(), shortBsi.bytes.size(), 1, &program), 0);
    EXPECT_EQ(memcmp(&program, &untouched, sizeof program), 0);

    FrameBuilder shortConfig;
    shortConfig.sync(0xCF, 0xFC).segment(1, {0x04}).endSubframe().sync(0x3F, 0xF3).endSubframe().endMark();
    dolbyConfig config = {9, 9};
    EXPECT_EQ(dolbyParse(shortConfig.bytes.data(), shortConfig.bytes.size(), &config), 0);
    EXPECT_EQ(config.programConfig, 9);
}

TEST(DolbyMetadata, brokenStructuresAreInvalid)
{
    auto withoutSecondSync = [] {
        FrameBuilder f;
        f.sync(0xCF, 0xFC).segment(1, {0, 0x40}).endSubframe().endMark();
        return f.bytes;
    };
    auto endMarkAt = [](size_t position) {
        FrameBuilder f;
        f.sync(0xCF, 0xFC).segment(1, {0, 0x40}).endSubframe().sync(0x3F, 0xF3).endSubframe();
        f.pos = position;
        f.endMark();
        return f.bytes;
    };
    auto segmentRunningPast330 = [] {
        FrameBuilder f;
        // The sync starts at 300, so the segment's id is at 309 and its 30 payload bytes at
        // 311-340, across the limit.
        f.skip(300).sync(0xCF, 0xFC).segment(1, Bytes(30, 0)).endSubframe().sync(0x3F, 0xF3).endSubframe().endMark();
        return f.bytes;
    };
    auto withId7 = [] {
        FrameBuilder f;
        f.sync(0xCF, 0xFC).segment(1, {0, 0x40}).segment(7, {1}).endSubframe().sync(0x3F, 0xF3).endSubframe().endMark();
        return f.bytes;
    };
    const std::pair<const char*, Bytes> cases[] = {
        {"all zero", Bytes(DOLBY_METADATA_BUFFER_SIZE, 0)},
        {"segment id 7", withId7()},
        {"no second sync", withoutSecondSync()},
        {"end mark beyond byte 330", endMarkAt(330)},
        {"segment running past byte 330", segmentRunningPast330()},
    };
    for (const auto& [what, bytes] : cases) {
        EXPECT_EQ(dolbyFrameValid(bytes.data(), bytes.size()), 0u) << what;
        dolbyConfig config;
        dolbyProgramMetadata program;
        // Results are ignored: on a broken frame these calls only have to return.
        dolbyParse(bytes.data(), bytes.size(), &config);
        for (unsigned k = 1; k <= 8; ++k)
            dolbyParse(bytes.data(), bytes.size(), k, &program);
    }
    // Mark bytes at 329 and 330 give a length of 331; one place further is the failing case above.
    EXPECT_EQ(dolbyFrameValid(endMarkAt(329).data(), DOLBY_METADATA_BUFFER_SIZE), 331u) << "the last place that fits";
}

// Frames cut anywhere, and random corruption: never read outside the bytes
// given (each case sits in a heap block of exactly its size).
TEST(DolbyMetadata, cutAndCorruptFramesAreRejectedSafely)
{
    FrameBuilder f = goodFrame();
    // Stops short of the full frame, which is valid; the last cut, 74, loses only the second
    // end-mark byte. Cut 0 passes an empty vector, whose data pointer may be null.
    for (size_t cut = 0; cut < f.pos; ++cut) {
        Bytes part(f.bytes.begin(), f.bytes.begin() + static_cast<std::ptrdiff_t>(cut));
        EXPECT_EQ(dolbyFrameValid(part.data(), part.size()), 0u) << "cut at " << cut;
        dolbyProgramMetadata program;
        dolbyConfig config;
        dolbyParse(part.data(), part.size(), &config);
        for (unsigned k = 1; k <= 8; ++k)
            dolbyParse(part.data(), part.size(), k, &program);
    }

    // The fixed seed gives the same corruption in every run, so a failing round can be repeated.
    std::mt19937 random(6294);
    for (int round = 0; round < 3000; ++round) {
        Bytes bytes = f.bytes;
        int flips = 1 + round % 8;
        // One to eight writes a round; a write may hit a byte twice or repeat its old value, so
        // the frame can come out unchanged.
        for (int i = 0; i < flips; ++i)
            bytes[random() % f.pos] = static_cast<uint8_t>(random());
        // Leaves 75 to 82 bytes: the corrupted frame and up to seven zeros after it.
        bytes.resize(f.pos + random() % 8);
        size_t length = dolbyFrameValid(bytes.data(), bytes.size());
        // A corrupted frame may still be valid, so only the upper bound can be asserted.
        EXPECT_LE(length, bytes.size());
        dolbyProgramMetadata program;
        dolbyConfig config;
        if (dolbyParse(bytes.data(), bytes.size(), &config) == 1) {
            EXPECT_LT(config.programConfig, 64);
        }
        for (unsigned k = 1; k <= 8; ++k)
            dolbyParse(bytes.data(), bytes.size(), k, &program);
    }
}

} // namespace
