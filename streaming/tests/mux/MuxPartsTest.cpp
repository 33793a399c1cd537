// The pieces of the multiplexors on their own: the program sections and
// their CRC, the packet layouts, the data-block queue, the elementary-stream
// input with its ring, the mux-rate rules and the clock arithmetic.
#include "MuxHarness.h"

#include "CapturingLogger.h"

#include "EventError.h"
#include "Framers/InputESSource.h"
#include "Framers/TSDataBlocks.h"
#include "Framers/TSMultiplexorSimple.h"
#include "Framers/TSMultiplexorTSTD.h"
#include "Framers/TSMultiplexorTSTDLowJitter.h"
#include "Framers/TSTDClock.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <array>
#include <random>
#include <vector>

using namespace Veltora;
using namespace muxtest;

namespace {

// CRC-32/MPEG-2 bit by bit, straight from its definition: the oracle of the
// table-driven one.
uint32_t crcBitwise(const uint8_t* data, size_t size)
{
    // The register starts with all bits set and is returned as it is, with no bit reversal and no
    // final inversion. Empty input therefore gives 0xFFFFFFFF.
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) {
        // Each byte goes in from its most significant bit. The register's top bit has to be read
        // before the shift, which pushes it out; the polynomial is applied only when that bit and
        // the incoming one differ.
        for (int bit = 7; bit >= 0; --bit) {
            const bool in = ((data[i] >> bit) & 1) != 0;
            const bool top = (crc & 0x80000000u) != 0;
            crc <<= 1;
            if (in != top)
                crc ^= 0x04C11DB7u;
        }
    }
    return crc;
}

// Takes ints so that callers can mix literals with computed values, such as a shifted CRC or a
// stream id picked by a condition, without a cast at each one. Only the low 8 bits of each value
// are kept.
std::vector<uint8_t> bytesOf(std::initializer_list<int> values)
{
    std::vector<uint8_t> out;
    for (int v : values)
        out.push_back(static_cast<uint8_t>(v));
    return out;
}

// The simple multiplexor with its packet target and fields in reach.
class SimpleProbe : public TSMultiplexorSimple {
public:
    explicit SimpleProbe(UsageEnvironment& env) : TSMultiplexorSimple("probe", 7, env, false) { aim(188); }
    // Stands in for a reader's request: it sets the target and its room, and clears the two
    // results a delivery reports. It does not clear the packet array, so after a delivery that
    // writes nothing the bytes of the previous packet are still there; check frameSize() before
    // trusting them.
    void aim(unsigned maxSize)
    {
        fTo = packet.data();
        fMaxSize = maxSize;
        fFrameSize = 0;
        fNumTruncatedBytes = 0;
    }
    // Splits the 33-bit base the way the SCR structure holds it: bit 32 in highBit, the lower 32
    // bits in remainingBits. A base of 861750 leaves highBit at 0.
    void setPcr(uint64_t base, unsigned extension)
    {
        fPcr.highBit = static_cast<u_int8_t>(base >> 32);
        fPcr.remainingBits = static_cast<u_int32_t>(base);
        fPcr.extension = static_cast<u_int16_t>(extension);
    }
    // Only the pointer is stored. The caller owns the bytes and must keep them alive until the
    // call that parses them has returned.
    void setBuffer(uint8_t* data, unsigned size)
    {
        fBuffer = data;
        fBufferSize = size;
    }
    unsigned frameSize() const { return fFrameSize; }
    unsigned truncated() const { return fNumTruncatedBytes; }
    std::array<uint8_t, 300> packet{};
};

// Payload of the packet in `packet` (after header and adaptation field).
std::vector<uint8_t> payloadOf(const uint8_t* packet)
{
    // Four header bytes, then, if bit 0x20 of byte 3 announces an adaptation field, its length
    // byte and as many bytes as that says. A length of 83 puts the payload at 4 + 1 + 83 = 88, so
    // 100 bytes remain; a length of 0 still takes up the length byte and leaves 183.
    unsigned at = 4;
    if (packet[3] & 0x20)
        at += 1 + packet[4];
    return std::vector<uint8_t>(packet + at, packet + 188);
}

// The known check value ties both implementations to the standard; the random blocks, of 0 to 299
// bytes, then compare the library's result with the bitwise one. The fixed seed makes a failing
// block come back on the next run.
TEST(MuxProgram, crcIsMpeg2CrcAndMatchesItsDefinition)
{
    const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(0x0376E6E7u, TSMultiplexor::crc32(check, sizeof check)); // CRC-32/MPEG-2 check value
    std::mt19937 random(16);
    for (int i = 0; i < 200; ++i) {
        std::vector<uint8_t> data(random() % 300);
        for (uint8_t& b : data)
            b = static_cast<uint8_t>(random());
        ASSERT_EQ(crcBitwise(data.data(), data.size()),
                  TSMultiplexor::crc32(data.data(), static_cast<unsigned>(data.size())));
    }
}

