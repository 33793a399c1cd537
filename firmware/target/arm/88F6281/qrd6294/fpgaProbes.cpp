// The FPGA's probe decoders: each turns one probe reading (probing thread)
// into the stored state, latched alarm causes, published frame parameters
// and codec jobs.
#include "codecControl/codecJobs.h"
#include "fpgaInternal.h"
#include "frameLink/frameParameters.h"
#include "parameters/presets.h"
#include "platform.h"
#include "platformGs2960.h"
#include "platformLed.h"
#include "qrdTime.h"

#include <cstring>

// The probe that sees the change counts as the first, so the jobs are queued on the 30th, 29
// probes later.
#define FPGA_VIDEO_SETTLE_PROBES 30u // video probes between a format or lock change and the codec jobs
#define FPGA_AR_PRESENT 0x0100u
#define FPGA_AR_KINDS 3u
#define FPGA_TELETEXT_BIT_11 0x0800u
#define FPGA_TELETEXT_BIT_9 0x0200u
#define FPGA_TELETEXT_REPORTED 0x0A33u // byte 1 bits 1 and 3, byte 0 bits 0-1 and 4-5
#define FPGA_METADATA_VID_VALID 0x0004u
#define FPGA_METADATA_DEC_VALID 0x0008u
#define FPGA_METADATA_VALID_BITS 0x000Cu
#define FPGA_REPORTED_AUDIO_CHANNELS 16u

namespace {

// Probing thread only.
unsigned videoChangeCountdown = 0;

// Position = index. A value missing from it (and index 0) means none.
const uint8_t AFD_TABLE[32] = {0,  0,  16, 24, 32, 0, 0, 0, 64, 72, 80, 88, 0, 104, 112, 120,
                               0,  0,  20, 28, 36, 0, 0, 0, 68, 76, 84, 92, 0, 108, 116, 124};
// WSS aspect code (bits 0-3) -> AFD byte.
const uint8_t WSS_TABLE[16] = {0, 88, 24, 0, 16, 0, 0, 68, 64, 0, 0, 80, 0, 32, 104, 0};

// Only adds bits, so a cause stays latched here even when a later probe finds it gone.
void latch(uint32_t bits)
{
    if (bits != 0)
        fpgaAlarmLatch.fetch_or(bits);
}

// Takes fpgaData.lock, which is not recursive: call it before taking that lock, never inside. The
// answer is the lock state of the last stored video status.
bool isLocked()
{
    std::lock_guard<std::mutex> guard(fpgaData.lock);
    return (fpgaData.videoStatus[FPGA_STATUS_VIDEO] & FPGA_VIDEO_LOCKED) != 0;
}

uint8_t afdPosition(uint8_t afd)
{
    // The first match wins, so a zero byte gives position 0, which means none. Example: 68 is
    // found at 24.
    for (uint8_t position = 0; position < sizeof AFD_TABLE; position++)
        if (AFD_TABLE[position] == afd)
            return position;
    return sizeof AFD_TABLE; // not found
}

} // namespace

void fpgaProbesReset()
{
    videoChangeCountdown = 0;
}

// Each kind is first reduced to an AFD byte, then all share one table lookup. A value with no
// entry gives 0.
uint8_t fpgaAspectRatioIndex(unsigned kind, uint8_t value, uint8_t isHd, uint8_t is625)
{
    uint8_t afd;
    switch (kind) {
    case 0: // AFD from the ancillary data
        // Values 4-7 become 0x44-0x47, which mask to 68 and so give index 24.
        if ((value & 0xFC) == 4)
            value = static_cast<uint8_t>(value | 0x44);
        if (value == 0)
            return 0;
        afd = value & 0xFC;
        break;
    case 1: // VLI
        // Values 0-3 become 64 (index 8) and 4-7 become 68 (index 24). Zero is a real value here,
        // unlike for AFD, so the caller must check presence first.
        if (value < 4)
            afd = static_cast<uint8_t>((value & 0xBC) | 0x40);
        else if ((value & 0xFC) == 4)
            afd = static_cast<uint8_t>((value & 0xB8) | 0x44);
        else
            afd = value & 0xFC;
        break;
    default: // WSS, on 625-line inputs only
        if (!is625)
            return 0;
        // Example: code 8 gives 64 and index 8, code 7 gives 68 and index 24.
        afd = WSS_TABLE[value & 0x0F];
        if (afd == 0)
            return 0;
        break;
    }
    uint8_t position = afdPosition(afd);
    // The lower half of the table has bit 2 clear and is not used for HD inputs: 64 at position 8
    // becomes 0, while 68 at position 24 is kept.
    if (position >= sizeof AFD_TABLE || (isHd && position < 16))
        return 0;
    return position;
}

