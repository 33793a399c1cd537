// AC-3 and MPEG audio headers: the fields of hand-made headers, refusal of
// short blocks, and agreement with ffprobe on every frame of files that
// ffmpeg encoded (all three rates, channel modes with LFE, bit rates, the
// alternating AC-3 frame sizes at 44.1 kHz).
#include "AC3AudioHeader.h"
#include "AudioMedia.h"
#include "MPEGAudioHeader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace Veltora;

namespace {

using audiomedia::exactCopy;

// Shared check for a refused AC-3 block: it must leave the header invalid and every field compared
// here at zero, so a caller cannot pick up half-parsed values.
void expectNothingParsed(const AC3AudioHeader& h)
{
    EXPECT_FALSE(h.m_valid);
    // A sum of 0 stands for all six numbers being 0. One check covers them, but a failure prints
    // only the total and does not tell which field was set.
    EXPECT_EQ(0u, h.m_frameSize + h.m_samplesPerFrame + h.m_sampleRate + h.m_bitRate + h.m_acmod + h.m_channels);
    EXPECT_FALSE(h.m_lfe);
}

// The MPEG overload. It has no frame size to compare, since these tests read none from this
// parser.
void expectNothingParsed(const MPEGAudioHeader& h)
{
    EXPECT_FALSE(h.m_valid);
    EXPECT_EQ(0u, h.m_layer + h.m_samplesPerFrame + h.m_sampleRate + h.m_bitRate + h.m_channels);
}

// Parses each row from a heap block of its exact size. A row marked invalid must give an empty
// header; a valid one must match field by field and then be refused at every length below
// HEADER_SIZE.
TEST(AC3AudioHeader, readsTheSyncFrameHeader)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        // Rows with false carry zeros for the remaining values; the loop leaves those rows before
        // comparing them.
        bool valid;
        // The channel count includes the LFE channel: 3/2 gives 5, and 6 with LFE; 1/0 with LFE
        // gives 2.
        uint32_t frameSize, bitRate, sampleRate, samplesPerFrame, acmod, channels;
        bool lfe;
    };
    // Byte 4 holds fscod in its top two bits and frmsizecod in the low six: 0xA5 is fscod 2 with
    // code 37, the last valid one, and 0x26 is code 38, one too many. Byte 6 starts with three
    // bits of acmod, and the LFE bit moves with the mix-level fields behind it: bit 0 for 0xE1
    // (acmod 7), bit 2 for 0xC4 (acmod 6), bit 4 for 0x30 (acmod 1). In 0x0F (acmod 0) bit 4 is
    // clear, so the set bits below it must not count as LFE.
    const std::vector<Case> cases = {
        {"48 kHz, 32 kbit/s, 3/2", {0x0B, 0x77, 0x12, 0x34, 0x00, 0x40, 0xE0}, true, 128, 32000, 48000, 1536, 7, 5, false},
        {"3/2 with LFE (bit 0)", {0x0B, 0x77, 0, 0, 0x00, 0x40, 0xE1}, true, 128, 32000, 48000, 1536, 7, 6, true},
        {"2/0, dsurmod bits set, no LFE", {0x0B, 0x77, 0, 0, 0x00, 0x40, 0x50}, true, 128, 32000, 48000, 1536, 2, 2, false},
        {"1/0 with LFE (bit 4)", {0x0B, 0x77, 0, 0, 0x00, 0x40, 0x30}, true, 128, 32000, 48000, 1536, 1, 2, true},
        {"1+1, no LFE", {0x0B, 0x77, 0, 0, 0x00, 0x40, 0x0F}, true, 128, 32000, 48000, 1536, 0, 2, false},
        {"2/2 with LFE (bit 2)", {0x0B, 0x77, 0, 0, 0x00, 0x40, 0xC4}, true, 128, 32000, 48000, 1536, 6, 5, true},
        {"44.1 kHz, 32 kbit/s: 138 bytes", {0x0B, 0x77, 0, 0, 0x40, 0x40, 0x40}, true, 138, 32000, 44100, 1521, 2, 2, false},
        {"44.1 kHz, padded: 140 bytes", {0x0B, 0x77, 0, 0, 0x41, 0x40, 0x40}, true, 140, 32000, 44100, 1543, 2, 2, false},
        {"32 kHz, 640 kbit/s: the largest frame", {0x0B, 0x77, 0, 0, 0xA5, 0x40, 0x40}, true, 3840, 640000, 32000, 1536, 2, 2, false},
        {"fscod 3", {0x0B, 0x77, 0, 0, 0xC0, 0x40, 0xE0}, false, 0, 0, 0, 0, 0, 0, false},
        {"frmsizecod 38", {0x0B, 0x77, 0, 0, 0x26, 0x40, 0xE0}, false, 0, 0, 0, 0, 0, 0, false},
        {"no sync word", {0x0B, 0x78, 0, 0, 0x00, 0x40, 0xE0}, false, 0, 0, 0, 0, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto block = exactCopy(c.bytes, c.bytes.size());
        const AC3AudioHeader h(block.get(), static_cast<uint32_t>(c.bytes.size()));
        // Refused rows skip the prefix loop below. That loop therefore cuts only headers known to
        // be good, and a refusal there is due to the length alone.
        if (!c.valid) {
            expectNothingParsed(h);
            continue;
        }
        EXPECT_TRUE(h.m_valid);
        EXPECT_EQ(c.frameSize, h.m_frameSize);
        EXPECT_EQ(c.bitRate, h.m_bitRate);
        EXPECT_EQ(c.sampleRate, h.m_sampleRate);
        // Samples follow from the frame size: 138 bytes at 32000 bit/s and 44100 Hz are 44100 *
        // 138 * 8 / 32000 = 1521.45, cut to 1521; 140 bytes give 1543.
        EXPECT_EQ(c.samplesPerFrame, h.m_samplesPerFrame);
        EXPECT_EQ(c.acmod, h.m_acmod);
        EXPECT_EQ(c.channels, h.m_channels);
        EXPECT_EQ(c.lfe, h.m_lfe);

        // A block shorter than the header is not a frame, and is not read past.
        for (size_t length = 0; length < AC3AudioHeader::HEADER_SIZE; ++length) {
            // The first round has length 0: a non-null pointer to a block with no readable byte.
            auto shorter = exactCopy(c.bytes, length);
            expectNothingParsed(AC3AudioHeader(shorter.get(), static_cast<uint32_t>(length)));
        }
    }
}

