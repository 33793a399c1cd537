// The H.264 assembler with streams as encoders send them, on simulated
// time: parameter sets only in the SDP or in band, B-frames (libx264's
// b-pyramid order), frame rates that are no whole number of microseconds,
// a reordering deeper than the SPS says, a fast source and a restarted one.
#include "AssemblerFixture.h"
#include "Framers/FramerClock.h"
#include "Framers/H264FrameAssembler.h"
#include "H264ParameterSets.h"
#include "H264SliceHeaders.h"
#include "ScriptedRtpH264.h"

#include <Base64.hh>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>

using namespace Veltora;

namespace {

using Bytes = std::vector<uint8_t>;

// libx264's sets: with B-frames (b-pyramid, reorder depth 2) and without
// (depth 0), 25 pictures/s.
const std::string SPROP_BFRAMES = "Z2QAHqzZQKAv+XARAAADAAEAAAMAMg8WLZY=,aO+8sA==";
const std::string SPROP_NO_BFRAMES = "Z2QAHqy0BQF/y4CIAAADAAgAAAMBkHixdQ==,aO88sA==";

H264::ParameterSets sets(const std::string& sprop)
{
    H264::ParameterSets decoded;
    std::string problem;
    EXPECT_TRUE(H264::decodeSpropParameterSets(sprop, decoded, problem)) << problem;
    return decoded;
}

// libx264's sets of periodic intra refresh (no B-frames; frame_num reaches
// 2^9), as hex NAL units.
const std::string SPS_INTRA_REFRESH = "6764001eac6d01405ff2e022000003000200000300641e2c5d40";
const std::string PPS_INTRA_REFRESH = "68ef3cb0";

Bytes hex(const std::string& text)
{
    Bytes bytes;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::string sprop(const Bytes& sps, const Bytes& pps)
{
    std::unique_ptr<char[]> a(base64Encode(reinterpret_cast<const char*>(sps.data()), unsigned(sps.size())));
    std::unique_ptr<char[]> b(base64Encode(reinterpret_cast<const char*>(pps.data()), unsigned(pps.size())));
    return std::string(a.get()) + "," + b.get();
}

// libx264's recovery-point SEIs: open GOP (recovery_frame_cnt 0) and
// periodic intra refresh (38).
const Bytes SEI_OPEN_GOP = {0x06, 0x06, 0x01, 0xC4, 0x80};
const Bytes SEI_INTRA_REFRESH = {0x06, 0x06, 0x02, 0x04, 0xF1, 0x80};
Bytes iSlice(uint8_t tag) { return {0x61, 0x88, tag, 0x21}; } // I slice of a picture that is no IDR picture
Bytes bSlice(uint8_t tag) { return {0x01, 0x9E, tag, 0x21}; }

const Bytes AUD = {0x09, 0xF0};
const Bytes SEI = {0x06, 0x05, 0x01, 0x55, 0x80};
Bytes idr(uint8_t tag) { return {0x65, 0x88, tag, 0x21}; }
Bytes slice(uint8_t tag) { return {0x41, 0x9A, tag, 0x21}; }

// The Annex B form the assembler writes: start code, NAL unit, zeros to a
// multiple of 4.
Bytes annexB(const std::vector<Bytes>& nalUnits)
{
    Bytes out;
    for (const Bytes& nal : nalUnits) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), nal.begin(), nal.end());
        out.resize(out.size() + (4 - nal.size() % 4) % 4, 0);
    }
    return out;
}

// One picture: its NAL units and source time.
struct Picture {
    std::vector<Bytes> nalUnits;
    int64_t sourceUs;
};

// A source of pictures that arrive `spacingUs` apart (card clock): the
// last NAL unit of each picture waits for its time, or with `whole` the
// first (a picture's NAL units come together).
ScriptedSource* pictures(UsageEnvironment& env, std::vector<Picture> list, int64_t spacingUs, bool whole = false)
{
    std::vector<Unit> units;
    for (const Picture& p : list) {
        for (size_t i = 0; i < p.nalUnits.size(); ++i) {
            Unit u;
            u.bytes = p.nalUnits[i];
            u.presentationTime = SimulatedScheduler::toTimeval(p.sourceUs);
            u.delayUs = (whole ? i == 0 : i + 1 == p.nalUnits.size()) ? spacingUs : 0;
            units.push_back(u);
        }
    }
    return ScriptedSource::fromUnits(env, units, true);
}

// libx264 -bf 3 with b-pyramid, in decode order: I0 P4 B2 b1 b3 P8 B6 b5 b7 ...
std::vector<int64_t> pyramidOrder(unsigned count)
{
    std::vector<int64_t> order = {0};
    for (int64_t p = 4; order.size() < count; p += 4)
        for (int64_t k : {p, p - 2, p - 3, p - 1})
            order.push_back(k);
    order.resize(count);
    return order;
}

// A slice NAL unit (see sliceHeaderNal), then filler bytes that hold no
// start code and carry `tag`.
Bytes sliceHeader(uint8_t nalHeader, unsigned firstMb, unsigned frameNum, const H264::SequenceFacts& sequence,
                  int field, uint8_t tag)
{
    Bytes nal = sliceHeaderNal(nalHeader, firstMb, frameNum, sequence, field);
    for (int i = 0; i < 8; ++i)
        nal.push_back(uint8_t(0x80 | tag));
    return nal;
}

// The NAL units of an Annex B access unit, without their padding.
size_t startCodes(const Bytes& unit)
{
    size_t count = 0;
    for (size_t i = 0; i + 4 <= unit.size(); ++i)
        count += unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 0 && unit[i + 3] == 1;
    return count;
}