TEST(MuxProgram, patAndPmtSectionsAreTheGoldenBytes)
{
    SimulatedEnv sim;
    auto* mux = new SimpleProbe(*sim.env);
    MediumPtr<SimpleProbe> closer(mux);
    mux->registerStream(0xE0, 5, true);
    mux->registerStream(0xC0, 4, false);

    // The section without its CRC. Its length field, 0x0D, counts what follows it: 5 bytes of
    // header rest, 4 for the one program and 4 of CRC. In the packet the section starts at byte 5,
    // behind the 4-byte header and the pointer_field.
    const auto pat = bytesOf({0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC3, 0x00, 0x00, 0x00, 0x01, 0xE0, 0x10});
    // Eighteen calls take the 4-bit continuity counter past its wrap: call 15 expects 0x1F in byte
    // 3, call 16 expects 0x10 again. The section itself must stay the same throughout.
    for (unsigned call = 0; call < 18; ++call) {
        mux->aim(188);
        mux->deliverPATPacket();
        const uint8_t* p = mux->packet.data();
        ASSERT_EQ(bytesOf({0x47, 0x40, 0x00, static_cast<int>(0x10 | (call % 16))}),
                  std::vector<uint8_t>(p, p + 4));
        ASSERT_EQ(0x00, p[4]); // pointer_field
        ASSERT_EQ(pat, std::vector<uint8_t>(p + 5, p + 17));
        const uint32_t crc = crcBitwise(pat.data(), pat.size());
        ASSERT_EQ(bytesOf({int(crc >> 24), int(crc >> 16 & 0xFF), int(crc >> 8 & 0xFF), int(crc & 0xFF)}),
                  std::vector<uint8_t>(p + 17, p + 21));
        // Header, pointer_field, section and CRC end at byte 21, so 188 - 21 = 167 bytes of 0xFF
        // fill the packet.
        ASSERT_EQ(std::vector<uint8_t>(167, 0xFF), std::vector<uint8_t>(p + 21, p + 188));
    }

    // The AAC entry first: its PID is lower.
    const auto pmt = bytesOf({0x02, 0xB0, 0x17, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xE0, 0xE0, 0xF0,
                              0x00, 0x0F, 0xE0, 0xC0, 0xF0, 0x00, 0x1B, 0xE0, 0xE0, 0xF0, 0x00});
    mux->aim(188);
    mux->deliverPMTPacket(false);
    // This pointer stays good for the checks at the end of the test, because aim() directs each
    // later packet into the same array.
    const uint8_t* p = mux->packet.data();
    EXPECT_EQ(bytesOf({0x47, 0x40, 0x10, 0x10}), std::vector<uint8_t>(p, p + 4));
    EXPECT_EQ(pmt, std::vector<uint8_t>(p + 5, p + 27));
    const uint32_t crc = crcBitwise(pmt.data(), pmt.size());
    EXPECT_EQ(bytesOf({int(crc >> 24), int(crc >> 16 & 0xFF), int(crc >> 8 & 0xFF), int(crc & 0xFF)}),
              std::vector<uint8_t>(p + 27, p + 31));

    // 32 changes bring the version back; AC-3 is listed as 0x81 on 0xFD.
    uint8_t versionByte = 0;
    // Passing true raises the 5-bit version, which sits above the current_next bit in byte 5 of
    // the section, byte 10 of the packet. Version 0 reads 0xC1, the first change gives 0xC3, and
    // the 32nd comes round to 0xC1.
    for (int change = 0; change < 32; ++change) {
        mux->aim(188);
        mux->deliverPMTPacket(true);
        versionByte = mux->packet[10];
        if (change == 0) {
            EXPECT_EQ(0xC3, versionByte);
        }
    }
    EXPECT_EQ(0xC1, versionByte);
    mux->registerStream(0xFD, MPEG_VERSION_AC3, false);
    mux->aim(188);
    mux->deliverPMTPacket(false);
    // Nine bytes up to the stream list, three entries of 5 and 4 of CRC make 28. The third entry
    // begins at byte 27 of the packet, where the CRC stood while there were two streams.
    EXPECT_EQ(0x1C, mux->packet[7]); // section_length 28: three streams
    EXPECT_EQ(bytesOf({0x81, 0xE0, 0xFD, 0xF0, 0x00}), std::vector<uint8_t>(p + 27, p + 32));
}

TEST(MuxProgram, streamTypesFollowStreamIdAndVersion)
{
    struct Case {
        uint8_t id;
        int version;
        uint8_t type;
    };
    // The version decides the type only for some ids. Video and the 0xC0 to 0xDF audio ids change
    // with it, while 0xBD gives 0x06 and 0xFD gives 0x81 for both versions tried. Versions 5 and
    // 253 both give 0x1B on a video id.
    const Case cases[] = {{0xE0, 1, 0x01}, {0xE3, 2, 0x02}, {0xEF, 4, 0x10}, {0xE0, 5, 0x1B}, {0xE0, 253, 0x1B},
                          {0xC0, 1, 0x03}, {0xC1, 2, 0x04}, {0xC0, 4, 0x0F}, {0xDF, 5, 0x0F}, {0xBD, 1, 0x06},
                          {0xBD, 4, 0x06}, {0xFD, 253, 0x81}, {0xFD, 1, 0x81}, {0xBF, 2, 0x81}};
    for (const Case& c : cases)
        EXPECT_EQ(c.type, TSMultiplexor::streamTypeFor(c.id, c.version)) << std::hex << int(c.id) << " v" << c.version;

    SimulatedEnv sim;
    auto* mux = new SimpleProbe(*sim.env);
    MediumPtr<SimpleProbe> closer(mux);
    mux->registerStream(0xE0, 5, true);
    mux->registerStream(0xE0, 1, false); // the type is kept
    EXPECT_EQ(0x1B, mux->pidEntry(0xE0).streamType);
    mux->registerStream(0xE1, 2, true); // the PCR moves
    EXPECT_EQ(0xE1, mux->pcrStreamId());
}

