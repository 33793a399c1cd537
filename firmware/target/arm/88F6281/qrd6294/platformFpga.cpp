/*
 * Connects the card's settings and the FPGA's registers to shared state that other threads can
 * read. Start-up clears that state and then binds a decoder to each FPGA probe; from then on the
 * decoders fill fpgaData under its mutex and the getters here copy from it. The apply functions go
 * the other way: they build register words from the card parameter block and write them. The test
 * pattern mode, the alarm latch and the time of the last video status are atomics outside the
 * mutex. A new test pattern mode must be stored before it is applied, because the apply functions
 * read the stored one.
 */
#include "platformFpga.h"

#include "deviceManager/deviceManager.h"
#include "fpgaInternal.h"
#include "parameters/presets.h"
#include "platformRegisterAccess.h"
#include "common/status.h"

#include "qrdTime.h"

#include <cstdio>
#include <cstring>

// Both pattern words have enable bit 4 set and differ only in bit 0, the lowest bit of TEST_MODE.
#define FPGA_TEST_PATTERN_WORD_BARS 0x0038u
#define FPGA_TEST_PATTERN_WORD_LIP_SYNC 0x0039u
#define FPGA_DESERIALIZER_RECLOCKED 0x0154u
#define FPGA_DESERIALIZER_PLAIN 0x0150u
// Bit n of these two masks stands for FORMAT code n. Code 6 is set in the HD mask only, code 1 in
// both, and code 16 in neither.
#define FPGA_HD_FORMATS 0x11ED1FEu
#define FPGA_FLAG_B_FORMATS 0x106103Eu
#define FPGA_FORMAT_625 16u
#define FPGA_FORMAT_CLASSES 32u

fpgaData_t fpgaData;
fpgaProbeFlags_t fpgaProbeFlags;
std::atomic<uint8_t> fpgaTestPattern{0};
std::atomic<uint32_t> fpgaAlarmLatch{0};
// 0 means that no video status has been decoded yet, see fpgaVideoStatusAgeMs.
std::atomic<uint64_t> fpgaVideoStatusMs{0};

namespace {

void* fpgaMemory = nullptr;
const char* fpgaLog = nullptr;

// A copy of a field of the decoded state, taken under its mutex.
template <typename T>
T locked(const T& field)
{
    // The return value is copied before the guard is released, so the caller never holds a
    // reference into the shared state. The mutex is not recursive: do not call this while holding
    // it. Two calls may see two different probe results.
    std::lock_guard<std::mutex> guard(fpgaData.lock);
    return field;
}

// The audio channels of each test pattern (left, right); mode 0: the
// operator's selection.
const uint8_t TEST_PATTERN_CHANNELS[3][2] = {{0, 0}, {30, 31}, {28, 29}};

// Parameter bytes, or false when the block is unavailable.
bool parameters(unsigned offset, uint8_t* out, size_t length)
{
    // parameterBlockGetRange reports success as 0; this turns it into true, so callers can skip
    // their write when the bytes are missing.
    return parameterBlockGetRange(offset, out, length) == 0;
}

} // namespace

int fpgaReadWords(uint32_t address, uint32_t count, uint16_t* out)
{
    // The count is in 16-bit words, and `out` must have room for that many. The callers take 0 as
    // failure, the reverse of the status codes that this service's own functions return.
    return platformRegisterRead(DEVICE_INDEX_FPGA, address, count, reinterpret_cast<uint8_t*>(out));
}

int fpgaWriteWords(uint32_t address, uint32_t count, const uint16_t* words)
{
    return platformRegisterWrite(DEVICE_INDEX_FPGA, address, count, reinterpret_cast<const uint8_t*>(words));
}

// ---- Start-up ----