// Follows the same plan as the AC-3 test: a table of four-byte headers, full comparison for valid
// rows, then every shorter length refused.
TEST(MPEGAudioHeader, readsTheFrameHeader)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool valid;
        uint32_t layer, bitRate, sampleRate, samplesPerFrame, channels;
    };
    // In 0xFB the high nibble ends the sync, the next bit is the ID, the next two are the layer
    // (01 is layer III) and the last is protection. In 0x90 the high nibble is the bit-rate index
    // and the next two bits the sampling index. Index 9 means 128, 160 or 288 kbit/s in layers
    // III, II and I, so the first three rows differ only in the layer bits. The top two bits of
    // the last byte are the channel mode, where 11 is a single channel.
    const std::vector<Case> cases = {
        {"layer III, 128 kbit/s, 44.1 kHz", {0xFF, 0xFB, 0x90, 0x00}, true, 3, 128000, 44100, 1152, 2},
        {"layer II, 160 kbit/s", {0xFF, 0xFD, 0x90, 0x00}, true, 2, 160000, 44100, 1152, 2},
        {"layer I, 288 kbit/s", {0xFF, 0xFF, 0x90, 0x00}, true, 1, 288000, 44100, 384, 2},
        {"single channel", {0xFF, 0xFB, 0x90, 0xC0}, true, 3, 128000, 44100, 1152, 1},
        {"joint stereo, 48 kHz, 320 kbit/s", {0xFF, 0xFB, 0xE4, 0x40}, true, 3, 320000, 48000, 1152, 2},
        {"dual channel, 32 kHz, 32 kbit/s", {0xFF, 0xFD, 0x18, 0x80}, true, 2, 32000, 32000, 1152, 2},
        {"MPEG-2 (ID 0)", {0xFF, 0xF3, 0x90, 0x00}, false, 0, 0, 0, 0, 0},
        {"bit-rate index 15", {0xFF, 0xFB, 0xF0, 0x00}, false, 0, 0, 0, 0, 0},
        {"free format", {0xFF, 0xFB, 0x00, 0x00}, false, 0, 0, 0, 0, 0},
        {"sampling index 3", {0xFF, 0xFB, 0x9C, 0x00}, false, 0, 0, 0, 0, 0},
        {"layer 0", {0xFF, 0xF9, 0x90, 0x00}, false, 0, 0, 0, 0, 0},
        {"broken sync", {0xFF, 0xEB, 0x90, 0x00}, false, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto block = exactCopy(c.bytes, c.bytes.size());
        const MPEGAudioHeader h(block.get(), static_cast<uint32_t>(c.bytes.size()));
        if (!c.valid) {
            expectNothingParsed(h);
            continue;
        }
        EXPECT_TRUE(h.m_valid);
        EXPECT_EQ(c.layer, h.m_layer);
        EXPECT_EQ(c.bitRate, h.m_bitRate);
        EXPECT_EQ(c.sampleRate, h.m_sampleRate);
        EXPECT_EQ(c.samplesPerFrame, h.m_samplesPerFrame);
        EXPECT_EQ(c.channels, h.m_channels);
        for (size_t length = 0; length < MPEGAudioHeader::HEADER_SIZE; ++length) {
            auto shorter = exactCopy(c.bytes, length);
            expectNothingParsed(MPEGAudioHeader(shorter.get(), static_cast<uint32_t>(length)));
        }
    }
}