TEST(MuxProgram, programStreamMapSetsTypesWithinItsBytes)
{
    SimulatedEnv sim;
    auto* mux = new SimpleProbe(*sim.env);
    MediumPtr<SimpleProbe> closer(mux);
    // PSM: length, current_next, info length 0, map of two entries, CRC.
    const auto map = bytesOf({0x00, 0x00, 0x01, 0xBC, 0x00, 0x16, 0x80, 0x01, 0x00, 0x00, 0x00, 0x08, 0x1B, 0xE4,
                              0x00, 0x00, 0x0F, 0xC4, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44});
    struct Case {
        unsigned size;
        bool applied;
    };
    // The refused sizes have to come first. A type stays in the PID table once set, so after the
    // accepted map the checks for 0 would find 0x1B and 0x0F left over from it.
    for (const Case c : {Case{16, false}, Case{256, false}, Case{static_cast<unsigned>(map.size()), true}}) {
        std::vector<uint8_t> bytes(map);
        // The whole map is present in each case, even when only 16 bytes are announced. A refusal
        // can therefore come only from the size passed in, not from damaged contents.
        bytes.resize(std::max<size_t>(c.size, map.size()), 0xFF);
        mux->setBuffer(bytes.data(), c.size);
        mux->setProgramStreamMap(c.size);
        EXPECT_EQ(c.applied ? 0x1B : 0, mux->pidEntry(0xE4).streamType) << c.size;
        EXPECT_EQ(c.applied ? 0x0F : 0, mux->pidEntry(0xC4).streamType) << c.size;
    }
    // Lengths that point past the map: no read outside its exact bytes.
    std::mt19937 random(5);
    // Sizes run from 17 to 76, between the refused 16 and 256, so the contents get parsed. Nothing
    // is expected of the result: each map lies in a heap block of exactly its size, where a memory
    // checker notices a read beyond the end.
    for (int i = 0; i < 2000; ++i) {
        const unsigned size = 17 + random() % 60;
        auto bytes = std::make_unique<uint8_t[]>(size);
        for (unsigned k = 0; k < size; ++k)
            bytes[k] = static_cast<uint8_t>(random());
        // Sets the current_next bit, as the 0x80 in the fixed map does, so that no random map
        // declares itself not yet in force.
        bytes[6] |= 0x80;
        mux->setBuffer(bytes.get(), size);
        mux->setProgramStreamMap(size);
    }
}

TEST(MuxPackets, layoutFollowsTheRemainingBytes)
{
    SimulatedEnv sim;
    auto* mux = new SimpleProbe(*sim.env);
    MediumPtr<SimpleProbe> closer(mux);
    mux->registerStream(0xE0, 5, true);
    mux->registerStream(0xC0, 4, false);
    mux->setPcr(861750, 0);
    std::vector<uint8_t> data(400);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i);

    struct Case {
        uint8_t pid;
        unsigned remaining;
        bool atStart;
        uint8_t control;        // adaptation_field_control bits of byte 3
        int fieldLength;        // -1: no adaptation field
        uint8_t flags;          // when the field has a flags byte
        unsigned payload;
    };
    // The first field of the stream carries the discontinuity indicator.
    const Case cases[] = {
        {0xC0, 100, false, 0x30, 83, 0x80, 100}, {0xC0, 183, false, 0x30, 0, 0, 183},
        {0xC0, 300, false, 0x10, -1, 0, 184},    {0xC0, 182, false, 0x30, 1, 0x00, 182},
        {0xC0, 1, false, 0x30, 182, 0x00, 1},    {0xE0, 100, true, 0x30, 83, 0x10, 100},
        {0xE0, 300, true, 0x30, 7, 0x10, 176},   {0xE0, 300, false, 0x10, -1, 0, 184},
    };
    // Of the 184 bytes behind the header, the field takes what the data leaves: 100 remaining
    // bytes give a field length of 184 - 1 - 100 = 83. A PCR needs 1 length byte, 1 of flags and 6
    // of its own, so 300 bytes at the start give length 7 and a payload of 176. The order of the
    // cases matters, since only the first field written has flag 0x80.
    for (const Case& c : cases) {
        mux->aim(188);
        // A case that is not at the start reads the tail of the same 400 bytes, so remaining 100
        // means position 300. A case at the start gets a buffer of just the remaining size. The
        // multiplexor works out what remains from the buffer size and this position, and moves the
        // position on.
        unsigned position = c.atStart ? 0 : 400 - c.remaining;
        const unsigned start = position;
        const std::vector<uint8_t> buffer(data.begin(), data.begin() + (c.atStart ? c.remaining : 400));
        mux->deliverDataToClient(c.pid, const_cast<uint8_t*>(buffer.data()), static_cast<unsigned>(buffer.size()),
                                 position, 0);
        const uint8_t* p = mux->packet.data();
        SCOPED_TRACE(testing::Message() << "pid " << std::hex << int(c.pid) << std::dec << " remaining " << c.remaining);
        ASSERT_EQ(188u, mux->frameSize());
        EXPECT_EQ(c.atStart ? 0x40 : 0x00, p[1]);
        EXPECT_EQ(c.control, p[3] & 0x30);
        if (c.fieldLength >= 0) {
            EXPECT_EQ(c.fieldLength, p[4]);
            if (c.fieldLength > 0) {
                EXPECT_EQ(c.flags, p[5]);
            }
        }
        // The 33-bit base is stored from its top bit down: 861750 / 2 = 430875 = 0x0006931B fills
        // four bytes. Its lowest bit, 0, leads the fifth byte, followed by six reserved ones,
        // which makes 0x7E; the extension of 0 ends the field.
        if (c.flags & 0x10) { // the PCR: base 861750, extension 0
            EXPECT_EQ(bytesOf({0x00, 0x06, 0x93, 0x1B, 0x7E, 0x00}), std::vector<uint8_t>(p + 6, p + 12));
        }
        EXPECT_EQ(start + c.payload, position);
        const auto payload = payloadOf(p);
        ASSERT_EQ(c.payload, payload.size());
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), buffer.begin() + start));
    }

    // Too small a client buffer: no packet, nothing consumed.
    mux->aim(187);
    unsigned position = 0;
    mux->deliverDataToClient(0xC0, data.data(), 100, position, 0);
    EXPECT_EQ(0u, mux->frameSize());
    // What is reported is the size of the whole packet, not the single byte that was lacking. With
    // the position unchanged, the same data can be offered again to a larger buffer.
    EXPECT_EQ(188u, mux->truncated());
    EXPECT_EQ(0u, position);
}