int platformFpgaInit(void* mem, const char* log)
{
    FIRMWARE_ASSERT(mem, "target/arm/88F6281/qrd6294/platformFpga");
    FIRMWARE_ASSERT(log, "target/arm/88F6281/qrd6294/platformFpga");
    fpgaMemory = mem;
    fpgaLog = log;
    {
        std::lock_guard<std::mutex> guard(fpgaData.lock);
        memset(fpgaData.videoStatus, 0, sizeof fpgaData.videoStatus);
        fpgaData.formatIsHd = fpgaData.formatFlagB = fpgaData.formatIs625 = 0;
        fpgaData.arPresence = 0;
        memset(fpgaData.arValue, 0, sizeof fpgaData.arValue);
        memset(fpgaData.arIndex, 0, sizeof fpgaData.arIndex);
        memset(fpgaData.timeCode, 0, sizeof fpgaData.timeCode);
        fpgaData.teletextStatus = 0;
        fpgaData.metadataStatus = 0;
        memset(fpgaData.audioTypes, 0, sizeof fpgaData.audioTypes);
        memset(fpgaData.captions, 0, sizeof fpgaData.captions);
        fpgaData.captionCount = 0;
        fpgaData.dolbyValid = 0;
        fpgaData.config = dolbyConfig{0, 0};
        memset(fpgaData.programs, 0, sizeof fpgaData.programs);
        memset(fpgaData.previous, 0, sizeof fpgaData.previous);
        memset(fpgaData.version, 0, sizeof fpgaData.version);
        memset(fpgaData.statusBlock, 0, sizeof fpgaData.statusBlock);
        // A first probe that finds the GS2986 locked is no new lock: it
        // must not reset the GS2960 that the start-up has just set up.
        fpgaData.videoStatus[FPGA_STATUS_SELECTOR] = 1;
    }
    // One read of the status block; the decoders take it from the first probe.
    uint16_t scratch[FPGA_STATUS_WORDS];
    fpgaReadWords(FPGA_CTRL_MISC, FPGA_STATUS_WORDS, scratch);
    memset(scratch, 0, sizeof scratch);
    fpgaTestPattern = FPGA_TEST_PATTERN_OFF;
    fpgaAlarmLatch = 0;
    fpgaVideoStatusMs = 0;
    // The enable flags start at 0 and are cleared before the table below hands out their
    // addresses.
    fpgaProbeFlags = fpgaProbeFlags_t{0, 0, 0, 0, 0, 0};
    fpgaProbesReset();

    // The decoders and enable flags of the FPGA's probes.
    const struct {
        int probe;
        probeDecoder_t decoder;
        int* enable;
    } bindings[] = {
        {PROBE_FPGA_IN_VID_STATUS, fpgaVideoStatusProbe, nullptr},
        {PROBE_FPGA_IN_AUD_STATUS, fpgaAudioTypeProbe, &fpgaProbeFlags.audio},
        {PROBE_FPGA_AR_STATUS, fpgaAspectRatioProbe, &fpgaProbeFlags.aspectRatio},
        {PROBE_FPGA_TC_STATUS, fpgaTimeCodeProbe, &fpgaProbeFlags.timeCode},
        {PROBE_FPGA_CC_STATUS, fpgaTeletextStatusProbe, &fpgaProbeFlags.teletext},
        {PROBE_FPGA_CC_DATA_CNT, fpgaCaptionCountProbe, &fpgaProbeFlags.captions},
        {PROBE_FPGA_MD_STATUS, fpgaMetadataStatusProbe, nullptr},
        {PROBE_FPGA_DOLBY_MD, fpgaDolbyMetadataProbe, &fpgaProbeFlags.dolby},
    };
    // The table is local, but what it copies into probeTable points to functions and to the global
    // fpgaProbeFlags, so it stays valid after the return. The video and metadata status probes get
    // a null enable pointer.
    for (const auto& binding : bindings) {
        probeTable[binding.probe].decoder = binding.decoder;
        probeTable[binding.probe].enable = binding.enable;
    }
    return 0;
}

