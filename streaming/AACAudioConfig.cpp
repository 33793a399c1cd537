/*
 * Converts an AAC stream's parameters between the hexadecimal text of SDP, ADTS header bytes and
 * plain rate and channel numbers. The parser pulls its fields in order through one shared bit
 * cursor, so each read relies on the earlier ones having consumed exactly their width. Both
 * readers leave the caller's config untouched on failure. The rate table links all the paths,
 * since a rate's position in it is the index the bit formats carry.
 */
#include "AACAudioConfig.h"

#include <cstdlib>
#include <sstream>

namespace Veltora {

namespace {

// The order is fixed by the format: the position is the 4-bit index. Indexes 13 and 14 have no
// entry, so readers must check the range before looking up.
const uint32_t SAMPLING_FREQUENCIES[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                           22050, 16000, 12000, 11025, 8000,  7350};

// Reads bits, most significant first, from a hexadecimal text.
class HexBits {
public:
    explicit HexBits(const std::string& text) : m_text(text) {}
    // False when the text ends first or holds a non-hexadecimal character.
    bool read(unsigned count, uint32_t& value)
    {
        value = 0;
        while (count-- > 0) {
            const size_t digit = m_position / 4;
            if (digit >= m_text.size())
                return false;
            const int nibble = hexValue(m_text[digit]);
            if (nibble < 0)
                return false;
            // Takes the digit's bits from the top down: for 'B' (1011) the shifts 3, 2, 1, 0
            // append 1, 0, 1, 1.
            value = (value << 1) | ((static_cast<unsigned>(nibble) >> (3 - m_position % 4)) & 1u);
            ++m_position;
        }
        return true;
    }

private:
    static int hexValue(char c)
    {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }
    // A reference, not a copy: the text must outlive the reader.
    const std::string& m_text;
    size_t m_position = 0; // in bits
};

bool readObjectType(HexBits& bits, uint32_t& objectType)
{
    if (!bits.read(5, objectType))
        return false;
    if (objectType == 31) {
        uint32_t extension = 0;
        if (!bits.read(6, extension))
            return false;
        objectType = 32 + extension;
    }
    return true;
}

// The rate's index in the table, or the index of the nearest rate.
uint32_t nearestIndex(uint32_t rate)
{
    // The strict comparison keeps the earlier, higher rate on a tie: 46050 is 1950 from both 48000
    // and 44100 and gives index 3.
    uint32_t best = 0;
    for (uint32_t i = 1; i < 13; ++i)
        if (std::labs(static_cast<long>(SAMPLING_FREQUENCIES[i]) - static_cast<long>(rate)) <
            std::labs(static_cast<long>(SAMPLING_FREQUENCIES[best]) - static_cast<long>(rate)))
            best = i;
    return best;
}

bool readFrequency(HexBits& bits, uint32_t& index, uint32_t& rate)
{
    if (!bits.read(4, index))
        return false;
    if (index == 15) {
        if (!bits.read(24, rate) || rate == 0)
            return false;
        // The exact rate is kept and only the index is approximated: 47000 Hz gives index 3 with
        // rate 47000.
        index = nearestIndex(rate);
        return true;
    }
    if (index >= 13)
        return false;
    rate = SAMPLING_FREQUENCIES[index];
    return true;
}

} // namespace

bool AACAudioConfig::parse(const std::string& hex, AACAudioConfig& config)
{
    HexBits bits(hex);
    AACAudioConfig parsed;
    uint32_t channelConfiguration = 0;
    // "1190" is 00010 0011 0010 and padding: object type 2, index 3 (48000 Hz), configuration 2.
    if (!readObjectType(bits, parsed.objectType) ||
        !readFrequency(bits, parsed.frequencyIndex, parsed.samplingRate) || !bits.read(4, channelConfiguration) ||
        channelConfiguration > 7 || parsed.objectType == 0)
        return false;
    parsed.channelConfiguration = channelConfiguration;
    if (parsed.objectType == 5 || parsed.objectType == 29) {
        // HE-AAC: ADTS carries the core (AAC LC) at the core rate; the
        // decoder finds the SBR data in the stream.
        uint32_t extensionIndex = 0, extensionRate = 0;
        // The extension rate is read only to reach the core object type behind it, which replaces
        // 5 or 29. "2B1188" ends as type 2 at 24000 Hz, its 48000 Hz extension dropped.
        if (!readFrequency(bits, extensionIndex, extensionRate) || !readObjectType(bits, parsed.objectType))
            return false;
    }
    config = parsed;
    return true;
}

bool AACAudioConfig::isADTS(const uint8_t* data, uint32_t length)
{
    // Mask 0xF6 skips the MPEG version bit and the CRC flag, so F0, F1, F8 and F9 all pass.
    return data != nullptr && length >= 7 && data[0] == 0xFF && (data[1] & 0xF6) == 0xF0;
}

uint32_t AACAudioConfig::adtsHeaderSize(const uint8_t* data, uint32_t length)
{
    if (!isADTS(data, length))
        return 0;
    return (data[1] & 1) != 0 ? 7 : 9;
}

bool AACAudioConfig::fromADTS(const uint8_t* data, uint32_t length, AACAudioConfig& config)
{
    if (!isADTS(data, length))
        return false;
    const uint32_t index = (data[2] >> 2) & 0x0F;
    if (index >= 13)
        return false;
    config.objectType = ((data[2] >> 6) & 3) + 1;
    config.frequencyIndex = index;
    config.samplingRate = SAMPLING_FREQUENCIES[index];
    // The field straddles two bytes: its high bit ends byte 2, its low two bits start byte 3.
    config.channelConfiguration = ((data[2] & 1) << 2) | ((data[3] >> 6) & 3);
    return true;
}

AACAudioConfig AACAudioConfig::fromRateAndChannels(uint32_t rate, uint32_t channels)
{
    AACAudioConfig config;
    for (uint32_t i = 0; i < 13; ++i)
        if (SAMPLING_FREQUENCIES[i] == rate) {
            config.frequencyIndex = i;
            config.samplingRate = rate;
        }
    // Seven channels, or more than eight, become 0, because configuration 7 means eight channels.
    config.channelConfiguration = channels == 8 ? 7 : channels <= 6 ? channels : 0;
    return config;
}

uint32_t AACAudioConfig::channels() const
{
    return channelConfiguration == 7 ? 8 : channelConfiguration;
}

void AACAudioConfig::writeADTSHeader(uint8_t* header, uint32_t frameLength) const
{
    // ADTS has 2 bits of profile: object types 1-4; anything else goes as LC.
    const uint32_t profile = objectType >= 1 && objectType <= 4 ? objectType - 1 : 1;
    header[0] = 0xFF;
    header[1] = 0xF1;
    // The caller provides seven writable bytes. LC, 48000 Hz, stereo with a frame length of 263
    // gives 4C 80 20 FF for bytes 2 to 5.
    header[2] = static_cast<uint8_t>((profile << 6) | (frequencyIndex << 2) | ((channelConfiguration >> 2) & 1));
    header[3] = static_cast<uint8_t>(((channelConfiguration & 3) << 6) | ((frameLength >> 11) & 3));
    header[4] = static_cast<uint8_t>((frameLength >> 3) & 0xFF);
    header[5] = static_cast<uint8_t>(((frameLength & 7) << 5) | 0x1F);
    header[6] = 0xFC;
}

std::string AACAudioConfig::describe() const
{
    std::ostringstream text;
    text << "AAC object type " << objectType << ", " << samplingRate << " Hz, channel configuration "
         << channelConfiguration;
    return text.str();
}

} // namespace Veltora