// Pictures over RTP: each its NAL units, one a packet, all of one RTP
// timestamp, the marker bit on the last of each picture's fields (or on
// every packet, or none); the pictures arrive 40 ms apart, or `afterUs`
// after the one before.
struct RtpPicture {
    std::vector<Bytes> fields[2]; // a frame picture's slices in [0]
    uint32_t timestamp;
    int64_t afterUs = 40000;
};
enum class Marking { LAST_OF_EACH_PICTURE, EVERY_PACKET, NONE };
ScriptedRtpH264* rtpPictures(UsageEnvironment& env, std::vector<RtpPicture> list, Marking marking)
{
    auto packet = std::make_shared<ScriptedRtpPacket>();
    auto units = std::make_shared<std::vector<std::pair<Unit, ScriptedRtpPacket>>>();
    uint16_t sequence = 1000;
    for (const RtpPicture& p : list) {
        bool first = true;
        for (const std::vector<Bytes>& field : p.fields)
            for (size_t i = 0; i < field.size(); ++i) {
                Unit u;
                u.bytes = field[i];
                u.presentationTime = SimulatedScheduler::toTimeval(int64_t(p.timestamp) * 100 / 9);
                u.delayUs = first ? p.afterUs : 0;
                first = false;
                const bool marker = marking == Marking::EVERY_PACKET ||
                                    (marking == Marking::LAST_OF_EACH_PICTURE && i + 1 == field.size());
                units->push_back({u, {p.timestamp, sequence++, marker}});
            }
    }
    auto next = std::make_shared<size_t>(0);
    auto* source = ScriptedSource::createNew(
        env,
        [=](Unit& u) {
            if (*next >= units->size())
                return false;
            u = (*units)[*next].first;
            *packet = (*units)[(*next)++].second;
            return true;
        },
        true);
    return new ScriptedRtpH264("relay", 1, env, source, packet);
}

class H264Assembly : public SimulatedLive555 {
protected:
    LoggerSwap log{H264FrameAssembler::logger, {Logger::INFO, Logger::WARN, Logger::ERROR}};

    struct Delivered {
        Bytes bytes;
        int64_t pts, dts; // 90 kHz ticks
    };
    // Runs the assembler to the end of its input; what it delivered.
    std::vector<Delivered> run(H264FrameAssembler* assembler, int64_t forUs = 10000000)
    {
        std::vector<Delivered> out;
        FrameCollector& reader = collect(assembler);
        reader.onFrame = [&](const FrameCollector::Frame& frame) {
            out.push_back({frame.bytes, ticksOf(frame.presentationTime), ticksOf(assembler->lastDecodeTime())});
        };
        reader.start();
        scheduler.runFor(forUs);
        return out;
    }
};