int fpgaReadVersion()
{
    uint16_t version[FPGA_VERSION_WORDS];
    // The registers are read into a local buffer without the mutex, so getters do not wait for the
    // transfer. On failure the stored words stay as they were, which is zeros after start-up.
    if (!fpgaReadWords(FPGA_VERSION_FPGA_VERSION, FPGA_VERSION_WORDS, version)) {
        printf("FPGA: version registers 0x0000-0x0002 unreadable; the FPGA version reads as 0\n");
        return 1;
    }
    std::lock_guard<std::mutex> guard(fpgaData.lock);
    memcpy(fpgaData.version, version, sizeof version);
    return 0;
}

int getFpgaVersion(int noVersion, uint8_t out[2])
{
    uint16_t version = 0;
    if (noVersion == 0) {
        std::lock_guard<std::mutex> guard(fpgaData.lock);
        version = fpgaData.version[0];
    }
    // Split by shifts, so the byte order does not depend on the processor: major 1, minor 2,
    // revision 3 is 0x0443 and gives 0x04, 0x43.
    out[0] = static_cast<uint8_t>(version >> 8);
    out[1] = static_cast<uint8_t>(version);
    return 1;
}

void fpgaGetVersionWords(uint16_t out[FPGA_VERSION_WORDS])
{
    std::lock_guard<std::mutex> guard(fpgaData.lock);
    memcpy(out, fpgaData.version, sizeof fpgaData.version);
}

int fpgaReadStatusBlock()
{
    uint16_t words[4];
    if (!fpgaReadWords(FPGA_STATUS_BLOCK, 4, words))
        return 2;
    std::lock_guard<std::mutex> guard(fpgaData.lock);
    memcpy(fpgaData.statusBlock, words, sizeof words);
    return 0;
}

// ---- Settings ----

int fpgaApplyParameters()
{
    // This step already writes the audio selection through fpgaApplyAudioSelect; the later call
    // writes it again from the mode and parameters current at that time.
    fpgaApplyTestPattern();
    fpgaApplyTeletextPages();
    fpgaApplyDownmix();
    fpgaApplyMetadataSource();
    fpgaApplyAudioSelect();
    fpgaApplyNonPcmBypass();
    uint8_t control = 0;
    if (parameters(3, &control, 1)) {
        uint16_t word = control;
        fpgaWriteWords(FPGA_CTRL_CONTROL, 1, &word);
    }
    // The 0 says only that the sequence has run, not that each register was written.
    return 0;
}

void fpgaApplyTestPattern()
{
    uint8_t mode = fpgaTestPattern.load();
    uint16_t word = mode == FPGA_TEST_PATTERN_BARS       ? FPGA_TEST_PATTERN_WORD_BARS
                    : mode == FPGA_TEST_PATTERN_LIP_SYNC ? FPGA_TEST_PATTERN_WORD_LIP_SYNC
                                                         : 0;
    fpgaWriteWords(FPGA_VID_TPG_GENERAL_REG_ADDR, 1, &word);
    fpgaApplyAudioSelect();
}

void fpgaApplyAudioSelect()
{
    uint8_t mode = fpgaTestPattern.load();
    uint16_t channels[2];
    // Only modes 1 and 2 index the channel table; mode 0 takes the operator's selection, so row 0
    // is just a filler that keeps the index equal to the mode.
    if (mode == FPGA_TEST_PATTERN_BARS || mode == FPGA_TEST_PATTERN_LIP_SYNC) {
        channels[0] = TEST_PATTERN_CHANNELS[mode][0];
        channels[1] = TEST_PATTERN_CHANNELS[mode][1];
    } else {
        uint8_t selection[2];
        // Without the parameters the channels already set in the FPGA stay selected.
        if (!parameters(83, selection, 2))
            return;
        // The mask keeps the channel within 0-31: a byte of 0x25 selects channel 5.
        channels[0] = selection[0] & 0x1F;
        channels[1] = selection[1] & 0x1F;
    }
    // Left and right are adjacent registers and go out in one write.
    fpgaWriteWords(FPGA_AUD_SEL_SEL_LEFT, 2, channels);
}