TEST(MuxDataBlocks, dueTimesExtendPastTheWrapAndCountDelays)
{
    struct Push {
        uint64_t pts;
        int delayUs;
        uint64_t extended;
        uint64_t due;
    };
    // Delays are in microseconds, time stamps in 90 kHz ticks, so 100000 µs is 9000 ticks. After
    // 8589900000 a PTS of 500 means the counter wrapped: 500 + 2^33 = 8589935092, due 9000 ticks
    // earlier at 8589926092. A step from 6000 to 5000 is far too small for a wrap and is taken as
    // it stands. A due time that would be negative becomes 0.
    const std::vector<std::vector<Push>> sequences = {
        {{8589900000ULL, 0, 8589900000ULL, 8589900000ULL}, {500, 100000, 8589935092ULL, 8589926092ULL}},
        {{6000, 0, 6000, 6000}, {5000, 0, 5000, 5000}}, // back, but no wrap
        {{900000, 1000000, 900000, 810000}, {900000, 300000, 900000, 873000}},
        {{5000, 100000, 5000, 0}}, // within the delay of 0: due at once
    };
    for (const auto& sequence : sequences) {
        // Each sequence needs a fresh queue, because extending a PTS depends on the one pushed
        // before it.
        TSDataBlocks queue(0xC0, "s");
        for (const Push& push : sequence) {
            auto block = std::make_shared<MemoryBlock>();
            static uint8_t byte;
            block->data = &byte;
            block->size = 1;
            queue.push(block, push.delayUs, push.pts, 0);
            EXPECT_EQ(push.extended, queue.fLastExtendedPts) << push.pts;
            EXPECT_EQ(push.due, queue.fLastDue) << push.pts;
            EXPECT_EQ(static_cast<int64_t>(push.due), block->timestamp);
        }
        EXPECT_EQ(sequence.front().due, queue.fCurrentDue); // the first stays current
    }

    // Completion moves on; an empty queue is never due; reset releases in order.
    std::vector<uint32_t> released;
    // The vector comes in through owner, so the lambda captures nothing. The offsets serve as
    // block numbers and record the order of release.
    auto release = [](void* owner, uint8_t*, uint32_t, uint32_t offset, bool) {
        static_cast<std::vector<uint32_t>*>(owner)->push_back(offset);
    };
    TSDataBlocks queue(0xC0, "s");
    uint8_t bytes[3] = {};
    for (uint32_t i = 0; i < 3; ++i) {
        auto block = std::make_shared<MemoryBlock>();
        block->data = &bytes[i];
        block->size = 1;
        block->offset = i;
        block->releaseCallback = release;
        block->owner = &released;
        queue.push(block, 0, 1000 + i, 0);
    }
    // Position 1 equals the size of the first block, so it counts as fully sent. The test holds no
    // reference to the blocks, hence the release shows up as soon as the queue lets go, and the
    // second block, due at 1001, becomes current.
    queue.fCurrentPos = 1;
    queue.checkCompletion();
    EXPECT_EQ(std::vector<uint32_t>{0}, released);
    EXPECT_EQ(1001u, queue.fCurrentDue);
    queue.reset();
    EXPECT_EQ((std::vector<uint32_t>{0, 1, 2}), released);
    EXPECT_EQ(TSDataBlocks::NOTHING_DUE, queue.fCurrentDue);
    // On a queue already emptied by reset() this must change nothing: there is no current block to
    // complete.
    queue.checkCompletion();
    EXPECT_EQ(nullptr, queue.fCurrentData);
}

// A multiplexor that only records what its one input hands over.
class RecordingMux : public TSMultiplexor {
public:
    explicit RecordingMux(UsageEnvironment& env) : TSMultiplexor("rec", 9, env, true) {}
    void addNewVideoSource(FramedSource* source, int version) override
    {
        addInput(source, 0xE0, version, 1000000, true, deferred, ringSize);
    }
    void addNewAudioSource(FramedSource* source, int version) override
    {
        addInput(source, 0xC0, version, 100000, false, deferred, ringSize);
    }
    // The tests call this once themselves to set the input reading. The argument is not looked at,
    // so nullptr will do.
    void awaitNewBuffer(unsigned char*) override
    {
        ++awaits;
        if (takeEachBuffer)
            offerDelivery();
        askInputsForData();
    }
    // Records the packet and then resets the input. The first 19 bytes cover the longest header
    // met here: 9 fixed bytes plus 5 each for PTS and DTS. Unless keepBlocks is set, no reference
    // survives the call and the block's ring region can return at once; holding blocks in kept is
    // how the ring tests fill it up.
    void handleNewBuffer(std::shared_ptr<MemoryBlock> block, int, MPEG1or2Demux::SCR scr, int, int kbps) override
    {
        sizes.push_back(block->size);
        pts.push_back(scrBase(scr));
        rates.push_back(kbps);
        headers.emplace_back(block->data, block->data + std::min<uint32_t>(block->size, 19));
        if (keepBlocks)
            kept.push_back(block);
        input()->reset();
    }
    bool checkTotalBitRate() override { return rateKnown; }
    void deliverDataToClient(unsigned char, unsigned char*, unsigned, unsigned&, unsigned long long) override {}
    void doGetNextFrame() override {}
    InputESSource* input() { return fInputs; }

    // Set deferred and ringSize before adding a source, since they are handed to addInput() at
    // that moment and a later change has no effect on that input. The other three are read afresh
    // at each call.
    bool deferred = true, takeEachBuffer = true, keepBlocks = false, rateKnown = true;
    unsigned ringSize = 2097152;
    unsigned awaits = 0;
    std::vector<uint32_t> sizes;
    std::vector<uint64_t> pts;
    std::vector<int> rates;
    std::vector<std::vector<uint8_t>> headers;
    std::vector<std::shared_ptr<MemoryBlock>> kept;
};