// What ffprobe says about one file, the reference for the parsers. packets and durations run in
// parallel: entry i of both describes the same packet.
struct Probed {
    uint32_t sampleRate, channels, bitRate;
    std::string codec, layout;
    std::vector<std::pair<uint64_t, uint32_t>> packets; // position, size
    std::vector<double> durations;                      // seconds
};

// Runs ffprobe twice, for the stream and for its packets. A file without an audio stream throws at
// at(0), and a number that is missing or not numeric throws in std::stoul, std::stoull or
// std::stod, so the test fails instead of comparing zeros.
Probed probeFile(const std::string& file)
{
    Probed p{};
    auto stream = audiomedia::probe(file, "stream=codec_name,sample_rate,channels,channel_layout,bit_rate").at(0);
    p.codec = stream["codec_name"];
    p.layout = stream["channel_layout"];
    p.sampleRate = static_cast<uint32_t>(std::stoul(stream["sample_rate"]));
    p.channels = static_cast<uint32_t>(std::stoul(stream["channels"]));
    p.bitRate = static_cast<uint32_t>(std::stoul(stream["bit_rate"]));
    for (auto& packet : audiomedia::probe(file, "packet=pos,size,duration_time")) {
        p.packets.emplace_back(std::stoull(packet["pos"]), static_cast<uint32_t>(std::stoul(packet["size"])));
        p.durations.push_back(std::stod(packet["duration_time"]));
    }
    return p;
}

