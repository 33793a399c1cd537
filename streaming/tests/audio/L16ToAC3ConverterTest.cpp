// The L16-to-AC-3 converter: AC-3 files packed by ffmpeg into IEC 61937
// bursts (6144-byte slots, zero padded), byte-swapped into the big-endian
// L16 payloads live555 delivers, come out byte for byte; and the search and
// assembly rules on hand-made payloads.
#include "AC3AudioHeader.h"
#include "AudioMedia.h"
#include "Tools/L16ToAC3Converter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

using namespace Veltora;
using Bytes = std::vector<uint8_t>;

namespace {

// The converter with a frame buffer of exactly the largest frame (ASan
// watches its end) and the frames it completed.
struct Converting {
    // Holds a copy of the frame and its fields, because the next frame is written into the same
    // buffer.
    struct Frame {
        Bytes bytes;
        timeval time;
        uint32_t sampleRate, channels;
    };

    // Hands one payload to the converter, stamped with time in whole seconds, and returns whether
    // it completed a frame. The length is passed as uint16_t, so a payload must stay below 65536
    // bytes.
    bool feed(const Bytes& payload, long time)
    {
        // Each payload in its own exact heap block.
        std::unique_ptr<uint8_t[]> copy = audiomedia::exactCopy(payload);
        if (!converter.convert(frame.get(), copy.get(), static_cast<uint16_t>(payload.size()), timeval{time, 0}))
            return false;
        frames.push_back({Bytes(frame.get(), frame.get() + converter.m_frameLength), converter.m_timestamp,
                          converter.m_sampleRate, converter.m_channels});
        return true;
    }

    L16ToAC3Converter converter;
    std::unique_ptr<uint8_t[]> frame{new uint8_t[L16ToAC3Converter::MAX_FRAME_SIZE]};
    std::vector<Frame> frames;
};

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// The bytes from `from` up to but not including `to`; both must lie within the input.
Bytes slice(const Bytes& bytes, size_t from, size_t to)
{
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(to));
}

// The AC-3 file as the codec's L16 stream: IEC 61937 bursts (ffmpeg's
// spdif muxer writes 16-bit little-endian words), swapped to network order.
Bytes l16Stream(const std::string& ac3File)
{
    // The process id in the name keeps test processes running side by side from writing the same
    // file.
    const std::string out = audiomedia::directory() + "/l16-" + std::to_string(getpid()) + "-" +
                            std::to_string(reinterpret_cast<uintptr_t>(&ac3File)) + ".spdif";
    // The stream is copied, not encoded again; otherwise the rebuilt frames could not match the
    // source byte for byte.
    audiomedia::run("ffmpeg -hide_banner -loglevel error -y -i '" + ac3File + "' -c copy -f spdif '" + out + "'");
    Bytes words = audiomedia::readFile(out);
    unlink(out.c_str());
    for (size_t i = 0; i + 1 < words.size(); i += 2)
        std::swap(words[i], words[i + 1]);
    return words;
}