TEST(MuxInput, wrapsFramesIntoPesPacketsWithTheirPts)
{
    // 10.5 s gives the PTS 945000; a 40-byte frame waits for the next one
    // under deferred delivery and is lost without it; 70000 bytes of video
    // give a PES_packet_length of 0.
    struct Case {
        bool video, deferred;
        unsigned frameSize;
        std::vector<uint32_t> sizes;
        uint64_t firstPts;
        int lengthField;
    };
    // A header with only a PTS has 14 bytes, so 300 bytes make a packet of 314 whose length field,
    // which skips the first 6, reads 308. Two 40-byte frames share one packet, 14 + 80 = 94, and
    // four frames make two of them. For 70000 bytes the length would be 70008, beyond 16 bits,
    // hence the 0.
    const Case cases[] = {
        {false, true, 40, {94, 94}, 945000, 88},
        {false, false, 40, {}, 0, 0},
        {true, true, 70000, {70014, 70014, 70014, 70014}, 945000, 0},
        {false, true, 300, {314, 314, 314, 314}, 945000, 308},
    };
    for (const Case& c : cases) {
        SimulatedEnv sim;
        auto* mux = new RecordingMux(*sim.env);
        MediumPtr<RecordingMux> closer(mux);
        mux->deferred = c.deferred;
        auto* source = FrameSource::createNew(*sim.env, sim.scheduler, steadyFrames(4, c.frameSize, 10500000, 40000));
        if (c.video)
            mux->addNewVideoSource(source, 5);
        else
            mux->addNewAudioSource(source, 4);
        mux->awaitNewBuffer(nullptr);
        // The simulated clock starts at 1000 s, far from the frames' 10.5 s, so the expected PTS
        // can only come from their presentation times.
        sim.scheduler.runUntil(sim.scheduler.nowMicros() + 20000000);
        SCOPED_TRACE(testing::Message() << (c.video ? "video " : "audio ") << c.frameSize);
        EXPECT_EQ(c.sizes, mux->sizes);
        if (!c.sizes.empty()) {
            EXPECT_EQ(c.firstPts, mux->pts.front());
            const auto& h = mux->headers.front();
            EXPECT_EQ(bytesOf({0, 0, 1, c.video ? 0xE0 : 0xC0}), std::vector<uint8_t>(h.begin(), h.begin() + 4));
            EXPECT_EQ(c.lengthField, (h[4] << 8) | h[5]);
            EXPECT_EQ(bytesOf({0x80, 0x80, 0x05}), std::vector<uint8_t>(h.begin() + 6, h.begin() + 9));
            // PTS 945000 in its five marker-bit bytes
            EXPECT_EQ(bytesOf({0x21, 0x00, 0x39, 0xD6, 0xD1}), std::vector<uint8_t>(h.begin() + 9, h.begin() + 14));
        }
    }
}

TEST(MuxInput, aDecodeTimeOtherThanThePresentationTimeGoesIntoTheHeaderAndSchedulesThePacket)
{
    // Video pictures at 10.5 s, 10.54 s ...; the second decoded 80 ms
    // before it is shown, the others when shown.
    SimulatedEnv sim;
    auto* mux = new RecordingMux(*sim.env);
    MediumPtr<RecordingMux> closer(mux);
    auto frames = steadyFrames(3, 500, 10500000, 40000);
    auto generator = [frames](uint64_t index, TimedFrame& frame) {
        if (!frames(index, frame))
            return false;
        // Only the second picture gets a decode time, 10.46 s or 941400 ticks. Its header grows by
        // 5 bytes to carry it, so the packet is 519 bytes instead of 514, and the time handed on
        // for scheduling is lower than that of the picture before.
        if (index == 1)
            frame.decode = microsToTimeval(10540000 - 80000);
        return true;
    };
    mux->addNewVideoSource(FrameSource::createNew(*sim.env, sim.scheduler, generator), 5);
    mux->awaitNewBuffer(nullptr);
    sim.scheduler.runUntil(sim.scheduler.nowMicros() + 20000000);
    ASSERT_EQ(3u, mux->sizes.size());
    EXPECT_EQ((std::vector<uint32_t>{514, 519, 514}), mux->sizes);
    EXPECT_EQ((std::vector<uint64_t>{945000, 941400, 952200}), mux->pts) << "the time stamp to schedule by";
    // PTS 948600 behind prefix 0011, DTS 941400 behind 0001; PES_header_data_length 10.
    EXPECT_EQ(bytesOf({0, 0, 1, 0xE0, 0x02, 0x01, 0x80, 0xC0, 0x0A, 0x31, 0x00, 0x39, 0xF2, 0xF1, 0x11, 0x00, 0x39,
                       0xBA, 0xB1}),
              mux->headers[1]);
    // The third picture is back to a header with the PTS alone: the DTS of one frame must not
    // linger in the next.
    EXPECT_EQ(bytesOf({0x80, 0x80, 0x05}), std::vector<uint8_t>(mux->headers[2].begin() + 6,
                                                                mux->headers[2].begin() + 9));
}

TEST(MuxInput, measuredRatesBecomeKbps)
{
    struct Case {
        bool video;
        float measured;
        int kbps;
    };
    // Video is rounded to the nearest 1000 kbps with 500 as its floor, which also stands in for a
    // rate not measured yet. Audio is rounded to the nearest single kbps, and unmeasured audio
    // stays 0, meaning not known.
    const Case cases[] = {{true, 1400000.0f, 1000}, {true, 1600000.0f, 2000}, {true, 300000.0f, 500},
                          {false, 127600.0f, 128},  {true, 0.0f, 500},         {false, 0.0f, 0}};
    static float measured;
    // The reader hook is shared by all inputs in the process, so it has to be put back at the end.
    // Keep to EXPECT checks in between: a failing ASSERT would leave the function before the
    // restore and pass the fake rate on to later tests.
    InputESSource::BitRateReader saved = InputESSource::bitRateReader;
    InputESSource::bitRateReader = [](FramedSource*) { return measured; };
    for (const Case& c : cases) {
        measured = c.measured;
        SimulatedEnv sim;
        auto* mux = new RecordingMux(*sim.env);
        MediumPtr<RecordingMux> closer(mux);
        auto* source = FrameSource::createNew(*sim.env, sim.scheduler, steadyFrames(1, 100, 1000000, 40000));
        c.video ? mux->addNewVideoSource(source, 5) : mux->addNewAudioSource(source, 4);
        mux->awaitNewBuffer(nullptr);
        sim.scheduler.runUntil(sim.scheduler.nowMicros() + 1000000);
        EXPECT_EQ(c.kbps, mux->input()->fInputKbps) << c.measured;
    }
    InputESSource::bitRateReader = saved;
}

