#pragma once
// The FPGA platform service: writes the FPGA's video and audio settings from
// the card parameter block, decodes the FPGA's status probes into card state,
// published frame parameters, latched alarm causes and codec jobs, and sets
// up the audio downmix from the card's settings or from received Dolby
// metadata. The single home of the test pattern mode: the card command
// handler, the panel menu, the codec jobs and the alarms all read it here.
//
// All FPGA access is register access on device 1 ("FPGA_PRB_CH_1") through
// platformRegisterRead / platformRegisterWrite; registers are 16-bit words.
//
// Threads:
// - platformFpgaInit, fpgaReadVersion: main thread, during the platform
//   start-up (before any service thread runs).
// - The probe decoders: the probing thread only. They write the state below
//   under the FPGA data mutex and call the GS2960 service, the LED's GPIO 43,
//   the codec job producers and publishParameter (which only queue).
// - The fpgaApply* functions: any thread (frame link receive thread, menu,
//   platformApplyAll's callers); each blocks for a few register writes
//   (a few SPI transfers behind the probes in the FPGA's request queue).
// - The getters: any thread; they copy under the FPGA data mutex and never
//   block for longer than the decoder's copy.
// - alarmLatchTake: the alarms thread; the latch is one atomic word.

#include "probing/probing.h"

#include <cstddef>
#include <cstdint>

// ---- Registers (16-bit words; the control block FPGA_CTRL_MISC at 0x3010) ----
#define FPGA_VERSION_FPGA_VERSION 0x0000u        // REV bits 0-4, MIN 5-9, MAJ 10-14; then BUILD, INTERFACE
#define FPGA_VERSION_WORDS 3u
#define FPGA_ASPECT_RATIO_AR_ANC 0x0004u         // AR_ANC, AR_VLI, AR_WSS: value bits 0-7, presence bit 8
#define FPGA_TIME_CODE 0x0010u                   // 10 words; TC_PRES at 0x0011
#define FPGA_CLOSCAP_TELETEXTE_TTX_PAGE_1 0x0021u // TTX_PAGE_1, TTX_PAGE_2
#define FPGA_CLOSCAP_TELETEXTE_TTX_STATUS 0x0025u
#define FPGA_SBTT_DATA_COUNT 0x0026u
#define FPGA_SBTT_DATA 0x0027u
#define FPGA_METADATA_MTDT_DB_MTDT 0x0400u       // 512 words, one metadata byte each (low byte)
#define FPGA_METADATA_STATUS 0x0600u             // bit 2 VID_MD_VALID, bit 3 DEC_MD_VALID
#define FPGA_METADATA_SRC_SEL 0x0601u            // SRC_SEL (bit 0 MTDT_DEC_SEL), then SDI_POS
#define FPGA_VID_TPG_GENERAL_REG_ADDR 0x1840u    // TEST_MODE 0-2, TEST_ENA bit 4
#define FPGA_AUD_DOWNMIX 0x2810u                 // 13 words: MODE, 6 selections, OUT_SEL, MIX_LVL 0-3, gain
#define FPGA_AUD_DYN_CONFIG_MODE_26 0x291Au      // and channel 27 at 0x291B
#define FPGA_AUD_PROBE_AUD_DATA_TYPE 0x2C00u     // one word per audio channel 0-31
#define FPGA_AUD_SEL_SEL_LEFT 0x3000u            // SEL_LEFT, SEL_RIGHT (channel, bits 0-4)
#define FPGA_AUD_SEL_BYPASS_NONPCM 0x3002u
#define FPGA_CTRL_MISC 0x3010u                   // VIDEOSTATUS, RECEIVER, DESERIALIZER, POT_SEL, SELECTOR ...
#define FPGA_CTRL_DESERIALIZER 0x3012u
#define FPGA_CTRL_POT_SEL 0x3013u                // FIBER_SEL bit 0: the optical input feeds the chain
#define FPGA_CTRL_CONTROL 0x3017u                // written from parameter byte 3
#define FPGA_CTRL_GS2960_RATE 0x3018u            // 1 for the integer rate, 0 for 1/1.001 (from the GS2960)
#define FPGA_STATUS_BLOCK 0x3020u                // 4 words the card only passes on
#define FPGA_REPEAT_ACCESS 0x40000000u           // register id bit 30: keep the address

