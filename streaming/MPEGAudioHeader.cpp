/*
 * Decodes an MPEG-1 audio frame header into public fields, entirely inside the constructor. Every
 * check comes before the first field is set, so a caller that finds m_valid false also finds zeros
 * everywhere else.
 */
#include "MPEGAudioHeader.h"

#include <array>

namespace Veltora {

namespace {

// ISO/IEC 11172-3 bit rates (kbit/s) by layer I, II, III and bit-rate index
// 1 to 14.
constexpr std::array<std::array<uint16_t, 14>, 3> BIT_RATES_KBPS = {{
    {32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
    {32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
    {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
}};

constexpr std::array<uint32_t, 3> SAMPLE_RATES = {44100, 48000, 32000};

constexpr unsigned MODE_SINGLE_CHANNEL = 3;

} // namespace

MPEGAudioHeader::MPEGAudioHeader(const unsigned char* data, uint32_t length)
    : m_valid(false), m_layer(0), m_samplesPerFrame(0), m_sampleRate(0), m_bitRate(0), m_channels(0)
{
    if (data == nullptr || length < HEADER_SIZE)
        return;
    if (data[0] != 0xFF || (data[1] & 0xF0) != 0xF0 || (data[1] & 0x08) == 0)
        return;
    const unsigned bitRateIndex = data[2] >> 4;
    const unsigned sampleRateIndex = (data[2] >> 2) & 3;
    const unsigned layerBits = (data[1] >> 1) & 3;
    // These bounds keep the table lookups below in range, since 1 is subtracted from the bit-rate
    // index and from the layer.
    if (bitRateIndex < 1 || bitRateIndex > 14 || sampleRateIndex == 3 || layerBits == 0)
        return;

    m_layer = 4 - layerBits; // 3: layer I, 2: layer II, 1: layer III
    m_samplesPerFrame = m_layer == 1 ? 384 : 1152;
    // For bytes FF FB 90 00 the layer bits are 1, so layer III; bit-rate index 9 gives 128 kbit/s,
    // stored as 128000, and sampling index 0 gives 44100 Hz.
    m_bitRate = BIT_RATES_KBPS[m_layer - 1][bitRateIndex - 1] * 1000u;
    m_sampleRate = SAMPLE_RATES[sampleRateIndex];
    m_valid = true;
    m_channels = (data[3] >> 6) == MODE_SINGLE_CHANNEL ? 1 : 2;
}

MPEGAudioHeader::~MPEGAudioHeader() = default;

} // namespace Veltora