void fpgaApplyNonPcmBypass()
{
    uint8_t audio = 0;
    if (!parameters(86, &audio, 1))
        return;
    // The sense is inverted: a parameter byte of 0x04 writes 0, and 0x03 writes 1.
    uint16_t word = (audio & 0x04) ? 0 : 1;
    fpgaWriteWords(FPGA_AUD_SEL_BYPASS_NONPCM, 1, &word);
}

void fpgaApplyMetadataSource()
{
    uint8_t p[3]; // bytes 63-65
    if (!parameters(63, p, 3))
        return;
    // Byte 65 comes first because SRC_SEL is the lower register. Bytes 0x23, 0x02, 0x01 give the
    // words 0x0001 and 0x0203: the top three bits of byte 63 are dropped and byte 64 becomes the
    // high byte.
    uint16_t words[2] = {static_cast<uint16_t>(p[2] & 1), static_cast<uint16_t>((p[0] & 0x1F) | p[1] << 8)};
    fpgaWriteWords(FPGA_METADATA_SRC_SEL, 2, words);
}

void fpgaApplyTeletextPages()
{
    uint8_t p[4]; // bytes 100-103
    if (!parameters(100, p, 4))
        return;
    // Each page is stored high byte first: bytes 0x01, 0x23 give 0x0123.
    uint16_t words[2] = {static_cast<uint16_t>(p[0] << 8 | p[1]), static_cast<uint16_t>(p[2] << 8 | p[3])};
    fpgaWriteWords(FPGA_CLOSCAP_TELETEXTE_TTX_PAGE_1, 2, words);
}

void fpgaSetDeserializer(uint8_t reclocker)
{
    // Only bit 0 counts, so a value of 2 selects the plain word.
    uint16_t word = (reclocker & 1) ? FPGA_DESERIALIZER_RECLOCKED : FPGA_DESERIALIZER_PLAIN;
    fpgaWriteWords(FPGA_CTRL_DESERIALIZER, 1, &word);
}

uint8_t fpgaTestPatternMode()
{
    return fpgaTestPattern.load();
}

void fpgaSetTestPatternMode(uint8_t mode)
{
    // A refused mode leaves the current one in force, so the stored mode stays within 0-2.
    if (mode > FPGA_TEST_PATTERN_LIP_SYNC) {
        printf("FPGA: test pattern mode %u refused (0 off, 1 colour bars, 2 lip sync)\n", mode);
        return;
    }
    fpgaTestPattern.store(mode);
}

// ---- State as last decoded ----

uint64_t fpgaVideoStatusAgeMs()
{
    // Loaded once, so the test and the subtraction use the same time even if a decoder stores a
    // new one in between. A result of 0 can also mean a status decoded within the same
    // millisecond.
    uint64_t last = fpgaVideoStatusMs.load();
    return last == 0 ? 0 : qrdMonotonicMs() - last;
}

void fpgaGetVideoStatus(uint16_t out[FPGA_STATUS_WORDS])
{
    // Copies the whole block under one lock. Use this rather than several single getters when
    // format, lock and groups must come from the same probe.
    std::lock_guard<std::mutex> guard(fpgaData.lock);
    memcpy(out, fpgaData.videoStatus, sizeof fpgaData.videoStatus);
}

uint8_t fpgaVideoFormat()
{
    return locked(fpgaData.videoStatus[FPGA_STATUS_VIDEO]) & FPGA_VIDEO_FORMAT_MASK;
}

int fpgaVideoLocked()
{
    return (locked(fpgaData.videoStatus[FPGA_STATUS_VIDEO]) & FPGA_VIDEO_LOCKED) ? 1 : 0;
}

uint8_t fpgaAudioGroups()
{
    // A status word with 0x0C00 set gives 3, which is groups 1 and 2.
    return (locked(fpgaData.videoStatus[FPGA_STATUS_VIDEO]) & FPGA_VIDEO_GROUPS_MASK) >> FPGA_VIDEO_GROUPS_SHIFT;
}