// Compares the new reading with the stored one, stores it, and only then publishes and queues
// jobs, so that whoever reacts finds the new state. The other decoders depend on the lock state
// and format classes stored here.
void fpgaVideoStatusProbe(probe_t* probe)
{
    // Worked on as a copy because the audio groups may be cleared before it is stored.
    uint16_t status[FPGA_STATUS_WORDS];
    memcpy(status, probe->buffer, sizeof status);
    fpgaVideoStatusMs = qrdMonotonicMs();
    uint16_t old[FPGA_STATUS_WORDS];
    fpgaGetVideoStatus(old);

    // 1. A new GS2986 lock: the GS2960 starts again from reset.
    uint16_t gs2986Locked = status[FPGA_STATUS_SELECTOR] & 1u;
    // Only the step from unlocked to locked restarts the GS2960; losing the lock or staying locked
    // does not.
    if (gs2986Locked != (old[FPGA_STATUS_SELECTOR] & 1u) && gs2986Locked) {
        gs2960ResetPulse();
        gs2960Setup();
    }
    setVideoInputStatus(static_cast<uint8_t>(gs2986Locked));

    // 2. What changed.
    uint16_t video = status[FPGA_STATUS_VIDEO];
    uint16_t changed = video ^ old[FPGA_STATUS_VIDEO];
    bool electrical = (status[FPGA_STATUS_POT_SEL] & 1u) == 0;
    bool noCarrier = (status[FPGA_STATUS_RECEIVER] & FPGA_RECEIVER_NO_CARRIER) != 0;
    bool locked = (video & FPGA_VIDEO_LOCKED) != 0;
    // Bit 0: format or PROG; bit 1: mode or carrier; bit 2: lock; bit 3: audio groups. The tests
    // below combine them: 5 is format or lock, 6 is mode, carrier or lock.
    unsigned mask = 0;
    if (changed & (FPGA_VIDEO_FORMAT_MASK | FPGA_VIDEO_PROG))
        mask |= 1;
    // Restarts the settling count even when one is running. A change of PROG alone does not start
    // it.
    if (changed & FPGA_VIDEO_FORMAT_MASK)
        videoChangeCountdown = 1;
    // The carrier bit counts only while the electrical input is selected.
    if ((changed & FPGA_VIDEO_MODE_MASK) ||
        (electrical && ((status[FPGA_STATUS_RECEIVER] ^ old[FPGA_STATUS_RECEIVER]) & FPGA_RECEIVER_NO_CARRIER)))
        mask |= 2;
    if (changed & FPGA_VIDEO_LOCKED) {
        mask |= 4;
        videoChangeCountdown = 1;
    }
    // 3. Audio groups mean nothing without lock.
    if (!locked)
        status[FPGA_STATUS_VIDEO] = video = static_cast<uint16_t>(video & ~FPGA_VIDEO_GROUPS_MASK);
    // Compared after the clearing above: losing the lock reports vanished groups once, and later
    // unlocked probes compare zero with zero.
    if ((video ^ old[FPGA_STATUS_VIDEO]) & FPGA_VIDEO_GROUPS_MASK)
        mask |= 8;

    // 4. Latched causes, then the new status.
    uint32_t causes = 0;
    if (electrical && noCarrier)
        causes |= FPGA_LATCH_NO_CARRIER;
    if (!locked)
        causes |= FPGA_LATCH_NOT_LOCKED;
    uint32_t groups = (video & FPGA_VIDEO_GROUPS_MASK) >> FPGA_VIDEO_GROUPS_SHIFT;
    // Latches the missing groups: with groups 0011 present, the bits for 1100 are set.
    causes |= (~groups & 0x0Fu) << FPGA_LATCH_GROUP_SHIFT;
    latch(causes);
    uint8_t isHd, flagB, is625;
    fpgaFormatClasses(video & FPGA_VIDEO_FORMAT_MASK, &isHd, &flagB, &is625);
    {
        std::lock_guard<std::mutex> guard(fpgaData.lock);
        memcpy(fpgaData.videoStatus, status, sizeof status);
        // Without lock the classes of the last locked format stay.
        if ((mask & 5) && locked) {
            fpgaData.formatIsHd = isHd;
            fpgaData.formatFlagB = flagB;
            fpgaData.formatIs625 = is625;
        }
    }

    // 5. A new format or lock.
    if (mask & 5) {
        if (locked) {
            // Each of these decoders switches its own probe off when it finds no lock, so a new
            // lock must switch them on again.
            fpgaProbeFlags.aspectRatio = 1;
            fpgaProbeFlags.timeCode = 1;
            fpgaProbeFlags.teletext = 1;
            fpgaProbeFlags.captions = 1;
            fpgaProbeFlags.audio = 1;
        }
        platformPublish(FRAME_PARAMETER_VIDEO_STATUS);
    }
    // 6. The codec follows once the input has settled.
    if (videoChangeCountdown != 0) {
        // A count of 0 means idle. Each new format or lock change sets it back to 1, so an
        // unsteady input keeps postponing the jobs. Loss of lock leads to them too.
        if (videoChangeCountdown >= FPGA_VIDEO_SETTLE_PROBES) {
            codecQueueVideoFormat(0);
            codecQueueProfiles();
            videoChangeCountdown = 0;
        } else {
            videoChangeCountdown++;
        }
    }
    if (mask & 6)
        platformPublish(FRAME_PARAMETER_INPUT_STATES);
    if (mask & 8)
        platformPublish(FRAME_PARAMETER_AUDIO_STATUS);
}

