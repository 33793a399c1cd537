#pragma once
// The facts of an AAC stream that its ADTS headers and its SDP carry:
// object type, sampling frequency, channel configuration. Read from the
// AudioSpecificConfig (ISO/IEC 14496-3 1.6.2.1) that SDP's "config"
// parameter carries in hexadecimal, or from an ADTS header (ISO/IEC
// 13818-7 / 14496-3 1.A.2); and written back as an ADTS header.
//
// AudioSpecificConfig bits: audioObjectType (5; 31 escapes to 32 + 6 more
// bits), samplingFrequencyIndex (4; 15: a 24-bit rate follows),
// channelConfiguration (4); for HE-AAC (object types 5 and 29) the
// extension's frequency index and the core object type follow.
//
// ADTS header bytes: FF F1 (MPEG-4, no CRC), then profile (2 bits, object
// type - 1), frequency index (4), private bit, channel configuration (3),
// originality/home/copyright bits, frame length (13, header included),
// buffer fullness (11, 0x7FF: variable rate), raw blocks - 1 (2).
//
// A plain value; any thread.

#include <cstdint>
#include <string>

namespace Veltora {

struct AACAudioConfig {
    uint32_t objectType = 2;           // 2: AAC LC (the core type for HE-AAC)
    uint32_t frequencyIndex = 3;       // into the ISO table; 3: 48000 Hz
    uint32_t samplingRate = 48000;     // Hz, of the core decoder
    uint32_t channelConfiguration = 2; // 1-6 as numbered, 7: 7.1, 0: given in the stream

    // From the hexadecimal text of SDP's "config"; false (and `config`
    // unchanged) when it is no AudioSpecificConfig.
    static bool parse(const std::string& hex, AACAudioConfig& config);

    // From an ADTS header at `data` (sync word 0xFFF, layer 0); false when
    // `length` is below 7 or there is no such header.
    static bool fromADTS(const uint8_t* data, uint32_t length, AACAudioConfig& config);

    // AAC LC at `rate` with `channels` (a rate outside the ISO table, such
    // as an RTP clock of 90000, goes as 48000; 8 channels are configuration
    // 7): for a stream that gives no configuration.
    static AACAudioConfig fromRateAndChannels(uint32_t rate, uint32_t channels);

    // Whether `data` starts with an ADTS header (sync word 0xFFF, layer 0).
    static bool isADTS(const uint8_t* data, uint32_t length);

    // The ADTS header's size at `data` (7, or 9 with CRC), 0 when none.
    static uint32_t adtsHeaderSize(const uint8_t* data, uint32_t length);

    // Decoded channels: the configuration's count, 8 for 7.1, 0 when unknown.
    uint32_t channels() const;

    // The 7-byte ADTS header (no CRC, one raw block) of a frame whose
    // whole ADTS length, header included, is `frameLength` (13 bits kept).
    void writeADTSHeader(uint8_t* header, uint32_t frameLength) const;

    bool operator==(const AACAudioConfig& other) const
    {
        return objectType == other.objectType && frequencyIndex == other.frequencyIndex &&
               channelConfiguration == other.channelConfiguration;
    }
    bool operator!=(const AACAudioConfig& other) const { return !(*this == other); }

    // "AAC LC 48000 Hz, 2 channels" for messages.
    std::string describe() const;
};

} // namespace Veltora