// Sends each file through the converter in payloads of a fixed size and joins the frames that come
// out. The result must equal the source file, with one frame for each slot.
TEST(L16ToAC3Converter, rebuildsTheAc3FileFromL16Payloads)
{
    // Each slot carries one frame behind an 8-byte preamble, so the sync word of frame k lies at k
    // * 6144 + 8.
    const size_t SLOT = 6144, PREAMBLE = 8;
    struct Case {
        const char* file;
        size_t payload; // bytes per RTP payload
    };
    // A size of 1152 does not divide 6144, so frames start at shifting places within the payloads;
    // the other sizes put every slot at the start of a payload.
    const std::vector<Case> cases = {
        {"ac3-stereo.ac3", 6144}, {"ac3-51.ac3", 1536}, {"ac3-41.ac3", 1024},
        {"ac3-44k-mono-lfe.ac3", 1152}, {"ac3-32k-21.ac3", 3072},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " in payloads of " + std::to_string(c.payload));
        const Bytes source = audiomedia::readFile(audiomedia::path(c.file));
        const Bytes l16 = l16Stream(audiomedia::path(c.file));
        ASSERT_EQ(0u, l16.size() % SLOT);
        const AC3AudioHeader first(source.data(), static_cast<uint32_t>(source.size()));
        ASSERT_TRUE(first.m_valid);

        Converting converting;
        // The payload's index serves as its time in seconds, which lets the timestamp check below
        // name the payload.
        for (size_t at = 0, index = 0; at < l16.size(); at += c.payload, ++index)
            converting.feed(slice(l16, at, std::min(at + c.payload, l16.size())), static_cast<long>(index));

        Bytes rebuilt;
        // For payloads of 1152 bytes, frame 1 has its sync word at byte 6152, and 6152 / 1152 is
        // 5, so its time must be 5 seconds.
        for (size_t k = 0; k < converting.frames.size(); ++k) {
            const auto& f = converting.frames[k];
            rebuilt.insert(rebuilt.end(), f.bytes.begin(), f.bytes.end());
            // Stamped with the payload that held the frame's sync word.
            EXPECT_EQ(static_cast<long>((k * SLOT + PREAMBLE) / c.payload), f.time.tv_sec) << "frame " << k;
            EXPECT_EQ(first.m_sampleRate, f.sampleRate);
            EXPECT_EQ(first.m_channels, f.channels);
        }
        EXPECT_EQ(l16.size() / SLOT, converting.frames.size());
        // Compared as a bool, so that a mismatch prints the two sizes and not the whole contents.
        EXPECT_TRUE(rebuilt == source) << "rebuilt " << rebuilt.size() << " of " << source.size() << " bytes";
    }
}

// Provides two real, consecutive frames, which the tests cut and join with filler. The second is
// taken to be as long as the first.
class HandMadePayloads : public ::testing::Test {
protected:
    void SetUp() override
    {
        const Bytes source = audiomedia::readFile(audiomedia::path("ac3-stereo.ac3"));
        const AC3AudioHeader h(source.data(), static_cast<uint32_t>(source.size()));
        ASSERT_TRUE(h.m_valid);
        m_first = slice(source, 0, h.m_frameSize);
        m_second = slice(source, h.m_frameSize, 2 * h.m_frameSize);
    }
    Bytes m_first, m_second;
};

TEST_F(HandMadePayloads, frameWhoseHeaderSpansPayloadsComesOutWhole)
{
    Converting c;
    // Sync word and 4 more header bytes in the last 6 bytes of the payload.
    EXPECT_FALSE(c.feed(concat({Bytes(58, 0x11), slice(m_first, 0, 6)}), 1));
    // Six bytes do not reach the end of the header, so the converter has to keep them until the
    // next payload.
    EXPECT_EQ(L16ToAC3Converter::PARTIAL_HEADER_STATE, c.converter.m_state);
    EXPECT_FALSE(c.feed(slice(m_first, 6, 300), 2));
    EXPECT_EQ(L16ToAC3Converter::BUILDING_FRAME_STATE, c.converter.m_state);
    EXPECT_TRUE(c.feed(concat({slice(m_first, 300, m_first.size()), Bytes(100, 0)}), 3));
    ASSERT_EQ(1u, c.frames.size());
    EXPECT_EQ(m_first, c.frames[0].bytes);
    // The time is that of the payload with the sync word, not of the one that completed the frame.
    EXPECT_EQ(1, c.frames[0].time.tv_sec);
    EXPECT_EQ(L16ToAC3Converter::SEARCHING_SYNC_STATE, c.converter.m_state);
    // Nothing may stay collected, or the next frame would start with leftovers.
    EXPECT_EQ(0u, c.converter.m_collected);
}

// The first payload ends with the start of a second frame, valid sync word included. Were it kept,
// the 200 zeros would be taken for its body; instead the second frame appears only when sent
// whole.
TEST_F(HandMadePayloads, bytesBehindACompletedFrameAreDropped)
{
    Converting c;
    EXPECT_TRUE(c.feed(concat({m_first, slice(m_second, 0, 100)}), 1));
    EXPECT_FALSE(c.feed(Bytes(200, 0), 2));
    EXPECT_TRUE(c.feed(m_second, 3));
    ASSERT_EQ(2u, c.frames.size());
    EXPECT_EQ(m_first, c.frames[0].bytes);
    EXPECT_EQ(m_second, c.frames[1].bytes);
    EXPECT_EQ(3, c.frames[1].time.tv_sec);
}