void fpgaAspectRatioProbe(probe_t* probe)
{
    // Bytes as read: AR_ANC, AR_VLI, AR_WSS (value bits 0-7, presence bit 8).
    uint8_t value[FPGA_AR_KINDS];
    uint8_t presence = 0;
    for (unsigned k = 0; k < FPGA_AR_KINDS; k++) {
        value[k] = static_cast<uint8_t>(probe->buffer[k]);
        if (probe->buffer[k] & FPGA_AR_PRESENT)
            presence = static_cast<uint8_t>(presence | 1u << k);
    }
    // The last pass after losing the lock: it switches the probe off, and the zeros wipe the
    // stored presence, values and indexes below.
    if (!isLocked()) {
        fpgaProbeFlags.aspectRatio = 0;
        presence = 0;
        memset(value, 0, sizeof value);
    }
    bool changed = false;
    {
        std::lock_guard<std::mutex> guard(fpgaData.lock);
        for (unsigned k = 0; k < FPGA_AR_KINDS; k++) {
            uint8_t bit = static_cast<uint8_t>(1u << k);
            if ((fpgaData.arPresence ^ presence) & bit) {
                fpgaData.arPresence = static_cast<uint8_t>((fpgaData.arPresence & ~bit) | (presence & bit));
                changed = true;
            }
            // The index follows the value, its presence and the input's
            // format, so an absent value never keeps an old index.
            fpgaData.arValue[k] = value[k];
            // Worked out on every probe, so a changed input format alters the index even when the
            // value stays the same.
            uint8_t index = (presence & bit)
                                ? fpgaAspectRatioIndex(k, value[k], fpgaData.formatIsHd, fpgaData.formatIs625)
                                : 0;
            if (index != fpgaData.arIndex[k]) {
                fpgaData.arIndex[k] = index;
                changed = true;
            }
        }
    }
    // The product moves the three missing-kind bits up to FPGA_LATCH_NO_AFD and the places above
    // it, which needs that constant to be a single bit. With only AFD present the factor is 6.
    latch(static_cast<uint32_t>(~presence & 0x07u) * FPGA_LATCH_NO_AFD);
    if (changed)
        platformPublish(FRAME_PARAMETER_ASPECT_RATIO);
}

