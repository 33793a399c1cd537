// Random bytes into the audio header parsers and the L16-to-AC-3 converter:
// never a read outside the given bytes (every input sits in a heap block of
// its exact size, under AddressSanitizer), and whatever comes out is
// consistent.
#include "AC3AudioHeader.h"
#include "AudioMedia.h"
#include "MPEGAudioHeader.h"
#include "Tools/L16ToAC3Converter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <vector>

using namespace Veltora;

namespace {

using audiomedia::exactCopy;

// Feeds the same random block to both parsers. A header reported valid must have values within the
// format's limits; a refused one must have its numbers at zero.
TEST(AudioRandomInput, headerParsersStayInsideTheirBytes)
{
    const std::set<uint32_t> ac3Rates = {48000, 44100, 32000}, mpegRates = {44100, 48000, 32000};
    // A fixed seed repeats the same inputs on each run, so a failure can be reproduced.
    std::mt19937 random(2024);
    unsigned validAc3 = 0, validMpeg = 0;
    for (int i = 0; i < 200000; ++i) {
        // Lengths run from 0 to 11, which covers empty blocks, cut headers and headers with bytes
        // behind them.
        std::vector<uint8_t> bytes(random() % 12);
        for (uint8_t& b : bytes)
            b = static_cast<uint8_t>(random());
        // Half of them start like a header, to get past the sync check.
        if (bytes.size() >= 2 && random() % 2) {
            // Setting bits with 0xF8 completes the MPEG sync and the ID bit but keeps the low
            // three bits random, so layer and protection still vary.
            if (random() % 2) {
                bytes[0] = 0x0B;
                bytes[1] = 0x77;
            } else {
                bytes[0] = 0xFF;
                bytes[1] |= 0xF8;
            }
        }
        auto block = exactCopy(bytes);
        const uint32_t length = static_cast<uint32_t>(bytes.size());

        const AC3AudioHeader ac3(block.get(), length);
        if (ac3.m_valid) {
            ++validAc3;
            ASSERT_GE(length, AC3AudioHeader::HEADER_SIZE);
            ASSERT_TRUE(ac3Rates.count(ac3.m_sampleRate));
            // AC-3 frames are counted in 16-bit words, hence the even size.
            ASSERT_TRUE(ac3.m_frameSize >= 128 && ac3.m_frameSize <= 3840 && ac3.m_frameSize % 2 == 0);
            ASSERT_TRUE(ac3.m_channels >= 1 && ac3.m_channels <= 6);
            // The nominal count is 1536. It strays at 44.1 kHz, where sizes are whole words: 138
            // and 140 bytes at 32 kbit/s give 1521 and 1543.
            ASSERT_TRUE(ac3.m_samplesPerFrame >= 1500 && ac3.m_samplesPerFrame <= 1560);
        } else {
            ASSERT_EQ(0u, ac3.m_frameSize + ac3.m_sampleRate + ac3.m_bitRate + ac3.m_channels + ac3.m_samplesPerFrame);
        }
        const MPEGAudioHeader mpeg(block.get(), length);
        if (mpeg.m_valid) {
            ++validMpeg;
            ASSERT_GE(length, MPEGAudioHeader::HEADER_SIZE);
            ASSERT_TRUE(mpegRates.count(mpeg.m_sampleRate));
            ASSERT_TRUE(mpeg.m_layer >= 1 && mpeg.m_layer <= 3);
            ASSERT_TRUE(mpeg.m_bitRate >= 32000 && mpeg.m_bitRate <= 448000);
            ASSERT_TRUE(mpeg.m_channels == 1 || mpeg.m_channels == 2);
        } else {
            ASSERT_EQ(0u, mpeg.m_layer + mpeg.m_sampleRate + mpeg.m_bitRate + mpeg.m_channels + mpeg.m_samplesPerFrame);
        }
    }
    // Shows that the valid branches really ran; if every input were refused, the range checks
    // above would pass unused.
    EXPECT_GT(validAc3, 1000u);
    EXPECT_GT(validMpeg, 1000u);
}

// Payloads of any length: random bytes, zero padding, sync words with
// valid and invalid headers scattered in, frames cut anywhere.
std::vector<uint8_t> randomPayload(std::mt19937& random)
{
    // At most 8999 bytes, so the length fits the uint16_t passed to convert, and a payload can
    // hold more than one largest frame.
    std::vector<uint8_t> payload(random() % 9000);
    // Kind 0 is all zeros, kind 1 gets a zeroed front below, and 2 and 3 stay random.
    const unsigned kind = random() % 4;
    for (uint8_t& b : payload)
        b = kind == 0 ? 0 : static_cast<uint8_t>(random());
    if (kind == 1 && !payload.empty()) // mostly padding
        std::fill(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(random() % payload.size()), 0);
    const unsigned syncs = random() % 4;
    for (unsigned s = 0; s < syncs && payload.size() >= 2; ++s) {
        // The highest position is size - 2, which leaves room for the second sync byte.
        const size_t at = random() % (payload.size() - 1);
        payload[at] = 0x0B;
        payload[at + 1] = 0x77;
        if (at + 4 < payload.size() && random() % 4 != 0) // mostly a valid fscod/frmsizecod
            payload[at + 4] = static_cast<uint8_t>(((random() % 3) << 6) | (random() % 38));
    }
    return payload;
}

// One converter takes 4000 payloads per seed, so state left by one payload meets the next. Each
// frame it reports is parsed again and must agree with the converter's own fields.
TEST(AudioRandomInput, converterSurvivesAnyPayloadStream)
{
    unsigned frames = 0;
    for (unsigned seed = 1; seed <= 4; ++seed) {
        std::mt19937 random(seed);
        L16ToAC3Converter converter;
        // Exactly the largest frame long, so AddressSanitizer sees a write past it.
        std::unique_ptr<uint8_t[]> frame(new uint8_t[L16ToAC3Converter::MAX_FRAME_SIZE]);
        for (int i = 0; i < 4000; ++i) {
            const std::vector<uint8_t> payload = randomPayload(random);
            auto block = exactCopy(payload);
            if (!converter.convert(frame.get(), block.get(), static_cast<uint16_t>(payload.size()), timeval{i, 0}))
                continue;
            ++frames;
            ASSERT_TRUE(converter.m_frameLength >= 128 && converter.m_frameLength <= L16ToAC3Converter::MAX_FRAME_SIZE);
            const AC3AudioHeader header(frame.get(), converter.m_frameLength);
            ASSERT_TRUE(header.m_valid);
            ASSERT_EQ(header.m_frameSize, converter.m_frameLength);
            ASSERT_EQ(header.m_sampleRate, converter.m_sampleRate);
            // Payload i is stamped i seconds. A frame may have begun in an earlier payload, so its
            // time can be smaller but not later.
            ASSERT_LE(converter.m_timestamp.tv_sec, i);
        }
    }
    // Keeps the test from passing on a converter that hardly ever completes a frame.
    EXPECT_GT(frames, 500u);
}

} // namespace