TEST_F(HandMadePayloads, syncWordWithoutAValidHeaderIsNoFrame)
{
    const Bytes bogus = {0x0B, 0x77, 0x00, 0x00, 0xC0, 0x40, 0xE0}; // fscod 3
    {
        Converting c;
        // The search must go on behind the refused header within the same payload.
        EXPECT_TRUE(c.feed(concat({bogus, Bytes(20, 0x22), m_first}), 1));
        ASSERT_EQ(1u, c.frames.size());
        EXPECT_EQ(m_first, c.frames[0].bytes);
    }
    {
        // The bogus header completes in the next payload, where the real
        // frame follows.
        Converting c;
        // Only four bytes of the bogus header are here; the byte with fscod arrives with the next
        // payload, so it cannot be refused yet.
        EXPECT_FALSE(c.feed(concat({Bytes(60, 0x11), slice(bogus, 0, 4)}), 1));
        EXPECT_TRUE(c.feed(concat({slice(bogus, 4, 7), m_first}), 2));
        ASSERT_EQ(1u, c.frames.size());
        EXPECT_EQ(m_first, c.frames[0].bytes);
        // The time of the bogus sync word, 1, must not stick to the real frame.
        EXPECT_EQ(2, c.frames[0].time.tv_sec);
    }
    {
        Converting c;
        EXPECT_FALSE(c.feed(concat({bogus, Bytes(20, 0x22)}), 1));
        EXPECT_EQ(L16ToAC3Converter::SEARCHING_SYNC_STATE, c.converter.m_state);
    }
}

// Calls the search directly on zeroed buffers with a sync word and 0xFF filler at chosen places,
// then checks through convert that dropped payloads leave no state behind.
TEST(L16ToAC3Converter, searchSkipsZeroPaddingInBlocksOf64)
{
    L16ToAC3Converter converter;
    struct Case {
        const char* what;
        size_t length;
        size_t syncAt;  // where 0x0B 0x77 is placed
        size_t dataFrom; // non-zero filler (0xFF) from here on
        bool found;
        unsigned short position;
    };
    // With blocks of 64, the first row has its sync word at 70, in block 64 to 127, just before
    // the filler at 128, and it is found. In the second row it is at 10 and the filler starts at
    // 192, so the block to look back into is 128 to 191 and the sync word is passed over.
    const std::vector<Case> cases = {
        {"sync in the block before the first non-zero block", 256, 70, 128, true, 70},
        {"sync two blocks before it: skipped", 256, 10, 192, false, 0},
        {"sync at the start of data", 256, 0, 2, true, 0},
        {"only the last short block holds data", 100, 80, 82, true, 80},
        {"zeros ending in 0: not scanned", 1024, 1030, 1030, false, 0},
        {"two bytes are not searched", 2, 0, 2, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<uint8_t[]> data(new uint8_t[c.length]());
        for (size_t i = c.dataFrom; i < c.length; ++i)
            data[i] = 0xFF;
        // The fifth row puts the sync word at 1030, past its 1024 bytes, so none is written and
        // the buffer stays all zeros.
        if (c.syncAt + 1 < c.length) {
            data[c.syncAt] = 0x0B;
            data[c.syncAt + 1] = 0x77;
        }
        unsigned short position = 0;
        EXPECT_EQ(c.found, converter.FastSyncWordSearch(data.get(), &position, static_cast<unsigned short>(c.length)));
        // The position is compared only after a hit; the 0 in the other rows is a filler.
        if (c.found) {
            EXPECT_EQ(c.position, position);
        }
    }

    // A payload that is dropped leaves the converter searching.
    Converting dropped;
    EXPECT_FALSE(dropped.feed({0x0B, 0x77}, 1));
    EXPECT_FALSE(dropped.feed(Bytes(1024, 0), 2));
    EXPECT_EQ(L16ToAC3Converter::SEARCHING_SYNC_STATE, dropped.converter.m_state);
}

} // namespace
