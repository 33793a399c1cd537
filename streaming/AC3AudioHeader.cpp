#include "AC3AudioHeader.h"

#include <array>

namespace Veltora {

namespace {

constexpr unsigned FRAME_SIZE_CODES = 38;

// A/52 frame size code table: nominal bit rate (kbit/s) of frmsizecod / 2,
// and 16-bit words per sync frame at 48, 44.1 and 32 kHz.
constexpr std::array<uint32_t, FRAME_SIZE_CODES / 2> BIT_RATES_KBPS = {
    32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 448, 512, 576, 640};

constexpr std::array<std::array<uint16_t, FRAME_SIZE_CODES>, 3> WORDS_PER_FRAME = {{
    {64,  64,  80,  80,  96,  96,  112, 112, 128, 128, 160,  160,  192,  192,  224,  224,  256,  256,  320,
     320, 384, 384, 448, 448, 512, 512, 640, 640, 768, 768,  896,  896,  1024, 1024, 1152, 1152, 1280, 1280},
    {69,  70,  87,  88,  104, 105, 121, 122, 139, 140, 174,  175,  208,  209,  243,  244,  278,  279,  348,
     349, 417, 418, 487, 488, 557, 558, 696, 697, 835, 836,  975,  976,  1114, 1115, 1253, 1254, 1393, 1394},
    {96,  96,  120, 120, 144, 144, 168, 168, 192,  192,  240,  240,  288,  288,  336,  336,  384,  384,  480,
     480, 576, 576, 672, 672, 768, 768, 960, 960, 1152, 1152, 1344, 1344, 1536, 1536, 1728, 1728, 1920, 1920},
}};

constexpr std::array<uint32_t, 3> SAMPLE_RATES = {48000, 44100, 32000};

// Full-bandwidth channels by acmod (1+1, 1/0, 2/0, 3/0, 2/1, 3/1, 2/2, 3/2).
constexpr std::array<uint32_t, 8> FULL_BANDWIDTH_CHANNELS = {2, 1, 2, 3, 3, 4, 4, 5};

// Mask of lfeon in byte 6 by acmod: it follows acmod and the optional 2-bit
// fields (cmixlev when three front channels, surmixlev with surrounds,
// dsurmod in 2/0).
constexpr std::array<uint8_t, 8> LFE_MASKS = {0x10, 0x10, 0x04, 0x04, 0x04, 0x01, 0x04, 0x01};

} // namespace

AC3AudioHeader::AC3AudioHeader(const unsigned char* data, uint32_t length)
    : m_valid(false), m_frameSize(0), m_samplesPerFrame(0), m_sampleRate(0), m_bitRate(0), m_acmod(0), m_channels(0),
      m_lfe(false)
{
    if (data == nullptr || length < HEADER_SIZE)
        return;
    if (data[0] != 0x0B || data[1] != 0x77)
        return;
    const unsigned fscod = data[4] >> 6;
    const unsigned frmsizecod = data[4] & 0x3F;
    if (fscod > 2 || frmsizecod >= FRAME_SIZE_CODES)
        return;

    m_frameSize = 2u * WORDS_PER_FRAME[fscod][frmsizecod];
    m_bitRate = BIT_RATES_KBPS[frmsizecod / 2] * 1000u;
    m_acmod = data[6] >> 5;
    m_lfe = (data[6] & LFE_MASKS[m_acmod]) != 0;
    m_channels = FULL_BANDWIDTH_CHANNELS[m_acmod] + (m_lfe ? 1 : 0);
    m_valid = true;
    m_sampleRate = SAMPLE_RATES[fscod];
    m_samplesPerFrame = m_sampleRate * m_frameSize * 8u / m_bitRate;
}

AC3AudioHeader::~AC3AudioHeader() = default;

} // namespace Veltora
