#pragma once
// State of the FPGA platform service shared by its three source files
// (platformFpga.cpp: start-up, settings, getters; fpgaProbes.cpp: the probe
// decoders; fpgaDownmix.cpp: the downmix). Not for other modules.
//
// Lock order: fpgaData.lock is a leaf; nothing is called while holding it
// (no register access, no publishing, no codec jobs).

#include "dolbyMetadata.h"
#include "platformFpga.h"

#include <atomic>
#include <cstdint>
#include <mutex>

struct fpgaData_t {
    std::mutex lock;
    uint16_t videoStatus[FPGA_STATUS_WORDS];
    uint8_t formatIsHd;
    uint8_t formatFlagB;
    uint8_t formatIs625;
    uint8_t arPresence;     // bit 0 AFD, bit 1 VLI, bit 2 WSS
    uint8_t arValue[3];     // the raw values last probed
    uint8_t arIndex[3];     // their positions in the AFD table (0 none)
    uint16_t timeCode[FPGA_TIME_CODE_WORDS];
    uint16_t teletextStatus;
    uint16_t metadataStatus;
    uint16_t audioTypes[FPGA_AUDIO_CHANNELS];
    uint16_t captions[FPGA_CAPTION_WORDS];
    unsigned captionCount;
    int dolbyValid;
    dolbyConfig config;
    dolbyProgramMetadata programs[FPGA_DOLBY_PROGRAMS];
    dolbyProgramMetadata previous[FPGA_DOLBY_PROGRAMS];
    uint16_t version[FPGA_VERSION_WORDS];
    uint16_t statusBlock[4];
};

extern fpgaData_t fpgaData;

// Enable flags of the optional probes: written by the decoders on the
// probing thread (and by the start-up before it runs), read by the probing
// loop on the same thread.
struct fpgaProbeFlags_t {
    int aspectRatio;
    int timeCode;
    int teletext;
    int captions;
    int audio;
    int dolby;
};
extern fpgaProbeFlags_t fpgaProbeFlags;

extern std::atomic<uint8_t> fpgaTestPattern;
extern std::atomic<uint32_t> fpgaAlarmLatch;
// Monotonic milliseconds of the last decoded video status (0: none yet).
extern std::atomic<uint64_t> fpgaVideoStatusMs;

// Register access on device 1: 1 on success, 0 on failure.
int fpgaReadWords(uint32_t address, uint32_t count, uint16_t* out);
int fpgaWriteWords(uint32_t address, uint32_t count, const uint16_t* words);

// Clears the decoders' own state (countdown, previous GS2986 lock).
void fpgaProbesReset();

// The downmix words from parameter bytes 44-62 (p[0] = byte 44) and, when
// `metadata` is not null, program 1's valid Dolby metadata: the 13 words of
// 0x2810-0x281C and the dynamic range CONFIG_MODE word. Pure.
void fpgaDownmixWords(const uint8_t p[19], const dolbyProgramMetadata* metadata, uint16_t words[13],
                      uint16_t* configMode);
// The format classes of a FORMAT code (all 0 for codes of 32 and above). Pure.
void fpgaFormatClasses(uint8_t format, uint8_t* isHd, uint8_t* flagB, uint8_t* is625);
// The aspect-ratio index (0-31, 0 none) of an AFD (kind 0), VLI (1) or WSS
// (2) value. Pure.
uint8_t fpgaAspectRatioIndex(unsigned kind, uint8_t value, uint8_t isHd, uint8_t is625);