TEST_F(H264Assembly, anIdrPictureSentWithoutParameterSetsGetsTheCurrentOnesInFront)
{
    const H264::ParameterSets sdp = sets(SPROP_BFRAMES), band = sets(SPROP_NO_BFRAMES);
    const struct {
        const char* what;
        std::string sprop;
        std::vector<std::vector<Bytes>> units; // access units
        std::vector<std::vector<Bytes>> expected;
    } cases[] = {
        {"sets only in the SDP", SPROP_BFRAMES, {{idr(1)}, {slice(2)}, {idr(3)}},
         {{sdp.sps, sdp.pps, idr(1)}, {slice(2)}, {sdp.sps, sdp.pps, idr(3)}}},
        {"behind a delimiter, before SEI", SPROP_BFRAMES, {{AUD, SEI, idr(1)}}, {{AUD, sdp.sps, sdp.pps, SEI, idr(1)}}},
        {"carried by the stream: unchanged", SPROP_BFRAMES, {{band.sps, band.pps, idr(1)}, {slice(2)}},
         {{band.sps, band.pps, idr(1)}, {slice(2)}}},
        {"the stream's latest from then on", SPROP_BFRAMES, {{band.sps, band.pps, idr(1)}, {idr(2)}},
         {{band.sps, band.pps, idr(1)}, {band.sps, band.pps, idr(2)}}},
        {"only the one missing", SPROP_BFRAMES, {{band.pps, idr(1)}}, {{sdp.sps, band.pps, idr(1)}}},
        {"none known: unchanged", "", {{idr(1)}, {slice(2)}}, {{idr(1)}, {slice(2)}}},
        {"malformed SDP sets: ignored", "Z2QA*,aO+8sA==", {{idr(1)}}, {{idr(1)}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Picture> list;
        for (size_t i = 0; i < c.units.size(); ++i)
            list.push_back({c.units[i], int64_t(i) * 40000});
        list.push_back({{slice(99)}, int64_t(c.units.size()) * 40000}); // closes the last one
        auto* assembler = H264FrameAssembler::createNew("relay", 1, *env, pictures(*env, list, 40000));
        assembler->disableTimeStamping();
        assembler->setParameterSets(c.sprop);
        const auto out = run(assembler);
        ASSERT_EQ(c.expected.size(), out.size());
        for (size_t i = 0; i < out.size(); ++i)
            EXPECT_EQ(annexB(c.expected[i]), out[i].bytes) << "access unit " << i;
        const auto warnings = log.capture->messages(Logger::WARN);
        if (c.sprop.rfind("Z2QA*", 0) == 0) {
            ASSERT_EQ(1u, warnings.size());
            EXPECT_EQ("SESSION[relay] VIDEO sprop-parameter-sets of the SDP ignored (malformed base64 in record 1): "
                      "waiting for the stream's own",
                      warnings[0]);
        } else {
            EXPECT_TRUE(warnings.empty());
        }
        closeChain();
        log.renew();
    }
}

TEST_F(H264Assembly, reorderedPicturesKeepTheirTimesAndGetEvenlySpacedDecodeTimes)
{
    // Two pictures for the clock's wait, then libx264's order.
    std::vector<int64_t> order = {-2, -1};
    for (int64_t k : pyramidOrder(40))
        order.push_back(k);
    std::vector<Picture> list;
    for (int64_t k : order)
        list.push_back({{k % 8 == 0 ? idr(uint8_t(k)) : slice(uint8_t(k))}, 10000000 + k * 40000});
    auto* assembler = H264FrameAssembler::createNew("relay", 1, *env, pictures(*env, list, 40000));
    assembler->setParameterSets(SPROP_BFRAMES); // its SPS says: two deep
    const auto out = run(assembler);
    // The first two are dropped while the clock waits, the last is never closed.
    ASSERT_EQ(order.size() - 3, out.size());
    for (size_t i = 0; i < out.size(); ++i) {
        SCOPED_TRACE("picture " + std::to_string(i));
        EXPECT_EQ((order[i + 2] - order[2]) * 3600, out[i].pts - out[0].pts); // the source's spacing, in order
        EXPECT_LE(out[i].dts, out[i].pts);
        if (i > 0) {
            EXPECT_EQ(3600, out[i].dts - out[i - 1].dts);
        }
    }
    EXPECT_TRUE(log.capture->messages(Logger::WARN).empty());
}

// A stream that carries its parameter sets in band (libx264's
// repeat-headers: SPS, PPS and SEI before every IDR picture), with
// B-frames and two slices a picture, leaves as it always has: the bytes,
// presentation and decode times of every access unit hash to what this
// relay sent before it learnt to add parameter sets at recovery points.
TEST_F(H264Assembly, aStreamWithItsParameterSetsInBandComesOutAsBefore)
{
    const H264::ParameterSets band = sets(SPROP_BFRAMES);
    const Bytes x264Sei = {0x06, 0x05, 0x08, 0xDC, 0x45, 0xE9, 0xBD, 0xE6, 0xD9, 0x48, 0xB7, 0x80};
    // Two pictures for the clock's wait (the end of a GOP), then three GOPs
    // of 12 in libx264's pyramid order.
    std::vector<int64_t> order = {-2, -1};
    for (int64_t gop = 0; gop < 3; ++gop)
        for (int64_t k : pyramidOrder(12))
            order.push_back(gop * 12 + k);
    std::vector<Picture> list;
    for (int64_t k : order) {
        const uint8_t tag = uint8_t(k);
        std::vector<Bytes> units;
        if (k >= 0 && k % 12 == 0)
            units = {band.sps, band.pps, x264Sei, {0x65, 0x88, tag, 0x21}, {0x65, 0x88, tag, 0x22}};
        else if (k % 4 == 0 || k < 0)
            units = {{0x41, 0x9A, tag, 0x21}, {0x41, 0x9A, tag, 0x22}};
        else
            units = {{k % 2 ? uint8_t(0x01) : uint8_t(0x21), 0x9E, tag, 0x21},
                     {k % 2 ? uint8_t(0x01) : uint8_t(0x21), 0x9E, tag, 0x22}};
        list.push_back({units, 10000000 + k * 40000});
    }
    auto* assembler = H264FrameAssembler::createNew("relay", 1, *env, pictures(*env, list, 40000));
    assembler->setParameterSets(SPROP_BFRAMES);
    const auto out = run(assembler);
    ASSERT_EQ(order.size() - 3, out.size());
    ASSERT_EQ(annexB({band.sps}), Bytes(out[0].bytes.begin(), out[0].bytes.begin() + annexB({band.sps}).size()))
        << "the first unit sent is the first IDR picture";
    // FNV-1a over each unit's bytes and its times relative to the first.
    uint64_t hash = 1469598103934665603ULL;
    auto mix = [&hash](uint8_t byte) { hash = (hash ^ byte) * 1099511628211ULL; };
    for (const Delivered& unit : out) {
        for (uint8_t byte : unit.bytes)
            mix(byte);
        for (int64_t time : {unit.pts - out[0].pts, unit.dts - out[0].pts})
            for (int shift = 0; shift < 64; shift += 8)
                mix(uint8_t(uint64_t(time) >> shift));
    }
    EXPECT_EQ(0xd41400ef01863df4ULL, hash) << std::hex << hash;
    EXPECT_TRUE(log.capture->messages(Logger::WARN).empty());
}

// Random-access points the source sends without parameter sets (open GOP,
// periodic intra refresh, IDR pictures of a stream with its sets in the SDP
// only) get them in front, and so does the first picture the relay sends:
// a receiver can start at any of them. The relay joins mid-stream: the
// clock's wait drops the first two pictures.
TEST_F(H264Assembly, everyRandomAccessPointAndTheFirstPictureSentGetTheParameterSets)
{
    const H264::ParameterSets sdp = sets(SPROP_BFRAMES), band = sets(SPROP_NO_BFRAMES);
    const Bytes irSps = hex(SPS_INTRA_REFRESH), irPps = hex(PPS_INTRA_REFRESH);
    struct Case {
        const char* what;
        std::string sprop;
        std::vector<std::vector<Bytes>> units;    // decode order, 40 ms apart
        std::vector<std::vector<Bytes>> expected; // of the units sent (from the third)
    };
    const Case cases[] = {
        {"open GOP, sets in the SDP only",
         SPROP_BFRAMES,
         {{slice(0)}, {bSlice(1)}, {bSlice(2)}, {slice(3)}, {SEI_OPEN_GOP, iSlice(4)}, {bSlice(5)}, {slice(6)}},
         {{sdp.sps, sdp.pps, bSlice(2)}, {slice(3)}, {sdp.sps, sdp.pps, SEI_OPEN_GOP, iSlice(4)}, {bSlice(5)}}},
        {"periodic intra refresh, sets in the SDP only",
         sprop(irSps, irPps),
         {{slice(0)}, {slice(1)}, {slice(2)}, {SEI_INTRA_REFRESH, slice(3)}, {slice(4)}, {SEI_INTRA_REFRESH, slice(5)},
          {slice(6)}},
         {{irSps, irPps, slice(2)}, {irSps, irPps, SEI_INTRA_REFRESH, slice(3)}, {slice(4)},
          {irSps, irPps, SEI_INTRA_REFRESH, slice(5)}}},
        {"behind a delimiter",
         SPROP_BFRAMES,
         {{AUD, slice(0)}, {AUD, slice(1)}, {AUD, slice(2)}, {AUD, SEI_OPEN_GOP, iSlice(3)}, {AUD, slice(4)}},
         {{AUD, sdp.sps, sdp.pps, slice(2)}, {AUD, sdp.sps, sdp.pps, SEI_OPEN_GOP, iSlice(3)}}},
        {"sets in band: the IDR picture's own, the stream's latest from then on",
         SPROP_BFRAMES,
         {{slice(0)}, {slice(1)}, {slice(2)}, {band.sps, band.pps, idr(3)}, {slice(4)}, {SEI_OPEN_GOP, iSlice(5)},
          {idr(6)}, {slice(7)}},
         {{sdp.sps, sdp.pps, slice(2)}, {band.sps, band.pps, idr(3)}, {slice(4)},
          {band.sps, band.pps, SEI_OPEN_GOP, iSlice(5)}, {band.sps, band.pps, idr(6)}}},
        {"the first picture sent carries them", SPROP_BFRAMES,
         {{slice(0)}, {slice(1)}, {band.sps, band.pps, idr(2)}, {slice(3)}, {slice(4)}},
         {{band.sps, band.pps, idr(2)}, {slice(3)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Picture> list;
        for (size_t i = 0; i < c.units.size(); ++i)
            list.push_back({c.units[i], 10000000 + int64_t(i) * 40000});
        auto* assembler = H264FrameAssembler::createNew("relay", 1, *env, pictures(*env, list, 40000, true));
        assembler->setParameterSets(c.sprop);
        const auto out = run(assembler);
        ASSERT_EQ(c.units.size() - 3, out.size());
        for (size_t i = 0; i < c.expected.size(); ++i)
            EXPECT_EQ(annexB(c.expected[i]), out[i].bytes) << "access unit " << i;
        EXPECT_TRUE(log.capture->messages(Logger::WARN).empty());
        closeChain();
        log.renew();
    }
}

// The multiplexor throws away what it reads before it knows its rate, and
// says so from inside the delivery, as here: the picture that carried the
// parameter sets may be gone, so the next one delivered carries them, IDR
// picture or not. Without the notice nothing changes.
TEST_F(H264Assembly, thePictureAfterOnesTheMultiplexorDroppedGetsTheParameterSets)
{
    const H264::ParameterSets sdp = sets(SPROP_BFRAMES);
    const struct {
        const char* what;
        int droppedAfter; // the notice after this access unit; -1: none
        std::vector<std::vector<Bytes>> expected;
    } cases[] = {
        {"no drop", -1, {{sdp.sps, sdp.pps, idr(1)}, {slice(2)}, {slice(3)}, {slice(4)}}},
        {"the first picture dropped",
         0,
         {{sdp.sps, sdp.pps, idr(1)}, {sdp.sps, sdp.pps, slice(2)}, {slice(3)}, {slice(4)}}},
        {"a later one dropped", 2, {{sdp.sps, sdp.pps, idr(1)}, {slice(2)}, {slice(3)}, {sdp.sps, sdp.pps, slice(4)}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Picture> list;
        const std::vector<Bytes> units = {idr(1), slice(2), slice(3), slice(4), slice(99)}; // the last closes
        for (size_t i = 0; i < units.size(); ++i)
            list.push_back({{units[i]}, int64_t(i) * 40000});
        auto* assembler = H264FrameAssembler::createNew("relay", 1, *env, pictures(*env, list, 40000));
        assembler->disableTimeStamping();
        assembler->setParameterSets(SPROP_BFRAMES);
        std::vector<Bytes> out;
        FrameCollector& reader = collect(assembler);
        reader.onFrame = [&](const FrameCollector::Frame& frame) {
            out.push_back(frame.bytes);
            if (int(out.size()) - 1 == c.droppedAfter)
                assembler->deliveredFramesDropped();
        };
        reader.start();
        scheduler.runFor(10000000);
        ASSERT_EQ(c.expected.size(), out.size());
        for (size_t i = 0; i < out.size(); ++i)
            EXPECT_EQ(annexB(c.expected[i]), out[i]) << "access unit " << i;
        EXPECT_TRUE(log.capture->messages(Logger::WARN).empty());
        closeChain();
        log.renew();
    }
}

// A sender report that reaches live555 between the packets of one picture
// moves the presentation time of the rest of its NAL units (here by 81 us,
// as live555MediaServer's reports do), not their RTP timestamp: the picture
// stays one access unit, and the decode times go on a frame apart, with
// nothing held. Four slices a picture, libx264's b-pyramid.
TEST_F(H264Assembly, aSenderReportBetweenTheSlicesOfAPictureSplitsNoAccessUnit)
{
    struct RtpProbe : H264FrameAssembler {
        RtpProbe(UsageEnvironment& e, FramedSource* input, std::shared_ptr<uint32_t> rtp)
            : H264FrameAssembler("relay", 1, e, input), timestamp(std::move(rtp))
        {
        }
        bool inputRtpTimestamp(uint32_t& t) const override
        {
            t = *timestamp;
            return true;
        }
        std::shared_ptr<uint32_t> timestamp;
    };
    std::vector<int64_t> order = {-2, -1};
    for (int64_t k : pyramidOrder(60))
        order.push_back(k);
    auto rtp = std::make_shared<uint32_t>(0);
    auto next = std::make_shared<size_t>(0);
    auto* source = ScriptedSource::createNew(
        *env,
        [=](Unit& u) {
            const size_t picture = *next / 4, slice = *next % 4;
            if (picture >= order.size())
                return false;
            const int64_t k = order[picture];
            u.bytes = {uint8_t(k % 25 == 0 ? 0x65 : 0x41), 0x9A, uint8_t(k), uint8_t(slice)};
            *rtp = uint32_t(123456789 + k * 3600);
            // The report comes between slices 1 and 2 of picture 30.
            const bool reported = picture > 30 || (picture == 30 && slice >= 2);
            u.presentationTime = SimulatedScheduler::toTimeval(10000000 + k * 40000 + (reported ? 81 : 0));
            u.delayUs = slice == 3 ? 40000 : 0;
            ++*next;
            return true;
        },
        true);
    auto* assembler = new RtpProbe(*env, source, rtp);
    assembler->setParameterSets(SPROP_BFRAMES);
    const auto out = run(assembler);
    ASSERT_EQ(order.size() - 3, out.size());
    for (size_t i = 0; i < out.size(); ++i) {
        SCOPED_TRACE("picture " + std::to_string(i));
        EXPECT_EQ((order[i + 2] - order[2]) * 3600, out[i].pts - out[0].pts);
        EXPECT_LE(out[i].dts, out[i].pts);
        if (i > 0) {
            EXPECT_EQ(3600, out[i].dts - out[i - 1].dts);
        }
    }
    EXPECT_TRUE(log.capture->messages(Logger::WARN).empty());
}

// What a broken or hostile source sends: recovery-point SEIs that do not
// parse, or whose frame count no frame_num reaches (refused, counted), one
// on a picture that is no recovery point (taken: nothing shows the lie), a
// stream with no random-access point for long (reported once), in-band
// parameter sets that change (counted, the new ones repeated). Nothing
// stalls, and the next real random-access point gets the current sets.
TEST_F(H264Assembly, badRecoveryPointsAndChangingSetsAreReportedAndTheNextRandomAccessPointDecodes)
{
    const H264::ParameterSets sdp = sets(SPROP_BFRAMES), band = sets(SPROP_NO_BFRAMES);
    const Bytes cut = {0x06, 0x06, 0x08, 0xC4, 0x80};              // payload past the NAL unit
    const Bytes far = {0x06, 0x06, 0x03, 0x01, 0x00, 0x80, 0x80}; // recovery_frame_cnt 127, MaxFrameNum 16
    struct Case {
        const char* what;
        std::vector<std::vector<Bytes>> units; // from the third (the first sent)
        std::vector<std::vector<Bytes>> expected;
        const char* warning; // the report's text, or empty
    };
    const Case cases[] = {
        {"a recovery-point SEI cut short",
         {{idr(2)}, {cut, slice(3)}, {idr(4)}, {slice(5)}},
         {{sdp.sps, sdp.pps, idr(2)}, {cut, slice(3)}, {sdp.sps, sdp.pps, idr(4)}},
         "SESSION[relay] VIDEO, INPUT: 1 RECOVERY POINT SEI MALFORMED, 0 RECOVERY POINT SEI OUT OF RANGE, "
         "0 PARAMETER SETS CHANGED"},
        {"a recovery frame count beyond MaxFrameNum",
         {{idr(2)}, {far, slice(3)}, {idr(4)}, {slice(5)}},
         {{sdp.sps, sdp.pps, idr(2)}, {far, slice(3)}, {sdp.sps, sdp.pps, idr(4)}},
         "SESSION[relay] VIDEO, INPUT: 0 RECOVERY POINT SEI MALFORMED, 1 RECOVERY POINT SEI OUT OF RANGE, "
         "0 PARAMETER SETS CHANGED"},
        {"a recovery point that lies",
         {{idr(2)}, {SEI_OPEN_GOP, slice(3)}, {idr(4)}, {slice(5)}},
         {{sdp.sps, sdp.pps, idr(2)}, {sdp.sps, sdp.pps, SEI_OPEN_GOP, slice(3)}, {sdp.sps, sdp.pps, idr(4)}},
         ""},
        {"parameter sets that change",
         {{sdp.sps, sdp.pps, idr(2)}, {slice(3)}, {band.sps, band.pps, idr(4)}, {SEI_OPEN_GOP, iSlice(5)},
          {slice(6)}},
         {{sdp.sps, sdp.pps, idr(2)}, {slice(3)}, {band.sps, band.pps, idr(4)},
          {band.sps, band.pps, SEI_OPEN_GOP, iSlice(5)}},
         "SESSION[relay] VIDEO, INPUT: 0 RECOVERY POINT SEI MALFORMED, 0 RECOVERY POINT SEI OUT OF RANGE, "
         "2 PARAMETER SETS CHANGED"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Picture> list = {{{slice(0)}, 10000000}, {{slice(1)}, 10040000}};
        for (size_t i = 0; i < c.units.size(); ++i)
            list.push_back({c.units[i], 10080000 + int64_t(i) * 40000});
        auto* assembler = H264FrameAssembler::createNew("relay", 1, *env, pictures(*env, list, 40000, true));
        assembler->setParameterSets(SPROP_BFRAMES);
        const auto out = run(assembler);
        ASSERT_EQ(c.units.size() - 1, out.size());
        for (size_t i = 0; i < c.expected.size(); ++i)
            EXPECT_EQ(annexB(c.expected[i]), out[i].bytes) << "access unit " << i;
        const auto warnings = log.capture->messages(Logger::WARN);
        if (*c.warning) {
            ASSERT_EQ(1u, warnings.size());
            EXPECT_EQ(c.warning, warnings[0]);
        } else {
            EXPECT_TRUE(warnings.empty());
        }
        closeChain();
        log.renew();
    }

    // Twelve seconds of pictures without a random-access point (the relay
    // joined a stream that sends none), then an IDR picture.
    std::vector<Picture> list;
    for (int64_t i = 0; i < 320; ++i)
        list.push_back({{i == 310 ? idr(uint8_t(i)) : slice(uint8_t(i))}, 10000000 + i * 40000});
    auto* assembler = H264FrameAssembler::createNew("relay", 1, *env, pictures(*env, list, 40000));
    assembler->setParameterSets(SPROP_NO_BFRAMES);
    const auto out = run(assembler, 20000000);
    ASSERT_EQ(list.size() - 3, out.size());
    EXPECT_EQ(annexB({band.sps, band.pps, idr(uint8_t(310))}), out[308].bytes);
    const auto warnings = log.capture->messages(Logger::WARN);
    ASSERT_EQ(1u, warnings.size());
    EXPECT_EQ("SESSION[relay] VIDEO no random-access point (IDR picture or recovery-point SEI) for 10 s: receivers "
              "that join cannot start decoding",
              warnings[0]);
    EXPECT_TRUE(log.capture->has(Logger::INFO, "SESSION[relay] VIDEO random-access point after 12320 ms without one"));
}

// A source whose time stamps are random (broken or hostile) still sends a
// random-access point each second: no stretch without one is reported.
// One that sends none for 26 s is reported once, and the random-access
// point that ends the stretch once: the stretch is measured on the card's
// clock, whatever the source's times say.
TEST_F(H264Assembly, aStretchWithoutRandomAccessPointsIsReportedOnceWhateverTheSourceTimes)
{
    std::mt19937_64 random(20261215);
    for (const bool idrEachSecond : {true, false}) {
        SCOPED_TRACE(idrEachSecond ? "an IDR picture each second" : "none for 26 s");
        std::vector<Picture> list;
        for (int64_t i = 0; i < 700; ++i) {
            const bool randomAccess = idrEachSecond ? i % 25 == 0 : i == 650;
            // Within half the 32-bit range of the 90 kHz clock, as live555 maps a random timestamp.
            const int64_t time = 30000000000LL + i * 40000 +
                                 (i < 3 ? 0 : std::uniform_int_distribution<int64_t>(-23860929422LL, 23860929422LL)(random));
            list.push_back({{randomAccess ? idr(uint8_t(i)) : slice(uint8_t(i))}, time});
        }
        auto* assembler = H264FrameAssembler::createNew("relay", 1, *env, pictures(*env, list, 40000));
        assembler->setParameterSets(SPROP_NO_BFRAMES);
        const auto out = run(assembler, 30000000);
        EXPECT_EQ(list.size() - 3, out.size());
        size_t reports = 0, ends = 0;
        for (const std::string& line : log.capture->messages(Logger::WARN))
            reports += line.find("no random-access point") != std::string::npos;
        for (const std::string& line : log.capture->messages(Logger::INFO))
            ends += line.find("VIDEO random-access point after") != std::string::npos;
        EXPECT_EQ(idrEachSecond ? 0u : 1u, reports);
        EXPECT_EQ(idrEachSecond ? 0u : 1u, ends);
        closeChain();
        log.renew();
    }
}

TEST_F(H264Assembly, frameRatesOfNoWholeMicrosecondKeepTheirExactSpacingForAnHour)
{
    // RTP timestamps of 30000/1001 (3003 ticks) and 60000/1001 (1501.5:
    // 1501 and 1502 in turn) pictures/s, as live555 turns them into
    // presentation times: whole microseconds, cut.
    for (const double ticksPerPicture : {3003.0, 1501.5}) {
        SCOPED_TRACE(ticksPerPicture);
        const int64_t count = static_cast<int64_t>(3600 * 90000 / ticksPerPicture);
        auto rtp = [=](int64_t k) { return static_cast<int64_t>(k * ticksPerPicture); };
        auto next = std::make_shared<int64_t>(0);
        auto* source = ScriptedSource::createNew(*env, [=](Unit& u) {
            if (*next >= count)
                return false;
            u.bytes = slice(uint8_t(*next));
            u.presentationTime = SimulatedScheduler::toTimeval(7000000000LL + rtp(*next) * 100 / 9);
            u.delayUs = rtp(*next + 1) * 100 / 9 - rtp(*next) * 100 / 9; // arriving in step
            ++*next;
            return true;
        });
        auto* assembler = H264FrameAssembler::createNew("relay", 1, *env, source);
        int64_t first = 0, previous = 0, pictures = 0, wrong = 0;
        FrameCollector& reader = collect(assembler);
        reader.onFrame = [&](const FrameCollector::Frame& frame) {
            const int64_t pts = ticksOf(frame.presentationTime);
            if (pictures == 0)
                first = pts;
            else if (pts - previous != rtp(pictures + 2) - rtp(pictures + 1))
                ++wrong;
            previous = pts;
            ++pictures;
        };
        reader.start();
        scheduler.runFor(3601000000LL);
        EXPECT_EQ(count - 3, pictures);
        EXPECT_EQ(0, wrong);
        EXPECT_EQ(rtp(count - 2) - rtp(2), previous - first); // no drift over the hour
        EXPECT_TRUE(log.capture->messages(Logger::INFO).empty()) << "no drift correction";
        closeChain();
        log.renew();
    }
}

TEST_F(H264Assembly, reorderingDeeperThanTheSpsSaysKeepsDecodeTimesGoingAndWarnsOnce)
{
    const std::vector<int64_t> order = pyramidOrder(30);
    std::vector<Picture> list;
    for (int64_t k : order)
        list.push_back({{slice(uint8_t(k))}, k * 40000});
    auto* assembler = H264FrameAssembler::createNew("relay", 1, *env, pictures(*env, list, 40000));
    assembler->setParameterSets(SPROP_NO_BFRAMES); // its SPS says: no reordering
    const auto out = run(assembler);
    ASSERT_EQ(order.size() - 3, out.size());
    for (size_t i = 0; i < out.size(); ++i) {
        if (i > 0) {
            EXPECT_GE(out[i].dts, out[i - 1].dts) << "picture " << i;
        }
        EXPECT_LE(out[i].dts, out[i].pts) << "picture " << i << " shown before it is decoded";
    }
    const auto warnings = log.capture->messages(Logger::WARN);
    ASSERT_EQ(1u, warnings.size());
    EXPECT_NE(std::string::npos, warnings[0].find("SESSION[relay] VIDEO picture reordered deeper than its SPS says"))
        << warnings[0];
}

TEST_F(H264Assembly, aFastSourceIsCorrectedWithoutAnyPicturePassingAnother)
{
    // 1 % fast against the card's clock for a minute: the drift check moves
    // the time base by whole frames, which the pictures take in slowly.
    const std::vector<int64_t> order = pyramidOrder(1500);
    std::vector<Picture> list;
    for (int64_t k : order)
        list.push_back({{slice(uint8_t(k))}, k * 40000});
    auto* assembler = H264FrameAssembler::createNew("relay", 1, *env, pictures(*env, list, 39600));
    assembler->setParameterSets(SPROP_BFRAMES);
    const auto out = run(assembler, 70000000);
    ASSERT_EQ(order.size() - 3, out.size());
    const auto infos = log.capture->messages(Logger::INFO);
    EXPECT_TRUE(std::any_of(infos.begin(), infos.end(), [](const std::string& m) {
        return m.find("CORRECTION, SRC TOO FAST") != std::string::npos;
    }));
    for (size_t i = 0; i < out.size(); ++i) {
        for (size_t j = i + 1; j < std::min(out.size(), i + 8); ++j)
            EXPECT_EQ(order[i + 2] < order[j + 2], out[i].pts < out[j].pts) << "pictures " << i << ", " << j;
        if (i > 0) {
            EXPECT_GE(out[i].dts, out[i - 1].dts) << "picture " << i;
        }
        EXPECT_LE(out[i].dts, out[i].pts) << "picture " << i;
    }
}

// The sender's first report, on the card's own clock, reaches the relay
// while the machine is late: its first picture on the sender's clock is
// taken 70 ms after its time, which sets that domain's origin 70 ms
// late. Lateness is no drift: every picture keeps the source's spacing,
// in order, with decode times that go forward.
TEST_F(H264Assembly, theSendersFirstReportTakenLateKeepsEveryPictureAtTheSourcesSpacing)
{
    // 50 pictures/s, libx264's pyramid order; the report comes with
    // picture 60 (decode order), 70 ms late, and the pictures after it
    // catch up in a burst.
    constexpr int64_t FRAME_US = 20000, FRAME_TICKS = 1800;
    const std::vector<int64_t> order = pyramidOrder(200);
    auto onSenderClock = std::make_shared<bool>(false);
    auto next = std::make_shared<size_t>(0);
    auto* source = ScriptedSource::createNew(
        *env,
        [=](Unit& u) {
            const size_t i = *next;
            if (i >= order.size())
                return false;
            u.bytes = i % 50 == 0 ? idr(uint8_t(i)) : slice(uint8_t(i));
            u.presentationTime = SimulatedScheduler::toTimeval(10000000 + order[i] * FRAME_US);
            u.delayUs = i == 60 ? FRAME_US + 70000 : i > 60 && i < 65 ? FRAME_US - 70000 / 4 : FRAME_US;
            *onSenderClock = i >= 60;
            ++*next;
            return true;
        },
        true);
    struct SenderReportProbe : H264FrameAssembler {
        SenderReportProbe(UsageEnvironment& e, FramedSource* input, std::shared_ptr<bool> flag)
            : H264FrameAssembler("relay", 1, e, input), onSenderClock(std::move(flag))
        {
        }
        bool inputOnSenderClock() const override { return *onSenderClock; }
        std::shared_ptr<bool> onSenderClock;
    };
    auto* assembler = new SenderReportProbe(*env, source, onSenderClock);
    assembler->setParameterSets(SPROP_BFRAMES);
    const auto out = run(assembler);
    ASSERT_EQ(order.size() - 3, out.size());
    for (size_t i = 0; i < out.size(); ++i) {
        SCOPED_TRACE("picture " + std::to_string(i));
        EXPECT_EQ((order[i + 2] - order[2]) * FRAME_TICKS, out[i].pts - out[0].pts);
        EXPECT_LE(out[i].dts, out[i].pts);
        if (i > 0) {
            EXPECT_GT(out[i].dts, out[i - 1].dts);
        }
    }
}

// A source whose RTP timestamps stand still for 20 pictures, its marker
// bits on each picture's last packet, on every packet, or on none: the
// pictures (two slices each) still come out one (two without marker bits)
// an access unit, and their times go forward.
TEST_F(H264Assembly, picturesOfATimestampThatStandsStillAreAnAccessUnitEach)
{
    H264::SequenceFacts progressive;
    ASSERT_TRUE(H264::parseSequenceParameterSet(sets(SPROP_NO_BFRAMES).sps.data(), sets(SPROP_NO_BFRAMES).sps.size(),
                                                progressive));
    std::vector<RtpPicture> list;
    for (unsigned k = 0; k < 40; ++k) {
        const unsigned frameNum = k % 16;
        const uint8_t header = k == 0 ? 0x65 : 0x41;
        const uint32_t timestamp = 900000 + (k < 10 ? k : k < 30 ? 10 : k) * 3600;
        list.push_back({{{sliceHeader(header, 0, frameNum, progressive, -1, uint8_t(k)),
                          sliceHeader(header, 60, frameNum, progressive, -1, uint8_t(k))}},
                        timestamp});
    }
    list.push_back({{{slice(99)}}, 900000 + 40 * 3600}); // closes the last one
    for (Marking marking : {Marking::LAST_OF_EACH_PICTURE, Marking::EVERY_PACKET, Marking::NONE}) {
        SCOPED_TRACE(marking == Marking::NONE           ? "no marker bits"
                     : marking == Marking::EVERY_PACKET ? "marker on every packet"
                                                        : "marker on each picture's last packet");
        auto* assembler = rtpPictures(*env, list, marking);
        assembler->setParameterSets(SPROP_NO_BFRAMES);
        const auto out = run(assembler, 5000000);
        const size_t picturesEach = marking == Marking::NONE ? 2 : 1;
        ASSERT_GE(out.size(), 38u / picturesEach) << "the first two are dropped while the clock waits";
        for (size_t i = 0; i < out.size(); ++i) {
            EXPECT_LE(startCodes(out[i].bytes) - (i == 0 ? 2 : 0), 2 * picturesEach) << "access unit " << i;
            if (i > 0) {
                EXPECT_GT(out[i].pts, out[i - 1].pts) << "access unit " << i;
                EXPECT_GT(out[i].dts, out[i - 1].dts) << "access unit " << i;
            }
        }
        closeChain();
        log.renew();
    }
}

// A sender that re-bases its RTP timestamps (live555's server, as the codec
// has it, does so for every client that joins a stream it shares) between
// a picture's recovery-point SEI and its slice: the SEI still belongs to
// that picture, which stays one access unit, a random-access point with the
// parameter sets in front, at its slice's time.
TEST_F(H264Assembly, aTimestampStepBeforeAPicturesSliceLeavesItsLeadingUnitsWithIt)
{
    const Bytes sps = hex(SPS_INTRA_REFRESH), pps = hex(PPS_INTRA_REFRESH);
    const uint32_t step = 9000; // 100 ms
    for (const bool delimited : {false, true}) {
        SCOPED_TRACE(delimited ? "behind a delimiter" : "no delimiter");
        std::vector<RtpPicture> list;
        for (unsigned k = 0; k < 12; ++k) {
            const uint32_t timestamp = 900000 + k * 3600 + (k >= 6 ? step : 0);
            std::vector<Bytes> units = {slice(uint8_t(k))};
            if (k == 6) {
                // Its leading units on the old timeline, then the step.
                list.push_back({{delimited ? std::vector<Bytes>{AUD, SEI_INTRA_REFRESH} : std::vector<Bytes>{SEI_INTRA_REFRESH}},
                                timestamp - step});
                list.push_back({{units}, timestamp, 0});
                continue;
            }
            if (delimited)
                units.insert(units.begin(), AUD);
            list.push_back({{units}, timestamp});
        }
        auto* assembler = rtpPictures(*env, list, Marking::LAST_OF_EACH_PICTURE);
        assembler->setParameterSets(sprop(sps, pps));
        const auto out = run(assembler, 2000000);
        ASSERT_GE(out.size(), 6u) << "the first two are dropped while the clock waits";
        std::vector<Bytes> refresh = {sps, pps, SEI_INTRA_REFRESH, slice(6)};
        if (delimited)
            refresh.insert(refresh.begin(), AUD);
        size_t found = 0;
        for (size_t i = 0; i < out.size(); ++i) {
            if (out[i].bytes == annexB(refresh))
                found = i;
            if (i > 0) {
                EXPECT_GT(out[i].pts, out[i - 1].pts) << "access unit " << i;
            }
        }
        ASSERT_NE(0u, found) << "the refresh picture, whole, with the sets";
        EXPECT_GE(out[found].pts - out[found - 1].pts, int64_t(step)) << "at its slice's time, after the step";
        ASSERT_LT(found + 1, out.size());
        EXPECT_EQ(annexB(delimited ? std::vector<Bytes>{AUD, slice(7)} : std::vector<Bytes>{slice(7)}),
                  out[found + 1].bytes);
        EXPECT_TRUE(log.capture->messages(Logger::WARN).empty());
        closeChain();
        log.renew();
    }
}

// An interlaced source whose two fields of a frame share an RTP timestamp,
// with the marker bit after each field: a field pair stays one access unit,
// well timed or with a timestamp that stands still.
TEST_F(H264Assembly, aFieldPairOfOneTimestampStaysOneAccessUnit)
{
    // libx264's interlaced SPS (frame_mbs_only_flag 0) and PPS.
    const Bytes sps = hex("67640015ace405043f2e0220000003002000000643e28549");
    const Bytes pps = hex("68fb83cb22c0");
    H264::SequenceFacts interlaced;
    ASSERT_TRUE(H264::parseSequenceParameterSet(sps.data(), sps.size(), interlaced));
    ASSERT_FALSE(interlaced.frameMbsOnly);
    for (bool standingStill : {false, true}) {
        SCOPED_TRACE(standingStill ? "standing still" : "well timed");
        std::vector<RtpPicture> list;
        for (unsigned k = 0; k < 20; ++k) {
            const uint8_t header = k == 0 ? 0x65 : 0x41;
            RtpPicture frame;
            for (int field = 0; field < 2; ++field)
                frame.fields[field] = {sliceHeader(header, 0, k % 16, interlaced, field, uint8_t(k)),
                                       sliceHeader(header, 30, k % 16, interlaced, field, uint8_t(k))};
            frame.timestamp = 900000 + (standingStill && k >= 5 ? 5 : k) * 3600;
            list.push_back(frame);
        }
        list.push_back({{{slice(99)}}, 900000 + 20 * 3600});
        auto* assembler = rtpPictures(*env, list, Marking::LAST_OF_EACH_PICTURE);
        assembler->setParameterSets(sprop(sps, pps));
        const auto out = run(assembler, 5000000);
        ASSERT_EQ(18u, out.size());
        for (size_t i = 0; i < out.size(); ++i)
            EXPECT_EQ(4u, startCodes(out[i].bytes) - (i == 0 ? 2 : 0)) << "access unit " << i;
        closeChain();
        log.renew();
    }
}

TEST_F(H264Assembly, aRestartedSourceGoesOnAfterEveryPictureShown)
{
    // Five seconds of pictures, then the source starts over (at a key
    // frame, a minute earlier).
    std::vector<int64_t> order = pyramidOrder(125);
    for (int64_t k : pyramidOrder(125))
        order.push_back(k - 1500);
    std::vector<Picture> list;
    for (size_t i = 0; i < order.size(); ++i)
        list.push_back({{i == 125 ? idr(0) : slice(uint8_t(i))}, order[i] * 40000});
    auto* assembler = H264FrameAssembler::createNew("relay", 1, *env, pictures(*env, list, 40000));
    assembler->setParameterSets(SPROP_BFRAMES);
    const auto out = run(assembler, 20000000);
    ASSERT_EQ(order.size() - 3, out.size());
    int64_t shown = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        if (i + 2 < 125) {
            shown = std::max(shown, out[i].pts);
        } else {
            EXPECT_GT(out[i].pts, shown) << "picture " << i;
        }
        if (i > 0) {
            EXPECT_GE(out[i].dts, out[i - 1].dts) << "picture " << i;
        }
    }
}

} // namespace