// Words of the video status block FPGA_CTRL_MISC (0x3010-0x301A) as probed.
#define FPGA_STATUS_WORDS 11u
#define FPGA_STATUS_VIDEO 0u        // FORMAT 0-5, MODE 6-7, PROG 8, LOCKED 9, AUD_GRP_PRES 10-13
#define FPGA_STATUS_RECEIVER 1u     // bit 2: the electrical input has no carrier
#define FPGA_STATUS_POT_SEL 3u      // FIBER_SEL bit 0
#define FPGA_STATUS_SELECTOR 4u     // GS2986_LOCKED bit 0
#define FPGA_VIDEO_FORMAT_MASK 0x003Fu
#define FPGA_VIDEO_MODE_MASK 0x00C0u
#define FPGA_VIDEO_PROG 0x0100u
#define FPGA_VIDEO_LOCKED 0x0200u
#define FPGA_VIDEO_GROUPS_SHIFT 10u
#define FPGA_VIDEO_GROUPS_MASK 0x3C00u
#define FPGA_RECEIVER_NO_CARRIER 0x0004u

#define FPGA_TIME_CODE_WORDS 10u
#define FPGA_AUDIO_CHANNELS 32u
#define FPGA_CAPTION_WORDS 64u
#define FPGA_DOLBY_PROGRAM_SIZE 41u
#define FPGA_DOLBY_PROGRAMS 8u

// Test pattern modes (frame parameter 4353): 0 off, 1 colour bars, 2 lip sync.
#define FPGA_TEST_PATTERN_OFF 0u
#define FPGA_TEST_PATTERN_BARS 1u
#define FPGA_TEST_PATTERN_LIP_SYNC 2u

// Latched alarm causes (alarmLatch). A decoder sets a bit while its cause
// holds; the alarms service takes (reads and clears) them once a second.
#define FPGA_LATCH_NO_CARRIER 0x0002u   // FIBER_SEL 0 and the receiver's no-carrier bit
#define FPGA_LATCH_NOT_LOCKED 0x0004u
#define FPGA_LATCH_NO_AFD 0x0008u
#define FPGA_LATCH_NO_VLI 0x0010u
#define FPGA_LATCH_NO_WSS 0x0020u
#define FPGA_LATCH_NO_METADATA 0x0040u
#define FPGA_LATCH_TELETEXT_A 0x0080u   // teletext status bit 11 clear
#define FPGA_LATCH_TELETEXT_B 0x0100u   // teletext status bit 9 clear
#define FPGA_LATCH_NO_TIME_CODE 0x0200u
#define FPGA_LATCH_NO_GROUP_1 0x0400u   // groups 2-4: the next three bits
#define FPGA_LATCH_GROUP_SHIFT 10u

// ---- Start-up ----

// Keeps the shared memory and log handle (an assertion stops the program
// when either is missing), clears the service's state, binds the probe
// decoders and enable flags into probeTable, reads the video status once.
// 0.
int platformFpgaInit(void* sharedMemory, const char* log);
// Reads the three version words. 0, or 1 when the read failed (kept as was).
int fpgaReadVersion();
// The version word high byte first, or 0, 0 when noVersion is not 0. 1.
int getFpgaVersion(int noVersion, uint8_t out[2]);
// The three version words (version, build, interface) as last read.
void fpgaGetVersionWords(uint16_t out[FPGA_VERSION_WORDS]);
// Reads the 4 words at 0x3020 into the state: 0, or 2 when the read failed.
int fpgaReadStatusBlock();

// ---- Settings from the parameter block ----

// In this order: test pattern, teletext pages, downmix, metadata source,
// audio selection, non-PCM bypass, then parameter byte 3 to 0x3017. 0.
int fpgaApplyParameters();
// 0x1840 <- 0x0000, 0x0038 or 0x0039 for the mode, then the audio selection
// (fpgaApplyAudioSelect).
void fpgaApplyTestPattern();
// The audio channels to 0x3000/0x3001: with a test pattern on, its own
// channels (30/31 colour bars, 28/29 lip sync); otherwise parameter bytes 83
// and 84 (bits 0-4). A test pattern's channels are never overwritten by the
// operator's selection while the pattern is on.
void fpgaApplyAudioSelect();
// 0x3002 <- 1 when bit 2 of parameter byte 86 is 0, else 0.
void fpgaApplyNonPcmBypass();
// 0x0601 <- byte 65 bit 0, then (byte 63 AND 0x1F) OR (byte 64 << 8).
void fpgaApplyMetadataSource();
// 0x0021 <- (byte 100 << 8) OR byte 101, then (byte 102 << 8) OR byte 103.
void fpgaApplyTeletextPages();
// The downmix from parameter bytes 44-62 and, when valid, program 1's Dolby
// metadata: 13 words to 0x2810, the dynamic range mode to 0x291A/0x291B.
void fpgaApplyDownmix();
// 0x3012 <- 0x0154 when bit 0 of reclocker is set, else 0x0150.
void fpgaSetDeserializer(uint8_t reclocker);

