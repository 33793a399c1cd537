// What each assembler makes of its units, byte for byte, on simulated time:
// H.264 access units in Annex B, ADTS headers, AC-3 frames out of L16
// payloads, pass-through audio units, and the UDP packet assembler's
// datagrams; with the reader's room never passed.
#include "../audio/AudioMedia.h"
#include "AssemblerFixture.h"
#include "AACAudioConfig.h"
#include "Framers/AC3FrameAssembler.h"
#include "Framers/ADTSFrameAssembler.h"
#include "Framers/H264FrameAssembler.h"
#include "Framers/L16FrameAssembler.h"
#include "Framers/MPAFrameAssembler.h"
#include "Framers/UDPPacketAssembler.h"
#include "StreamingGlobals.h"

#include <gtest/gtest.h>

#include <numeric>

using namespace Veltora;

namespace {

using Bytes = std::vector<uint8_t>;

// The values count up from first and wrap at 256, so counting(5, 1) is 1 to 5, while longer runs
// repeat every 256 bytes. Different starting values keep the units of one case apart when their
// outputs are compared.
Bytes counting(size_t size, uint8_t first)
{
    Bytes bytes(size);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The first size bytes. size must not exceed bytes.size(), because the end iterator is not
// checked; tests that cut a delivered frame therefore compare sizes beforehand.
Bytes head(const Bytes& bytes, size_t size) { return Bytes(bytes.begin(), bytes.begin() + size); }

// The four-byte Annex B start code expected in front of every NAL unit.
const Bytes START = {0, 0, 0, 1};

// Shared driver for the cases below. A test builds a chain, passes its last element to run(),
// checks the frames, then calls restart() before the next chain. Skipping restart() would let
// collect() overwrite top, and the earlier chain would stay open.
class Framing : public SimulatedLive555 {
protected:
    // Runs `assembler` over `units` with `room` per request; what arrived.
    const std::vector<FrameCollector::Frame>& run(FramedSource* assembler, unsigned room = 1 << 20)
    {
        // The fixture takes over the assembler here: collect() stores it as top, and closeChain()
        // later closes it, so tests must not close it themselves.
        FrameCollector& reader = collect(assembler);
        reader.roomForNext = [room] { return room; };
        reader.start();
        // Ten seconds of simulated time, far more than the scripted delays of any case add up to,
        // so a missing frame means it was not delivered rather than that the run ended early.
        scheduler.runFor(10000000);
        // EXPECT rather than ASSERT, since GoogleTest's fatal assertions can only be used in
        // functions that return void.
        EXPECT_FALSE(reader.overRoom);
        // The reference points into the collector, which closeChain() destroys. Frames must be
        // read before restart(), not after it.
        return reader.frames;
    }
    // Closes the chain and replaces the notification, so its count starts at zero again. An
    // assembler built afterwards has to be given the new object through setRTPNotification().
    void restart()
    {
        closeChain();
        notification = std::make_shared<CountingNotification>();
    }
};

// ---- H.264 ---------------------------------------------------------------

struct NalCase {
    const char* name;
    // All of these are sent with time 1000000, which is what makes them one access unit.
    std::vector<Bytes> nalUnits; // of one time, then one of a later time closes the access unit
    unsigned room;
    Bytes expected;
    // Counts what the output lacked, including start code and padding: a 5-byte NAL unit that is
    // left out adds 4 + 5 + 3 = 12.
    unsigned truncated;
};

TEST_F(Framing, h264JoinsNalUnitsOfOneTimeIntoAnAnnexBAccessUnit)
{
    const Bytes a = counting(5, 1), b = counting(8, 20), c = counting(2, 40), d = counting(100, 50);
    // With room 72, b takes 4 + 8 = 12 and leaves 60: a start code and 56 bytes of d, so 44 are
    // lost. With room 14, only 2 bytes remain after b, too few for a start code and a byte, so a
    // is left out whole rather than begun.
    const std::vector<NalCase> cases = {
        {"padded to multiples of 4", {a, b, c}, 1 << 20, cat({START, a, {0, 0, 0}, START, b, START, c, {0, 0}}), 0},
        {"a multiple of 4 unpadded", {b}, 1 << 20, cat({START, b}), 0},
        {"cut to the room left", {b, d}, 72, cat({START, b, START, head(d, 56)}), 44},
        {"no room for a start code and a byte", {b, a}, 14, cat({START, b}), 12},
    };
    for (const NalCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Unit> units;
        for (const Bytes& nal : c.nalUnits)
            units.push_back(unit(nal, 1000000));
        // The change of time completes the access unit before it. Nothing follows to complete this
        // one, so exactly one frame is expected.
        units.push_back(unit({0x65, 1, 2}, 1040000));
        auto* assembler = H264FrameAssembler::createNew("relay", 1, *env, ScriptedSource::fromUnits(*env, units, true));
        // With time stamping off, the source time reaches the reader unchanged and no access units
        // are dropped at the start; the checks on a single frame at 1000000 depend on both.
        assembler->disableTimeStamping();
        const auto& frames = run(assembler, c.room);
        ASSERT_EQ(1u, frames.size());
        EXPECT_EQ(c.expected, frames[0].bytes);
        EXPECT_EQ(c.truncated, frames[0].numTruncatedBytes);
        EXPECT_EQ(1000000, us(frames[0].presentationTime));
        restart();
    }
}

TEST_F(Framing, h264DropsTwoAccessUnitsWhileTheClockWaitsAndNotifiesEachCompletedOne)
{
    LoggerSwap log(H264FrameAssembler::logger);
    std::vector<Unit> units;
    // Only the first NAL unit of each pair carries the 40 ms delay; the second follows at once.
    // Access unit k is therefore completed when the first NAL unit of k + 1 arrives.
    for (int k = 0; k < 6; ++k) {
        units.push_back(unit({0x67, uint8_t(k)}, 40000 * k, 40000)); // two NAL units an access unit
        units.push_back(unit({0x65, uint8_t(k), 7}, 40000 * k));
    }
    auto* assembler = H264FrameAssembler::createNew("relay", 1, *env, ScriptedSource::fromUnits(*env, units, true));
    assembler->setRTPNotification(notification, 4);
    const auto& frames = run(assembler);
    // Six access units; the sixth is never completed.
    EXPECT_EQ(std::vector<unsigned>(5, 4), notification->indexes);
    // Six sent, less the two dropped at the start and the last one that nothing completes. The
    // first frame delivered is thus k = 2, as the tag bytes on the next line show.
    ASSERT_EQ(3u, frames.size());
    EXPECT_EQ(cat({START, {0x67, 2, 0, 0}, START, {0x65, 2, 7, 0}}), frames[0].bytes);
    EXPECT_EQ(frames[0].arrivalUs, us(frames[0].presentationTime)) << "the local time of its completion";
    EXPECT_EQ(40000, us(frames[1].presentationTime) - us(frames[0].presentationTime));
    EXPECT_TRUE(log.capture->has(Logger::DEBUG, "SESSION[relay] VIDEO, STARTING CLOCK CHECK NOW"));
    EXPECT_TRUE(log.capture->has(Logger::DEBUG, "SESSION[relay,1] VIDEO H264 FRAMER CREATED"));

    // From here the earlier frames reference is dead and notification is a new object, so the
    // empty list checked below belongs to the second run alone.
    restart();
    assembler = H264FrameAssembler::createNew("relay", 1, *env, ScriptedSource::fromUnits(*env, units, true));
    assembler->setRTPNotification(notification, 4);
    assembler->disableTimeStamping();
    // Without the clock's wait the first two access units are delivered as well, which leaves only
    // the uncompleted sixth out.
    EXPECT_EQ(5u, run(assembler).size());
    EXPECT_TRUE(notification->indexes.empty()) << "nothing is notified with time stamping off";
    EXPECT_TRUE(log.capture->has(Logger::DEBUG, "SESSION[relay] VIDEO, FRAME(1) TBC DISABLED"));
}

// ---- ADTS ----------------------------------------------------------------

struct AdtsCase {
    const char* name;
    uint32_t sampleRate, channels; // 0: setProperties not called
    Bytes frame;
    unsigned inputTruncated;
    unsigned room;
    // May be shorter than the header, in which case only these bytes are compared and the later
    // ones are left open.
    Bytes expectedHead; // the first bytes delivered
    size_t expectedSize;
    unsigned expectedTruncated;
};

TEST_F(Framing, adtsPutsAHeaderWithTheWholeLengthInFrontOfEachAacFrame)
{
    const Bytes aac200 = counting(200, 0x21);
    // The header is 7 bytes and its 13-bit length includes them. For 200 bytes of AAC the length
    // is 207: its top two bits are 0, 207 >> 3 gives 0x19, and the low three bits (7) shifted up
    // by five over 0x1F give 0xFF. At 4103 the top bits are 2, which turns 0x80 into 0x82. A cut
    // to the room does not change the length written: 100 bytes arrive, yet the header still says
    // 207.
    const std::vector<AdtsCase> cases = {
        {"48 kHz stereo", 48000, 2, aac200, 0, 4096, {0xFF, 0xF1, 0x4C, 0x80, 0x19, 0xFF, 0xFC, 0x21}, 207, 0},
        {"32 kHz mono", 32000, 1, counting(100, 0), 0, 4096, {0xFF, 0xF1, 0x54, 0x40, 0x0D, 0x7F, 0xFC}, 107, 0},
        {"44.1 kHz", 44100, 2, aac200, 0, 4096, {0xFF, 0xF1, 0x50}, 207, 0},
        {"90 kHz is index 3", 90000, 2, aac200, 0, 4096, {0xFF, 0xF1, 0x4C}, 207, 0},
        {"six channels", 48000, 6, aac200, 0, 4096, {0xFF, 0xF1, 0x4D, 0x80}, 207, 0},
        {"4096 bytes", 48000, 2, Bytes(4096, 0x11), 0, 8192, {0xFF, 0xF1, 0x4C, 0x82, 0x00, 0xFF, 0xFC}, 4103, 0},
        {"already ADTS", 48000, 2, cat({{0xFF, 0xF1}, head(aac200, 50)}), 0, 4096, {0xFF, 0xF1, 0x21, 0x22}, 52, 0},
        {"too short for ADTS gets a header", 48000, 2, {0xFF, 0xF9, 1, 2}, 0, 4096,
         {0xFF, 0xF1, 0x4C, 0x80, 0x01, 0x7F, 0xFC, 0xFF, 0xF9}, 11, 0},
        // A second header would leave the frame undecodable.
        {"MPEG-2 ADTS passes", 48000, 2, cat({{0xFF, 0xF9}, head(aac200, 50)}), 0, 4096, {0xFF, 0xF9, 0x21}, 52, 0},
        {"ADTS with CRC passes", 48000, 2, cat({{0xFF, 0xF0}, head(aac200, 50)}), 0, 4096, {0xFF, 0xF0, 0x21}, 52, 0},
        {"before setProperties", 0, 0, aac200, 0, 4096, {0, 0, 0, 0, 0x19, 0xFF, 0}, 207, 0},
        {"cut by the input too", 48000, 2, aac200, 10, 4096, {0xFF, 0xF1}, 207, 10},
        {"cut to the room", 48000, 2, aac200, 0, 100, {0xFF, 0xF1, 0x4C, 0x80, 0x19, 0xFF, 0xFC}, 100, 107},
        {"room below the header", 48000, 2, aac200, 0, 5, {}, 0, 207},
    };
    for (const AdtsCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto* assembler = ADTSFrameAssembler::createNew(
            "relay", 1, *env, ScriptedSource::fromUnits(*env, {unit(c.frame, 0, 0, c.inputTruncated)}, true));
        if (c.sampleRate != 0)
            assembler->setProperties(c.sampleRate, c.channels);
        assembler->disableTimeStamping();
        assembler->setRTPNotification(notification, 0);
        const auto& frames = run(assembler, c.room);
        ASSERT_EQ(1u, frames.size());
        // Fatal, because head() and the payload comparison below index into the frame on the
        // strength of this size.
        ASSERT_EQ(c.expectedSize, frames[0].bytes.size());
        EXPECT_EQ(c.expectedHead, head(frames[0].bytes, c.expectedHead.size()));
        EXPECT_EQ(c.expectedTruncated, frames[0].numTruncatedBytes);
        EXPECT_EQ(1u, notification->indexes.size()) << "time stamping off still notifies";
        // Picks the cases with a complete 200-byte payload behind a new header and compares that
        // payload in full. A case with 8 head bytes already covers the first payload byte and is
        // left out.
        if (c.expectedSize == 207 && c.expectedHead.size() < 8) {
            EXPECT_EQ(c.frame, Bytes(frames[0].bytes.begin() + 7, frames[0].bytes.end()));
        }
        restart();
    }
}

// The header says what the stream's AudioSpecificConfig says: mono, stereo
// and 5.1 as they came, every ISO rate, the core of HE-AAC. A frame that
// comes with an ADTS header of its own keeps it, and a conflict between the
// two is logged once.
TEST_F(Framing, adtsHeaderCarriesTheStreamsConfigurationAndAnInBandHeaderWins)
{
    struct Case {
        const char* config;
        Bytes expectedHead; // bytes 0-3, frame length 107
    };
    // Worked example: 1190 is 00010 0011 0010 in its leading bits, so object type 2, rate index 3,
    // channel configuration 2. ADTS stores the type less one, giving 0x4C, then 0x80 for the
    // channels. In 2b1188 the type is 5 with core index 6, and the header takes the core: 0x58.
    const std::vector<Case> cases = {
        {"1188", {0xFF, 0xF1, 0x4C, 0x40}},   // AAC LC 48 kHz mono
        {"1190", {0xFF, 0xF1, 0x4C, 0x80}},   // stereo
        {"11b0", {0xFF, 0xF1, 0x4D, 0x80}},   // 5.1: configuration 6
        {"1210", {0xFF, 0xF1, 0x50, 0x80}},   // 44.1 kHz
        {"1408", {0xFF, 0xF1, 0x60, 0x40}},   // 16 kHz mono
        {"0990", {0xFF, 0xF1, 0x0C, 0x80}},   // AAC Main
        {"2b1188", {0xFF, 0xF1, 0x58, 0x80}}, // HE-AAC 48 kHz: LC core at 24 kHz
    };
    // One capture spans the whole test, so the single warning expected at the end also shows that
    // none of the configurations in the loop caused one.
    LoggerSwap log{ADTSFrameAssembler::logger};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        AACAudioConfig config;
        ASSERT_TRUE(AACAudioConfig::parse(c.config, config));
        auto* assembler = ADTSFrameAssembler::createNew(
            "relay", 1, *env, ScriptedSource::fromUnits(*env, {unit(counting(100, 0), 0)}, true));
        assembler->setConfiguration(config);
        assembler->disableTimeStamping();
        const auto& frames = run(assembler);
        ASSERT_EQ(1u, frames.size());
        EXPECT_EQ(cat({c.expectedHead, {0x0D, 0x7F, 0xFC}}), head(frames[0].bytes, 7));
        restart();
    }
    // Rate index 15 announces an explicit 24-bit rate, but 1f90 has only seven bits left after the
    // index, so parsing has to fail instead of reading past the text.
    for (const char* text : {"", "1", "zz90", "0190", "1f90", "11f0"}) // short, not hex, type 0, index 15 cut, config 15
        EXPECT_FALSE(AACAudioConfig::parse(text, *std::make_unique<AACAudioConfig>())) << text;

    // SDP says stereo; the frames come as mono ADTS: they pass as they are.
    AACAudioConfig stereo;
    ASSERT_TRUE(AACAudioConfig::parse("1190", stereo));
    // Its own header is consistent: configuration 1 in 0x40, and 0x01, 0x1F encode length 8, which
    // is the 7-byte header plus one payload byte.
    const Bytes monoFrame = cat({{0xFF, 0xF1, 0x4C, 0x40, 0x01, 0x1F, 0xFC}, counting(1, 1)});
    std::vector<Unit> units;
    // Several conflicting frames are needed to tell a warning given once from one given per frame.
    for (int i = 0; i < 3; ++i)
        units.push_back(unit(monoFrame, 0));
    auto* assembler = ADTSFrameAssembler::createNew("relay", 1, *env, ScriptedSource::fromUnits(*env, units, true));
    assembler->setConfiguration(stereo);
    assembler->disableTimeStamping();
    const auto& frames = run(assembler);
    ASSERT_EQ(3u, frames.size());
    for (const auto& frame : frames)
        EXPECT_EQ(monoFrame, frame.bytes);
    const auto warnings = log.capture->messages(Logger::WARN);
    ASSERT_EQ(1u, warnings.size()) << "told once";
    EXPECT_NE(std::string::npos, warnings[0].find("channel configuration 1) contradicts its configuration"))
        << warnings[0];
}

// ---- pass-through audio --------------------------------------------------

TEST_F(Framing, mpegAndAc3UnitsPassWholeWithTheInputsCutCount)
{
    // Each half is 2 + 766 = 768 bytes and begins with the AC-3 sync word, 1536 bytes in total.
    // The unit must come out as one frame, not split at the second sync word.
    const Bytes twoFrames = cat({{0x0B, 0x77}, counting(766, 1), {0x0B, 0x77}, counting(766, 9)});
    struct Case {
        const char* name;
        bool ac3;
        Bytes unit;
        unsigned inputTruncated;
        unsigned room;
        size_t expectedSize;
        unsigned expectedTruncated;
    };
    // A count from the input is passed on (904), and a cut made for the reader is counted: 1536 -
    // 1000 = 536.
    for (const Case& c : {Case{"MPEG audio unit cut by the input", false, counting(4096, 3), 904, 4096, 4096, 904},
                          Case{"two AC-3 frames in one unit", true, twoFrames, 0, 4096, 1536, 0},
                          Case{"a reader with less room", true, twoFrames, 0, 1000, 1000, 536}}) {
        SCOPED_TRACE(c.name);
        FramedSource* input = ScriptedSource::fromUnits(*env, {unit(c.unit, 0, 0, c.inputTruncated)}, true);
        // The two createNew() results are unrelated pointer types to the conditional operator, so
        // one arm is cast to the common base and the other converts to it.
        BaseFrameAssembler* assembler = c.ac3 ? static_cast<BaseFrameAssembler*>(AC3FrameAssembler::createNew("r", 1, *env, input))
                                              : MPAFrameAssembler::createNew("r", 1, *env, input);
        assembler->disableTimeStamping();
        const auto& frames = run(assembler, c.room);
        ASSERT_EQ(1u, frames.size());
        EXPECT_EQ(head(c.unit, c.expectedSize), frames[0].bytes);
        EXPECT_EQ(c.expectedTruncated, frames[0].numTruncatedBytes);
        restart();
    }
}

// ---- L16 -----------------------------------------------------------------

TEST_F(Framing, l16CollectsAnAc3FrameSpreadOverPayloadsWithTheTimeOfItsFirst)
{
    const Bytes file = audiomedia::readFile(audiomedia::path("ac3-stereo.ac3"));
    ASSERT_GE(file.size(), 768u * 4);
    // The sync byte of the second frame at offset 768 confirms that the first frame is exactly
    // that long; the split offsets below rely on it.
    ASSERT_EQ(0x0B, file[768]) << "192 kbit/s at 48 kHz: 768-byte frames";
    const Bytes first = head(file, 768);
    for (unsigned room : {4096u, 3000u}) {
        SCOPED_TRACE(room);
        // The frame is spread as 300 + 300 + 168 bytes. The trailing 0x0B bytes resemble the start
        // of a sync word but must not lead to another frame. Bytes(600, 0) needs its parentheses:
        // with braces it would be two bytes.
        std::vector<Unit> units = {
            unit(Bytes(600, 0), 0),                                // padding only: nothing
            unit(cat({Bytes(64, 0), head(first, 300)}), 10000),    // the frame starts after padding
            unit(Bytes(first.begin() + 300, first.begin() + 600), 20000),
            unit(cat({Bytes(first.begin() + 600, first.end()), Bytes(100, 0x0B)}), 30000), // the rest is not looked at
        };
        auto* assembler = L16FrameAssembler::createNew("relay", 1, *env, ScriptedSource::fromUnits(*env, units, true));
        assembler->disableTimeStamping();
        assembler->setRTPNotification(notification, 2);
        const auto& frames = run(assembler, room);
        ASSERT_EQ(1u, frames.size());
        EXPECT_EQ(first, frames[0].bytes);
        // The time of the payload in which the frame starts, neither that of the padding before it
        // (0) nor that of the payload that completes it (30000).
        EXPECT_EQ(10000, us(frames[0].presentationTime));
        EXPECT_EQ(0u, frames[0].numTruncatedBytes);
        // Four payloads yield one frame but four notifications, so the padding-only payload is
        // counted too.
        EXPECT_EQ(4u, notification->indexes.size());
        restart();
    }
}

// ---- UDP packet assembler ------------------------------------------------

struct DatagramCase {
    const char* name;
    uint32_t maxUdp;
    unsigned chunk; // bytes per read: whole TS packets
    unsigned room;  // the sink's buffer
    std::vector<size_t> sizes;
};

TEST_F(Framing, udpAssemblerPacksWholePacketsUpToTheLimitAndTheReadersRoom)
{
    // The limit is a global shared with other tests and is put back on the last line. The loop
    // uses EXPECT checks only, since a fatal one would return early and leave the changed limit
    // behind.
    const uint32_t saved = MAX_UDP_PACKET_SIZE;
    // The datagram size is the largest multiple of 188 within both limit and room: 1328 allows 7
    // packets (1316), room 1000 allows 5 (940). What does not fill a datagram is not delivered:
    // with 1504, 940 of the 3948 bytes stay behind; with 940, 188 do.
    const std::vector<DatagramCase> cases = {
        {"1328: 7 packets", 1328, 188, 1450, {1316, 1316, 1316}},
        {"1316: 7 packets", 1316, 188, 1450, {1316, 1316, 1316}},
        {"1504: 8 packets", 1504, 188, 2000, {1504, 1504}},
        {"a sink smaller than the limit", 1504, 188, 1000, {940, 940, 940, 940}},
        {"payload chunks of 14 packets", 1328, 2632, 1450, {1316, 1316, 1316}},
        {"a limit far above the sink", 65000, 2632, 1450, {1316, 1316, 1316}},
    };
    for (const DatagramCase& c : cases) {
        SCOPED_TRACE(c.name);
        MAX_UDP_PACKET_SIZE = c.maxUdp;
        const Bytes stream = counting(3948, 0); // 21 packets
        std::vector<Unit> units;
        // The last chunk may be shorter: chunks of 2632 split the stream into 2632 and 1316 bytes,
        // so the second datagram has to join bytes from two reads.
        for (size_t offset = 0; offset < stream.size(); offset += c.chunk)
            units.push_back(unit(Bytes(stream.begin() + offset, stream.begin() + std::min(stream.size(), offset + c.chunk)), 0));
        auto* assembler =
            UDPPacketAssembler::createNew("relay", 1, *env, ScriptedSource::fromUnits(*env, units, true));
        const auto& frames = run(assembler, c.room);
        std::vector<size_t> sizes;
        for (const auto& frame : frames)
            sizes.push_back(frame.bytes.size());
        EXPECT_EQ(c.sizes, sizes);
        const Bytes all = collector->allBytes();
        // Compares a prefix, because an unfilled last datagram is missing from the output. The
        // pattern repeats every 256 bytes, and no shift by fewer than 64 packets is a multiple of
        // that, so a packet lost or repeated in between shows up here.
        EXPECT_EQ(head(stream, all.size()), all) << "the stream's bytes, in order";
        restart();
    }
    MAX_UDP_PACKET_SIZE = saved;
}

} // namespace