uint8_t fpgaFormatIsHd()
{
    return locked(fpgaData.formatIsHd);
}

uint8_t fpgaFormatFlagB()
{
    return locked(fpgaData.formatFlagB);
}

uint8_t fpgaFormatIs625()
{
    return locked(fpgaData.formatIs625);
}

void fpgaGetAspectRatio(uint8_t indices[3], uint8_t* presence)
{
    std::lock_guard<std::mutex> guard(fpgaData.lock);
    memcpy(indices, fpgaData.arIndex, 3);
    *presence = fpgaData.arPresence;
}

uint8_t fpgaTimeCodePresence()
{
    // Word 1 of the time code block is register 0x0011, TC_PRES.
    return locked(fpgaData.timeCode[1]) & 0x03;
}

uint16_t fpgaTeletextStatus()
{
    return locked(fpgaData.teletextStatus);
}

uint16_t fpgaMetadataStatus()
{
    return locked(fpgaData.metadataStatus);
}

int fpgaDolbyMetadataValid()
{
    return locked(fpgaData.dolbyValid);
}

void fpgaGetProgramConfig(uint8_t out[2])
{
    std::lock_guard<std::mutex> guard(fpgaData.lock);
    out[0] = fpgaData.config.programConfig;
    out[1] = fpgaData.config.frameRateCode;
}

void fpgaGetProgram(unsigned n, uint8_t out[FPGA_DOLBY_PROGRAM_SIZE])
{
    // An index past the last program still fills the output, with zeros, so the caller never reads
    // stale bytes.
    if (n >= FPGA_DOLBY_PROGRAMS) {
        memset(out, 0, FPGA_DOLBY_PROGRAM_SIZE);
        return;
    }
    std::lock_guard<std::mutex> guard(fpgaData.lock);
    memcpy(out, &fpgaData.programs[n], FPGA_DOLBY_PROGRAM_SIZE);
}

uint16_t fpgaAudioDataType(unsigned channel)
{
    // The range test comes first, so the array is not indexed with a channel beyond 31.
    return channel < FPGA_AUDIO_CHANNELS ? locked(fpgaData.audioTypes[channel]) : 0;
}

uint8_t fpgaAudioTypeByte(unsigned channel)
{
    uint16_t word = fpgaAudioDataType(channel);
    // Word 0x0105 gives 0x0D: the low bits 5, plus data type 1 moved up to bit 3.
    return static_cast<uint8_t>((word & 0x07) | ((word >> 8) & 0x1F) << 3);
}

unsigned fpgaGetCaptions(uint16_t out[FPGA_CAPTION_WORDS])
{
    std::lock_guard<std::mutex> guard(fpgaData.lock);
    // Copies all 64 words whatever the count, so `out` must have room for them; the count is taken
    // under the same lock and belongs to these words.
    memcpy(out, fpgaData.captions, sizeof fpgaData.captions);
    return fpgaData.captionCount;
}

// Format classes of a FORMAT code, as the decoders store them.
void fpgaFormatClasses(uint8_t format, uint8_t* isHd, uint8_t* flagB, uint8_t* is625)
{
    // FORMAT has six bits, so codes 32-63 can arrive; shifting a 32-bit mask that far is
    // undefined, and this test keeps the shift from being evaluated. Code 16 yields only the
    // 625-line class.
    bool known = format < FPGA_FORMAT_CLASSES;
    *isHd = known && ((FPGA_HD_FORMATS >> format) & 1u);
    *flagB = known && ((FPGA_FLAG_B_FORMATS >> format) & 1u);
    *is625 = format == FPGA_FORMAT_625;
}

uint32_t alarmLatchTake()
{
    // A separate load and store would wipe out a cause latched between the two.
    return fpgaAlarmLatch.exchange(0);
}

uint32_t alarmLatchPeek()
{
    return fpgaAlarmLatch.load();
}
