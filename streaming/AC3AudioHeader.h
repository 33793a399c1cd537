#pragma once
// The facts the data queues need from the start of an AC-3 sync frame
// (ATSC A/52): frame size, sample rate, bit rate, channels.
//
// Wire format, bytes from the sync word: 0-1 sync word 0x0B 0x77, 2-3 crc1,
// 4 fscod (2 bits) and frmsizecod (6 bits), 5 bsid and bsmod, 6 acmod (3
// bits) followed by the optional cmixlev/surmixlev/dsurmod fields and lfeon.
//
// Built on the stack over a frame and dropped; it only reads the frame, and
// never past `length`. Any thread.

#include <cstdint>

namespace Veltora {

class AC3AudioHeader {
public:
    // Bytes the header needs.
    static constexpr uint32_t HEADER_SIZE = 7;

    // Parses the header at `data`. Fewer than HEADER_SIZE bytes, a missing
    // sync word, fscod 3 or frmsizecod above 37 leave it not valid, with
    // every field 0.
    AC3AudioHeader(const unsigned char* data, uint32_t length);
    virtual ~AC3AudioHeader();

    bool m_valid;
    uint32_t m_frameSize;       // sync frame size in bytes
    uint32_t m_samplesPerFrame; // m_sampleRate * m_frameSize * 8 / m_bitRate, truncated (1536 at 48 and 32 kHz)
    uint32_t m_sampleRate;      // Hz: 48000, 44100 or 32000
    uint32_t m_bitRate;         // nominal, bit/s
    uint32_t m_acmod;           // audio coding mode 0-7
    uint32_t m_channels;        // full-bandwidth channels, plus 1 with LFE
    bool m_lfe;
};

} // namespace Veltora
