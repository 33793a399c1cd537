#pragma once
// The facts the data queues need from the 4-byte header of an MPEG-1 audio
// frame (ISO/IEC 11172-3): layer, samples per frame, sample rate, bit rate,
// channels.
//
// Wire format: 12 sync bits (all ones), ID (1: MPEG-1), layer (2 bits),
// protection bit; bit-rate index (4 bits), sampling-frequency index (2
// bits), padding, private bit; mode (2 bits), mode extension, copyright,
// original, emphasis.
//
// Built on the stack over a frame and dropped; it only reads the frame, and
// never past `length`. Any thread.

#include <cstdint>

namespace Veltora {

class MPEGAudioHeader {
public:
    // Bytes the header needs.
    static constexpr uint32_t HEADER_SIZE = 4;

    // Parses the header at `data`. Fewer than HEADER_SIZE bytes, broken
    // sync, MPEG-2/2.5 (ID 0), layer 0, bit-rate index 0 (free format) or
    // 15, or sampling index 3 leave it not valid, with every field 0.
    MPEGAudioHeader(const unsigned char* data, uint32_t length);
    virtual ~MPEGAudioHeader();

    bool m_valid;
    uint32_t m_layer;           // 1, 2 or 3
    uint32_t m_samplesPerFrame; // 384 for layer I, 1152 for layers II and III
    uint32_t m_sampleRate;      // Hz: 44100, 48000 or 32000
    uint32_t m_bitRate;         // bit/s
    uint32_t m_channels;        // 1 for single channel, else 2
};

} // namespace Veltora