// Until every input has a rate the T-STD multiplexors cannot fix theirs,
// and throw away what their inputs read (the audio rate is measured only
// after a while). A video source hears of every packet of its frames lost
// that way, and of none sent once the rate is known; audio hears nothing.
TEST(MuxInput, aVideoPacketDroppedBeforeTheRateIsKnownIsToldToItsSource)
{
    static float audioRate;
    InputESSource::BitRateReader saved = InputESSource::bitRateReader;
    InputESSource::bitRateReader = [](FramedSource*) { return audioRate; }; // video has 500 kbps without
    for (const bool lowJitter : {false, true}) {
        SCOPED_TRACE(lowJitter ? "low jitter" : "T-STD");
        audioRate = 0.0f;
        SimulatedEnv sim;
        TSMultiplexor* mux;
        if (lowJitter) {
            // This multiplexor gets the scheduler's time as its clock, so that its pacing and the
            // arrival of the frames run on the same simulated time.
            auto* made = TSMultiplexorTSTDLowJitter::createNew("drop", 4, *sim.env, true);
            made->setClock([&sim] { return sim.scheduler.nowMicros(); });
            mux = made;
        } else {
            mux = TSMultiplexorTSTD::createNew("drop", 4, *sim.env, true);
        }
        MediumPtr<TSMultiplexor> closer(mux);
        // Pictures arrive at +20 ms, +60 ms ...; audio frames at +30 ms,
        // +50 ms ...: never at the same time.
        const uint64_t start = sim.scheduler.nowMicros() + 100000;
        auto* video = FrameSource::createNew(*sim.env, sim.scheduler, steadyFrames(150, 3000, start, 40000));
        auto* audio = FrameSource::createNew(*sim.env, sim.scheduler, steadyFrames(300, 300, start + 10000, 20000));
        mux->addNewVideoSource(video, 5);
        mux->addNewAudioSource(audio, 4);
        TsReader reader(*mux, sim.scheduler, lowJitter ? 0 : TSMultiplexorTSTD::muxRateForInputs(500 + 128));
        reader.start();

        sim.scheduler.runUntil(start + 1000000);
        // Pictures arrive at 20 + 40 × n ms, so the last one inside the first second is number 24,
        // at 980 ms, and 25 have been read. One drop is heard for each, as each picture fills one
        // packet here.
        EXPECT_EQ(25u, video->delivered());
        EXPECT_EQ(25u, video->dropsHeard) << "each picture read so far was thrown away";

        // The order of arrivals makes the count exact: the audio frame at +1010 ms brings the rate
        // before the next picture at +1020 ms, so that picture is already kept.
        audioRate = 128000.0f; // the next audio frame, at +1010 ms, brings it
        sim.scheduler.runUntil(start + 3000000);
        EXPECT_GT(video->delivered(), 70u);
        EXPECT_EQ(25u, video->dropsHeard) << "none since";
        EXPECT_EQ(0u, audio->dropsHeard);
        EXPECT_GT(reader.packets, 500u);
    }
    InputESSource::bitRateReader = saved;
}

TEST(MuxInput, ringRegionsReturnInOrderAndAFullRingWaitsWithoutOverwriting)
{
    SimulatedEnv sim;
    auto* mux = new RecordingMux(*sim.env);
    MediumPtr<RecordingMux> closer(mux);
    auto listener = std::make_shared<ErrorCatcher>();
    mux->setEventListener(listener);
    // A ring of 3 audio packets' minimum room: 2 × 32782 + 1000 bytes.
    mux->ringSize = 2 * InputESSource::AUDIO_MIN_FREE_SIZE + 1000;
    mux->keepBlocks = true;
    auto* source = FrameSource::createNew(*sim.env, sim.scheduler, steadyFrames(1000, 20000, 1000000, 10000));
    mux->addNewAudioSource(source, 4);
    mux->awaitNewBuffer(nullptr);
    sim.scheduler.runUntil(sim.scheduler.nowMicros() + 2000000);

    // Two packets fit (the second leaves less than a packet's room before
    // the end), then the ring is full: one error, reading paused.
    ASSERT_EQ(2u, mux->kept.size());
    EXPECT_FALSE(mux->kept[0]->endOfBuffer);
    EXPECT_TRUE(mux->kept[1]->endOfBuffer);
    ASSERT_EQ(1u, listener->errors.size());
    EXPECT_EQ("SESSION[rec] AUDIO askForNewData buffer is full, used offset: 0, free offset: 40028, free size: "
              "26536, min size: 32782",
              listener->errors[0]);
    // All frames have the same fill byte, so a later packet written over this one would show by
    // the PTS in its header. That is why the copy starts at the block's first byte.
    const std::vector<uint8_t> heldFirst(mux->kept[0]->data, mux->kept[0]->data + mux->kept[0]->size);
    sim.scheduler.runUntil(sim.scheduler.nowMicros() + 2000000);
    EXPECT_EQ(2u, mux->kept.size());
    EXPECT_EQ(heldFirst, std::vector<uint8_t>(mux->kept[0]->data, mux->kept[0]->data + mux->kept[0]->size));

    // Releasing in order makes room again, and reading resumes at offset 0
    // once the whole lap is back.
    mux->kept.clear();
    EXPECT_EQ(0.0f, mux->input()->getUsageRatio());
    sim.scheduler.runUntil(sim.scheduler.nowMicros() + 100000);
    ASSERT_GE(mux->kept.size(), 1u);
    EXPECT_EQ(0u, mux->kept[0]->offset);
    EXPECT_EQ(1u, listener->errors.size()); // reported once
}

