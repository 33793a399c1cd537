#pragma once
// Dolby serial metadata frames, as the FPGA extracts them next to the audio.
//
// The FPGA metadata probe copies the low byte of each of the FPGA's 512 words
// into a byte buffer; only bytes 0-330 belong to a frame:
//
//   CF FC ... (9 bytes from the sync to the first segment)  first subframe
//     segment: id (1-6; 0 ends the subframe), length L, L payload bytes,
//              checksum with (L + payload + checksum) mod 256 = 0
//     at most 9 segments: the configuration, then one per program
//   3F F3 ... (at or after the end of the first subframe)   second subframe
//   0A 0A (at or after the end of the second subframe)      end mark
//
// Program segments of id 3 (extended bitstream information) or 5 (time
// codes) decode into a 41-byte record. Bit positions in a payload count from
// bit 7 of its first byte, most significant bit first.
//
// Pure functions of the buffer; any thread.

#include <cstddef>
#include <cstdint>

#define DOLBY_METADATA_BUFFER_SIZE 512u
#define DOLBY_FRAME_LIMIT 331u // bytes 0-330 are examined
#define DOLBY_MAX_SEGMENTS 9u
#define DOLBY_MAX_PROGRAMS 8u
#define DOLBY_PROGRAM_CONFIGS 24u

// The configuration segment's two fields.
struct dolbyConfig {
    uint8_t programConfig; // 6 bits: payload byte 0 bits 7-2
    uint8_t frameRateCode; // 4 bits: payload byte 0 bits 1-0, byte 1 bits 7-6
};

// Fields 15-26 of a program from an id 3 segment (positions 47-76).
struct dolbyExtendedBsi {
    uint8_t xbsi1e;
    uint8_t dmixmod;
    uint8_t ltrtcmixlev;
    uint8_t ltrtsurmixlev;
    uint8_t lorocmixlev;
    uint8_t lorosurmixlev;
    uint8_t xbsi2e;
    uint8_t dsurexmod;
    uint8_t dheadphonmod;
    uint8_t adconvtyp;
    uint8_t xbsi2;
    uint8_t encinfo;
};

// Fields 15-26 of a program from an id 5 segment; the zero fields stay 0.
struct dolbyTimecodes {
    uint8_t zero15;
    uint8_t timecod1e;    // position 47
    uint8_t timecod1High; // high 6 bits of timecod1 (48-53)
    uint8_t timecod1Low;  // low 8 bits of timecod1 (54-61)
    uint8_t zero19;
    uint8_t zero20;
    uint8_t zero21;
    uint8_t timecod2e;    // position 62
    uint8_t timecod2High; // 63-68
    uint8_t timecod2Low;  // 69-76
    uint8_t zero25;
    uint8_t zero26;
};

// One program's metadata, one byte per field, in this order (41 bytes).
struct dolbyProgramMetadata {
    uint8_t datarate;   // positions 5-9
    uint8_t bsmod;      // 10-12
    uint8_t acmod;      // 13-15
    uint8_t cmixlev;    // 16-17
    uint8_t surmixlev;  // 18-19
    uint8_t dsurmod;    // 20-21
    uint8_t lfeon;      // 22
    uint8_t dialnorm;   // 23-27
    uint8_t langcode;   // 28
    uint8_t langcod;    // 29-36
    uint8_t audprodie;  // 37
    uint8_t mixlevel;   // 38-42
    uint8_t roomtyp;    // 43-44
    uint8_t copyrightb; // 45
    uint8_t origbs;     // 46
    union {
        dolbyExtendedBsi bsi;     // segment id 3
        dolbyTimecodes timecodes; // segment id 5
    } extended;
    uint8_t hpfon;      // 77
    uint8_t bwlpfon;    // 78
    uint8_t lfelpfon;   // 79
    uint8_t sur90on;    // 80
    uint8_t suratton;   // 81
    uint8_t rfpremphon; // 82
    uint8_t compre;     // 83
    uint8_t compr1;     // 84-91
    uint8_t dynrnge;    // 92
    uint8_t dynrng1;    // 93-100
    uint8_t dynrng2;    // 101-108
    uint8_t dynrng3;    // 109-116
    uint8_t dynrng4;    // 117-124
    uint8_t dynrngBit;  // 125
};

static_assert(sizeof(dolbyProgramMetadata) == 41, "the program record is 41 bytes");
static_assert(sizeof(dolbyConfig) == 2, "the configuration record is 2 bytes");

// Programs and channels of a programConfig (0-23); 0 for any other value.
unsigned dolbyConfigPrograms(uint8_t programConfig);
unsigned dolbyConfigChannels(uint8_t programConfig);

// Checks the frame's structure (syncs, segment ids, end mark) within the
// first min(length, 331) bytes: the position after the end mark, or 0.
// Checksums are not looked at here.
size_t dolbyFrameValid(const uint8_t* buffer, size_t length);

// The length byte of a segment, or null: with `first`, the first segment of
// the chosen subframe; otherwise the segment of `program` (0-7), which is
// segment program + 1. The payload follows the length byte, the checksum
// follows the payload; the whole segment lies within the examined bytes.
const uint8_t* dolbyFindSegment(const uint8_t* buffer, size_t length, bool inSecondSubframe, bool first,
                                unsigned program);

// Program 0: the configuration of the first subframe into `out`. 1, or 0
// when the segment is missing, shorter than 2 bytes or its checksum is wrong.
int dolbyParse(const uint8_t* buffer, size_t length, dolbyConfig* out);

// Program k (1-8): program k - 1's segment of the first subframe. An id 3 or
// 5 segment is decoded into `out`; another id leaves `out` unchanged. 1, or 0
// when the segment is missing, its checksum is wrong, or an id 3 or 5 payload
// is too short for its 126 bits (out unchanged).
int dolbyParse(const uint8_t* buffer, size_t length, unsigned program, dolbyProgramMetadata* out);