void fpgaTimeCodeProbe(probe_t* probe)
{
    uint16_t words[FPGA_TIME_CODE_WORDS];
    memcpy(words, probe->buffer, sizeof words);
    if (!isLocked()) {
        fpgaProbeFlags.timeCode = 0;
        // Clearing both bits makes the code count as absent, so the loss is latched and published
        // before the probe stops.
        words[1] = static_cast<uint16_t>(words[1] & ~0x03u);
    }
    if ((words[1] & 0x03u) == 0)
        latch(FPGA_LATCH_NO_TIME_CODE);
    bool changed;
    {
        std::lock_guard<std::mutex> guard(fpgaData.lock);
        // Only the two low bits of word 1 decide on publishing; the other words are stored without
        // notice, or a running time code would publish all the time.
        changed = ((fpgaData.timeCode[1] ^ words[1]) & 0x03u) != 0;
        memcpy(fpgaData.timeCode, words, sizeof words);
    }
    if (changed)
        platformPublish(FRAME_PARAMETER_TIME_CODE);
}

void fpgaTeletextStatusProbe(probe_t* probe)
{
    uint16_t status = probe->buffer[0];
    if (!isLocked()) {
        fpgaProbeFlags.teletext = 0;
        // Clears every reported bit, so the loss of lock shows as a change.
        status = static_cast<uint16_t>(status & ~(FPGA_TELETEXT_BIT_11 | FPGA_TELETEXT_BIT_9 | 0x00FFu));
    }
    uint32_t causes = 0;
    if (!(status & FPGA_TELETEXT_BIT_11))
        causes |= FPGA_LATCH_TELETEXT_A;
    if (!(status & FPGA_TELETEXT_BIT_9))
        causes |= FPGA_LATCH_TELETEXT_B;
    latch(causes);
    bool changed;
    {
        std::lock_guard<std::mutex> guard(fpgaData.lock);
        // Compared before the store below overwrites the old status.
        changed = ((fpgaData.teletextStatus ^ status) & FPGA_TELETEXT_REPORTED) != 0;
        fpgaData.teletextStatus = status;
    }
    if (changed)
        platformPublish(FRAME_PARAMETER_CAPTIONS);
}

void fpgaCaptionCountProbe(probe_t* probe)
{
    unsigned count = probe->buffer[0];
    // Bounds both the local array and the copy into fpgaData.captions.
    if (count > FPGA_CAPTION_WORDS)
        count = FPGA_CAPTION_WORDS;
    if (count != 0) {
        uint16_t words[FPGA_CAPTION_WORDS];
        // The register read stays outside the lock. If it fails, the earlier captions and their
        // count remain.
        if (fpgaReadWords(FPGA_REPEAT_ACCESS | FPGA_SBTT_DATA, count, words)) {
            std::lock_guard<std::mutex> guard(fpgaData.lock);
            memcpy(fpgaData.captions, words, count * sizeof words[0]);
            // Words past this count may be left from a longer batch. A reading of 0 does not reset
            // it.
            fpgaData.captionCount = count;
        }
    } else if (!isLocked()) {
        // Reached only with a count of 0, so captions still waiting after loss of lock are read
        // first.
        fpgaProbeFlags.captions = 0;
    }
}

void fpgaMetadataStatusProbe(probe_t* probe)
{
    uint16_t status = probe->buffer[0];
    uint8_t source = 0;
    parameterBlockGetByte(65, &source);
    // Parameter byte 65 chooses the source: 0 needs the VID bit, 1 the DEC bit, and any other
    // value makes the metadata invalid.
    int valid = ((status & FPGA_METADATA_VID_VALID) && source == 0) || ((status & FPGA_METADATA_DEC_VALID) && source == 1);
    bool changed = false;
    {
        std::lock_guard<std::mutex> guard(fpgaData.lock);
        // Checked apart from the status bits, since a new source setting can change validity while
        // the status stays the same.
        if (valid != fpgaData.dolbyValid) {
            fpgaData.dolbyValid = valid;
            changed = true;
        }
        if ((fpgaData.metadataStatus ^ status) & FPGA_METADATA_VALID_BITS) {
            fpgaData.metadataStatus = status;
            changed = true;
        }
    }
    // Starts or stops the Dolby frame probe to match.
    fpgaProbeFlags.dolby = valid;
    if (!valid)
        latch(FPGA_LATCH_NO_METADATA);
    if (changed)
        platformPublish(FRAME_PARAMETER_METADATA_STATUS);
}