TEST(MuxInput, releaseOutOfOrderReportsOneError)
{
    SimulatedEnv sim;
    auto* mux = new RecordingMux(*sim.env);
    MediumPtr<RecordingMux> closer(mux);
    auto listener = std::make_shared<ErrorCatcher>();
    mux->setEventListener(listener);
    mux->keepBlocks = true;
    auto* source = FrameSource::createNew(*sim.env, sim.scheduler, steadyFrames(3, 100, 1000000, 20000));
    mux->addNewAudioSource(source, 4);
    mux->awaitNewBuffer(nullptr);
    sim.scheduler.runUntil(sim.scheduler.nowMicros() + 1000000);
    ASSERT_EQ(3u, mux->kept.size());
    // Each packet is 114 bytes and the first starts at offset 0, so the region at 114 comes back
    // while the ring still waits for the one at 0.
    mux->kept.erase(mux->kept.begin() + 1); // the second before the first
    ASSERT_EQ(1u, listener->errors.size());
    // The first block is still the oldest held one.
    EXPECT_EQ("SESSION[rec] freeMemoryBlock, invalid buffer offset, used offset: 0, free offset: 342, free size: "
              "2096810, min size: 32782",
              listener->errors[0]);
    // The region returned early is no longer counted as used: 342 - 114 = 228 bytes. Dropping the
    // first and third afterwards brings the count to 0 with no second error.
    EXPECT_FLOAT_EQ(228.0f / 2097152.0f, mux->input()->getUsageRatio());
    mux->kept.clear();
    EXPECT_EQ(1u, listener->errors.size());
    EXPECT_EQ(0.0f, mux->input()->getUsageRatio());
}

// A relay's simple chain as it runs under load: an RTP sink that packs 7
// packets a datagram, asking for each from inside the completion of the one
// before, and sources that hand over at once what has arrived while the
// card's loop was held up (here for 400 ms). After a clock-drift correction
// steps the audio back 0.87 s its packets are due as they arrive, so several
// go out within one datagram; the ring must still get them back in the
// order it gave them out.
TEST(MuxInput, audioDueOnArrivalAfterADriftStepReturnsItsRingRegionsInOrder)
{
    constexpr uint64_t AUDIO_FRAME_US = 21333; // 1024 samples at 48 kHz
    constexpr uint64_t STEP_BACK_US = 41 * AUDIO_FRAME_US;
    constexpr uint64_t STALL_FROM_US = 3000000, STALL_TO_US = 3400000;
    for (const bool stepBack : {false, true}) {
        SCOPED_TRACE(stepBack ? "audio stepped back" : "steady audio");
        SimulatedEnv sim;
        const uint64_t origin = sim.scheduler.nowMicros() + 100000;
        // Wraps a frame list so that whatever would arrive in the 400 ms window arrives at its end
        // instead, all at one instant: 19 audio frames and 10 pictures. Presentation times stay as
        // they were, so only the delivery is late.
        auto stalled = [origin](FrameGenerator frames) {
            return [=](uint64_t index, TimedFrame& frame) {
                if (!frames(index, frame))
                    return false;
                if (frame.arrivalMicros >= origin + STALL_FROM_US && frame.arrivalMicros < origin + STALL_TO_US)
                    frame.arrivalMicros = origin + STALL_TO_US;
                return true;
            };
        };
        const FrameGenerator steadyAudio = steadyFrames(280, 150, origin, AUDIO_FRAME_US, 20000, 0x66);
        auto* video = FrameSource::createNew(*sim.env, sim.scheduler, stalled(steadyFrames(150, 3000, origin, 40000)));
        auto* audio = FrameSource::createNew(*sim.env, sim.scheduler, stalled([=](uint64_t index, TimedFrame& frame) {
            if (!steadyAudio(index, frame))
                return false;
            // The arrival time set by steadyAudio is left alone. From frame 94 on, each frame is
            // thus presented 0.87 s earlier than its place in the sequence says but still arrives
            // at the steady pace, well after its own time stamp.
            if (stepBack && index >= 94) // 2 s in
                frame.presentation = microsToTimeval(origin + index * AUDIO_FRAME_US - STEP_BACK_US);
            return true;
        }));
        video->deliversBacklogAtOnce = audio->deliversBacklogAtOnce = true;
        auto* mux = TSMultiplexorSimple::createNew("steps", 5, *sim.env, true);
        MediumPtr<TSMultiplexorSimple> closer(mux);
        auto listener = std::make_shared<ErrorCatcher>();
        mux->setEventListener(listener);
        mux->addNewVideoSource(video, 5);
        mux->addNewAudioSource(audio, 4);
        TsReader reader(*mux, sim.scheduler, 0);
        reader.packetsPerDatagram = 7;
        reader.start();
        sim.scheduler.runUntil(origin + 8000000);
        EXPECT_EQ(280u, audio->delivered());
        // The message is built only when the check fails, so front() is not called on an empty
        // list.
        EXPECT_TRUE(listener->errors.empty()) << listener->errors.front();
    }
}

TEST(MuxRate, targetRatesAreWholePacketsAndBadOnesAreRefused)
{
    struct Case {
        int target;
        bool taken;
    };
    // One packet a second is 188 × 8 = 1504 bit/s, the smallest target taken apart from 0. The
    // refused targets come after the 0, so reading 0 back shows that they were not stored; it does
    // not show what a refusal does to an earlier non-zero target.
    const Case cases[] = {{5000000, true}, {1000000, true}, {1504, true}, {0, true},
                          {1503, false},   {1, false},      {-5, false},  {TS_MUX_RATE_MAX + 1, false}};
    SimulatedEnv sim;
    auto* mux = TSMultiplexorTSTD::createNew("rate", 3, *sim.env, false);
    MediumPtr<TSMultiplexorTSTD> closer(mux);
    for (const Case& c : cases) {
        EXPECT_EQ(c.taken, mux->setTargetBitRate(c.target)) << c.target;
        EXPECT_EQ(c.taken ? c.target : 0, mux->targetBitRate()) << c.target;
    }
    // Rates are cut down to whole packets a second: 5000000 / 1504 gives 3324 packets, and 3324 ×
    // 1504 = 4999296.
    EXPECT_EQ(4999296, TSMultiplexorTSTD::muxRateForTarget(5000000));
    EXPECT_EQ(998656, TSMultiplexorTSTD::muxRateForTarget(1000000));

    struct Automatic {
        int64_t kbps;
        int tstd;
        int lowJitter;
    };
    // The T-STD rate adds half to the inputs below 1250 kbps and a quarter from there on, up to a
    // cap of 10000096; the low-jitter one adds a quarter throughout. So 564 kbps becomes 846000,
    // cut to 562 packets or 845248, against 705000, cut to 703872. At the step the T-STD rate
    // falls, from 1872480 to 1561152. The last case exceeds 32 bits before it is capped.
    const Automatic automatic[] = {{564, 845248, 703872},        {1249, 1872480, 1561152},
                                   {1250, 1561152, 1561152},     {4192, 5239936, 5239936},
                                   {8192, 10000096, 10239232},   {9000, 10000096, 11249920},
                                   {0, 0, 0},                    {5000000, 10000096, TS_MUX_RATE_MAX}};
    for (const Automatic& a : automatic) {
        EXPECT_EQ(a.tstd, TSMultiplexorTSTD::muxRateForInputs(a.kbps)) << a.kbps;
        EXPECT_EQ(a.lowJitter, TSMultiplexorTSTDLowJitter::muxRateForInputs(a.kbps)) << a.kbps;
    }
}

