#pragma once
// What the model's source files share: the registers and lines the model
// drives, and the small text and byte helpers of its control interface.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

// FPGA registers the model drives.
#define FPGA_VERSION 0x0000u
#define FPGA_ASPECT_RATIO 0x0004u // AR_ANC, AR_VLI, AR_WSS: value bits 0-7, presence bit 8
#define FPGA_TC_PRES 0x0011u      // bit 0 VITC, bit 1 LTC
#define FPGA_TTX_STATUS 0x0025u
#define FPGA_METADATA 0x0400u     // 512 words, one metadata byte each
#define FPGA_METADATA_WORDS 512u
#define FPGA_METADATA_STATUS 0x0600u // bit 2 VID_MD_VALID, bit 3 DEC_MD_VALID
#define FPGA_AUDIO_DATA_TYPE 0x2C00u // one word per audio channel 0-31
#define FPGA_VIDEOSTATUS 0x3010u  // FORMAT 0-5, MODE 6-7, PROG 8, LOCKED 9, AUD_GRP_PRES 10-13
#define FPGA_RECEIVER 0x3011u     // bit 2: the electrical input has no carrier
#define FPGA_POT_SEL 0x3013u      // FIBER_SEL bit 0: the optical input is selected
#define FPGA_SELECTOR 0x3014u     // GS2986_LOCKED bit 0
#define FPGA_LOCKED_BIT 0x0200u
#define FPGA_NO_CARRIER_BIT 0x0004u

#define GS2960_FORMAT 6u
#define GS2960_STANDARD 7u  // bits 8-13: the detected standard
#define GS2960_STATUS 0x22u // bits 15-14: 3G mapping (10: level B), bit 13: the 1/1.001 rate
#define GS2960_LEVEL_B 0x8000u
#define GS2960_RATE_1001 0x2000u

#define SFP_A0 0x50u
#define SFP_A2 0x51u
#define POWSEQ 0x60u

#define GPIO_VARIANT_LOW 16u
#define GPIO_VARIANT_HIGH 17u
#define GPIO_LED_A 20u
#define GPIO_LED_B 21u
#define GPIO_ATTENTION 22u
#define GPIO_REAR_FIRST 24u
#define GPIO_VIDEO_STATUS 43u
#define GPIO_CODEC_RESET 45u
#define GPIO_GS2960_RESET 48u

namespace hwmodel {

// Every bus transfer is logged in hex: by table, not by printf per byte.
inline void appendHex(std::string& text, const uint8_t* bytes, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    size_t at = text.size();
    text.resize(at + length * 2);
    for (size_t i = 0; i < length; i++) {
        text[at + 2 * i] = digits[bytes[i] >> 4];
        text[at + 2 * i + 1] = digits[bytes[i] & 0x0F];
    }
}

inline std::string hex(const uint8_t* bytes, size_t length)
{
    std::string text;
    appendHex(text, bytes, length);
    return text;
}

inline std::string hex(const std::vector<uint8_t>& bytes)
{
    return hex(bytes.data(), bytes.size());
}

inline bool unhex(const std::string& text, uint8_t* out, size_t length)
{
    if (text.size() != length * 2)
        return false;
    for (size_t i = 0; i < length; i++) {
        char pair[3] = {text[2 * i], text[2 * i + 1], 0};
        char* end = nullptr;
        out[i] = static_cast<uint8_t>(strtoul(pair, &end, 16));
        if (*end != '\0')
            return false;
    }
    return true;
}

inline bool number(const std::string& text, unsigned long& value)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    value = strtoul(text.c_str(), &end, 0);
    return errno == 0 && *end == '\0';
}

inline std::vector<std::string> words(const std::string& line)
{
    std::vector<std::string> out;
    std::istringstream in(line);
    std::string word;
    while (in >> word)
        out.push_back(word);
    return out;
}

inline void putBe16(uint8_t* out, uint16_t value)
{
    out[0] = static_cast<uint8_t>(value >> 8);
    out[1] = static_cast<uint8_t>(value);
}

inline uint16_t getBe16(const uint8_t* in)
{
    return static_cast<uint16_t>(in[0] << 8 | in[1]);
}

} // namespace hwmodel