// The test pattern mode (0-2). Setting it changes nothing in the FPGA:
// the caller applies it (fpgaApplyTestPattern) and queues the codec jobs.
uint8_t fpgaTestPatternMode();
void fpgaSetTestPatternMode(uint8_t mode);

// ---- Probe decoders (probing thread; probe->buffer holds the words read) ----
void fpgaVideoStatusProbe(probe_t* probe);    // "FPGA_in_vid_status", 11 words at 0x3010
void fpgaAspectRatioProbe(probe_t* probe);    // "FPGA_ar_status", 3 words at 0x0004
void fpgaTimeCodeProbe(probe_t* probe);       // "FPGA_tc_status", 10 words at 0x0010
void fpgaTeletextStatusProbe(probe_t* probe); // "FPGA_cc_status", 1 word at 0x0025
void fpgaCaptionCountProbe(probe_t* probe);   // "FPGA_cc_data_cnt", 1 word at 0x0026 (repeat)
void fpgaMetadataStatusProbe(probe_t* probe); // "FPGA_md_status", 1 word at 0x0600
void fpgaDolbyMetadataProbe(probe_t* probe);  // "FPGA_dolby_md", 512 words at 0x0400
void fpgaAudioTypeProbe(probe_t* probe);      // "FPGA_in_aud_status", 32 words at 0x2C00

// ---- State as last decoded (any thread) ----

// Milliseconds since the video status was last decoded; 0 before the first.
uint64_t fpgaVideoStatusAgeMs();
// The 11 words of the video status block, host order.
void fpgaGetVideoStatus(uint16_t out[FPGA_STATUS_WORDS]);
uint8_t fpgaVideoFormat();      // FORMAT, bits 0-5 of VIDEOSTATUS
int fpgaVideoLocked();          // LOCKED
uint8_t fpgaAudioGroups();      // AUD_GRP_PRES, bit 0 group 1 .. bit 3 group 4 (0 when not locked)
// Format classes of FORMAT (0 for codes of 32 and above): HD (mask
// 0x11ED1FE), the second flag (mask 0x106103E) and 625 lines (16).
uint8_t fpgaFormatIsHd();
uint8_t fpgaFormatFlagB();
uint8_t fpgaFormatIs625();
// The aspect-ratio indices (AFD, VLI, WSS; 0-31, 0 none) and presence bits
// (bit 0 AFD, bit 1 VLI, bit 2 WSS).
void fpgaGetAspectRatio(uint8_t indices[3], uint8_t* presence);
uint8_t fpgaTimeCodePresence(); // TC_PRES bits 0-1: bit 0 VITC, bit 1 LTC
uint16_t fpgaTeletextStatus();  // TTX_STATUS as last probed
uint16_t fpgaMetadataStatus();  // FPGA_METADATA_STATUS as stored at the last change of bits 2-3
int fpgaDolbyMetadataValid();   // the selected metadata source reports valid metadata
// The program configuration (code, frame rate code) and program n (0-7) of
// the last valid metadata frame (zeros until one was seen).
void fpgaGetProgramConfig(uint8_t out[2]);
void fpgaGetProgram(unsigned n, uint8_t out[FPGA_DOLBY_PROGRAM_SIZE]);
// The data-type word of audio channel 0-31 (0 beyond).
uint16_t fpgaAudioDataType(unsigned channel);
// The byte frame parameter 4228 carries for channel 0-15: bit 0 CHST, 1 FM,
// 2 SFM, 3-7 DATA_TYPE (low bits 0-2 and bits 8-12 of the word).
uint8_t fpgaAudioTypeByte(unsigned channel);
// The caption words last read and their count (at most 64).
unsigned fpgaGetCaptions(uint16_t out[FPGA_CAPTION_WORDS]);

// ---- Alarm latch ----

// Reads and clears every latched cause in one atomic step: a cause a decoder
// latches after this call is kept for the next one.
uint32_t alarmLatchTake();
// The latched causes, without clearing them.
uint32_t alarmLatchPeek();