TEST(MuxRate, batchesFollowTheRateAndTheDatagramSize)
{
    struct Case {
        int rate;
        uint32_t datagram;
        uint32_t interval, count, logPeriod;
    };
    // The interval starts as the time one datagram takes, and short ones are doubled. 1328 bytes
    // hold 7 packets, 10528 bits, or 1052 µs at 10000096 bit/s, doubled twice to 4208. The count
    // is the whole packets the rate yields in that time, 6649 × 0.004208 = 27.98, so 27. The log
    // period is how many intervals fit into 10 s: 2376.
    const Case cases[] = {
        {10000096, 1328, 4208, 27, 2376}, {5239936, 1328, 4018, 13, 2488}, {1561152, 1328, 6743, 6, 1483},
        {845248, 1328, 12455, 6, 802},
        {845248, 3000, 20000, 11, 500},           // 26,690 µs cut to 20,000
        {8800000, 200, 2720, 15, 3676},           // one packet a datagram: 170 µs doubled to 2720
        {TS_MUX_RATE_MAX, 65507, 3888, 5551, 2572}, // large datagrams: no 32-bit overflow
        {1504, 100, 20000, 0, 500},               // a datagram under one packet still carries one
    };
    for (const Case& c : cases) {
        const auto b = TSMultiplexorTSTDLowJitter::batchingFor(c.rate, c.datagram);
        EXPECT_EQ(c.interval, b.intervalUs) << c.rate << "/" << c.datagram;
        EXPECT_EQ(c.count, b.deliveryCount) << c.rate << "/" << c.datagram;
        EXPECT_EQ(c.logPeriod, b.logPeriod) << c.rate << "/" << c.datagram;
    }
}

TEST(MuxClock, pcrArithmeticIsExactPastTheDayEdge)
{
    // bytes × 8 × 27,000,000 passes 2^64 at 85.4 GB: about 19 hours at
    // 10 Mbit/s. The PCR must go on exactly, compared with 128-bit
    // arithmetic here.
    const uint64_t edge = ~0ULL / (8ULL * 27000000ULL);
    const int rates[] = {10000096, 4999296, 1504, TS_MUX_RATE_MAX};
    for (int rate : rates) {
        for (uint64_t bytes : {edge - 188 * 1000, edge - 1, edge, edge + 1, edge + 188 * 1000, 8 * edge}) {
            for (bool nearest : {false, true}) {
                const unsigned __int128 product = static_cast<unsigned __int128>(bytes) * 8 * 27000000;
                // Rounding to nearest doubles both sides before adding the half, so an odd rate
                // loses nothing. With a product of 7 and a rate of 2 it gives (14 + 2) / 4 = 4,
                // where the floor gives 3.
                const unsigned __int128 expected =
                    nearest ? (2 * product + static_cast<unsigned>(rate)) / (2 * static_cast<unsigned>(rate))
                            : product / static_cast<unsigned>(rate);
                ASSERT_EQ(static_cast<uint64_t>(expected), scaleExact(bytes * 8, 27000000, rate, nearest))
                    << rate << " " << bytes;
            }
        }
        // The clock itself, started near the end of the 33-bit range and
        // run to past the edge: every PCR follows the bytes.
        TSTDClock clock;
        clock.rate = rate;
        MPEG1or2Demux::SCR scr;
        // The base starts at 2^33 - 65536, about 0.73 s before it wraps, so every byte count below
        // lies beyond the wrap.
        scr.highBit = 1;
        scr.remainingBits = 0xFFFF0000u;
        scr.extension = 0;
        clock.start(scr, 0);
        MPEG1or2Demux::SCR out;
        const auto quiet = quietLogger();
        for (uint64_t bytes : {edge - 188, edge, edge + 188, 2 * edge}) {
            // Sets the counter directly rather than sending that many bytes; the PCR is worked out
            // from the total since the start, not added up packet by packet.
            clock.bytesSent = bytes;
            clock.fillPcr(out, TSTDClock::Rounding::FLOOR, false, quiet, "edge");
            const unsigned __int128 expected =
                static_cast<unsigned __int128>(clock.startPcr) +
                static_cast<unsigned __int128>(bytes) * 8 * 27000000 / static_cast<unsigned>(rate);
            ASSERT_EQ(static_cast<uint64_t>(expected), clock.lastPcr) << rate << " " << bytes;
            // The clock's own values run on without wrapping, lastPcr in 27 MHz ticks and
            // referencePcr in 90 kHz ticks, a 300th of it. Only the base written to the packet is
            // reduced modulo 2^33, with the remainder of the division by 300 as its extension.
            ASSERT_EQ(static_cast<uint64_t>(expected / 300), clock.referencePcr);
            ASSERT_EQ(static_cast<uint64_t>((expected / 300) % (1ULL << 33)), scrBase(out));
            ASSERT_EQ(static_cast<unsigned>(expected % 300), out.extension);
        }
    }
}

} // namespace