// Walks each file by ffprobe's packet positions and parses the header at each one, so the parser
// is judged by an independent reading of the same bytes.
TEST(AC3AudioHeader, agreesWithFfprobeOnEveryFrameFfmpegEncoded)
{
    const std::vector<const char*> files = {"ac3-stereo.ac3", "ac3-51.ac3", "ac3-41.ac3", "ac3-44k-mono-lfe.ac3",
                                            "ac3-32k-21.ac3"};
    std::set<uint32_t> rates;
    for (const char* name : files) {
        SCOPED_TRACE(name);
        const std::vector<uint8_t> file = audiomedia::readFile(audiomedia::path(name));
        const Probed probed = probeFile(audiomedia::path(name));
        ASSERT_EQ("ac3", probed.codec);
        // Without a minimum, a nearly empty fixture would let the loop below pass having checked
        // next to nothing.
        ASSERT_GT(probed.packets.size(), 20u);
        // Layouts come in two spellings: a name such as 5.1, or a list of channels that contains
        // LFE.
        const bool lfe = probed.layout.find("LFE") != std::string::npos || probed.layout.find(".1") != std::string::npos;
        std::set<uint32_t> sizes;
        for (size_t i = 0; i < probed.packets.size(); ++i) {
            const auto [position, size] = probed.packets[i];
            // Must come before the header is parsed: it stops the test if ffprobe's packet would
            // reach past the bytes read.
            ASSERT_LE(position + size, file.size());
            const AC3AudioHeader h(file.data() + position, size);
            ASSERT_TRUE(h.m_valid) << "frame " << i;
            EXPECT_EQ(size, h.m_frameSize) << "frame " << i;
            EXPECT_EQ(probed.sampleRate, h.m_sampleRate);
            EXPECT_EQ(probed.channels, h.m_channels);
            EXPECT_EQ(lfe, h.m_lfe);
            EXPECT_EQ(probed.bitRate, h.m_bitRate);
            // Duration times rate gives the samples: 0.032 s at 48000 Hz is 1536. Rounding absorbs
            // the limited decimals ffprobe prints.
            const uint32_t samples = static_cast<uint32_t>(std::lround(probed.durations[i] * probed.sampleRate));
            // The parser derives the count from the frame size, so at this rate it differs from
            // frame to frame and cannot equal the duration's. The integer division cuts the
            // fraction as the parser is expected to.
            if (probed.sampleRate == 44100) // by the frame's own size, near 1536
                EXPECT_EQ(44100u * size * 8 / h.m_bitRate, h.m_samplesPerFrame);
            else
                EXPECT_EQ(samples, h.m_samplesPerFrame);
            sizes.insert(h.m_frameSize);
        }
        // At 44.1 kHz the frames alternate between the two sizes of the rate.
        EXPECT_EQ(probed.sampleRate == 44100 ? 2u : 1u, sizes.size());
        rates.insert(probed.sampleRate);
    }
    // Guards the fixture list: dropping the only file of a rate would otherwise go unnoticed.
    EXPECT_EQ(3u, rates.size());
}

TEST(MPEGAudioHeader, agreesWithFfprobeOnEveryFrameFfmpegEncoded)
{
    // The expected layer is given by hand with each file, as ffprobe's codec name is not compared
    // in this test.
    const std::vector<std::pair<const char*, uint32_t>> files = {
        {"mp2.mp2", 2}, {"mp2-32k-mono.mp2", 2}, {"mp3-44k.mp3", 3}, {"mp3-48k-stereo.mp3", 3}};
    std::set<uint32_t> rates, channels;
    for (const auto& [name, layer] : files) {
        SCOPED_TRACE(name);
        const std::vector<uint8_t> file = audiomedia::readFile(audiomedia::path(name));
        const Probed probed = probeFile(audiomedia::path(name));
        ASSERT_GT(probed.packets.size(), 20u);
        for (size_t i = 0; i < probed.packets.size(); ++i) {
            const auto [position, size] = probed.packets[i];
            ASSERT_LE(position + size, file.size());
            const MPEGAudioHeader h(file.data() + position, size);
            ASSERT_TRUE(h.m_valid) << "frame " << i;
            EXPECT_EQ(layer, h.m_layer);
            EXPECT_EQ(probed.sampleRate, h.m_sampleRate);
            EXPECT_EQ(probed.channels, h.m_channels);
            EXPECT_EQ(probed.bitRate, h.m_bitRate);
            // Rounding matters here: 1152 samples at 44100 Hz print as 0.026122 s, which
            // multiplies back to about 1151.98.
            EXPECT_EQ(static_cast<uint32_t>(std::lround(probed.durations[i] * probed.sampleRate)), h.m_samplesPerFrame);
        }
        rates.insert(probed.sampleRate);
        channels.insert(probed.channels);
    }
    EXPECT_EQ(3u, rates.size());
    // The files must include both one-channel and two-channel audio, or the channel comparison
    // would prove little.
    EXPECT_EQ(2u, channels.size());
}

} // namespace