void fpgaDolbyMetadataProbe(probe_t* probe)
{
    uint8_t buffer[DOLBY_METADATA_BUFFER_SIZE];
    for (unsigned i = 0; i < DOLBY_METADATA_BUFFER_SIZE; i++)
        buffer[i] = static_cast<uint8_t>(probe->buffer[i]);
    // A frame with a broken structure is dropped whole, leaving the stored configuration and
    // programs as they were.
    if (dolbyFrameValid(buffer, sizeof buffer) == 0)
        return;
    dolbyConfig config;
    if (!dolbyParse(buffer, sizeof buffer, &config))
        return;
    unsigned changes = 0;
    dolbyProgramMetadata programs[FPGA_DOLBY_PROGRAMS];
    {
        std::lock_guard<std::mutex> guard(fpgaData.lock);
        // The stored records serve as starting values: for a segment id that is not decoded,
        // dolbyParse succeeds without writing, and the comparison then finds no change.
        memcpy(programs, fpgaData.programs, sizeof programs);
        if (memcmp(&config, &fpgaData.config, sizeof config) != 0) {
            fpgaData.config = config;
            // Bit 0 stands for the configuration, bit k for program k.
            changes |= 1;
        }
    }
    unsigned count = dolbyConfigPrograms(config.programConfig);
    for (unsigned k = 1; k <= count; k++) {
        dolbyProgramMetadata parsed = programs[k - 1];
        // The first bad segment ends the loop. Programs already stored from this frame stay, and
        // later ones keep their old records.
        if (!dolbyParse(buffer, sizeof buffer, k, &parsed))
            break;
        std::lock_guard<std::mutex> guard(fpgaData.lock);
        if (memcmp(&parsed, &fpgaData.programs[k - 1], sizeof parsed) != 0) {
            fpgaData.previous[k - 1] = fpgaData.programs[k - 1];
            fpgaData.programs[k - 1] = parsed;
            changes |= 1u << k;
        }
    }
    // The downmix uses program 1 only, so bits 0 and 1 matter; a change of program 2 alone is 4
    // and skips it. It takes fpgaData.lock itself, so no guard may be held here.
    if (changes & 3)
        fpgaApplyDownmix();
    if (changes & 1)
        platformPublish(FRAME_PARAMETER_PROGRAM_CONFIG);
    for (unsigned k = 1; k <= FPGA_DOLBY_PROGRAMS; k++) {
        if (changes & (1u << k)) {
            // Published programs count from 0, the change bits from 1.
            uint8_t program = static_cast<uint8_t>(k - 1);
            publishParameter(FRAME_PARAMETER_PROGRAM, PLATFORM_PUBLISH_ADDRESS, &program);
        }
    }
}

void fpgaAudioTypeProbe(probe_t* probe)
{
    uint32_t changed = 0;
    bool locked = isLocked();
    if (!locked)
        fpgaProbeFlags.audio = 0;
    {
        std::lock_guard<std::mutex> guard(fpgaData.lock);
        for (unsigned channel = 0; channel < FPGA_AUDIO_CHANNELS; channel++) {
            // Without lock all channels read as 0, so stored types are cleared before the probe
            // stops.
            uint16_t word = locked ? probe->buffer[channel] : 0;
            if (word != fpgaData.audioTypes[channel]) {
                fpgaData.audioTypes[channel] = word;
                changed |= 1u << channel;
            }
        }
    }
    // Channels 16-31 are kept; only the 16 the card reports are acted upon.
    changed &= (1u << FPGA_REPORTED_AUDIO_CHANNELS) - 1;
    if (changed == 0)
        return;
    // While a test pattern runs, the codec is left alone, but the status is still published.
    if (fpgaTestPattern.load() == FPGA_TEST_PATTERN_OFF) {
        uint8_t selection[2];
        // Bytes 83 and 84 each select a channel by their low 5 bits. The codec job is queued only
        // if a selected channel changed; a selection of 16-31 never matches, as those bits were
        // masked off.
        if (parameterBlockGetRange(83, selection, 2) == 0 &&
            (changed & ((1u << (selection[0] & 0x1F)) | (1u << (selection[1] & 0x1F)))))
            codecQueueAudioFormat(0);
    }
    platformPublish(FRAME_PARAMETER_AUDIO_STATUS);
}
