/*
 * Turns parameter bytes and FPGA readings into work for the codec and its streaming server. The
 * queue functions pair a builder with a one-byte argument and hand the jobs over in the order they
 * must run. A setting builder works out its value when it runs, compares it with the cache of what
 * was last sent, sends a set-device pcode if they differ, and adds bits to a flags word carried
 * from job to job. Builders return 0 for done, which includes nothing to send, and 1 for failure.
 */
#include "codecJobs.h"

#include "codecState.h"
#include "common/serviceTable.h"
#include "parameters/presets.h"
#include "pcodeProcessor/pcodeProcessor.h"
#include "pcodeServer/pcodeServer.h"
#include "qrdTime.h"
#include "streamingClient.h"
#include "target/arm/88F6281/qrd6294/platformFpga.h"
#include "target/arm/88F6281/qrd6294/platformGpio.h"

#include <cstdio>
#include <cstring>
#include <iterator>

// Parameter block offsets read by the jobs.
#define PARAM_MAIN_PROFILE_FIRST 66u   // 66/67, 68/69, 70/71: main/proxy profile index per video class
#define PARAM_ENCODER_FLAGS 72u        // bit 0 main bit rate, bit 1 proxy bit rate, bits 2-4 rate control, bit 5 frame structure
#define PARAM_MAIN_BITRATE 79u
#define PARAM_PROXY_BITRATE 80u
#define PARAM_FRAME_RATE 81u
#define PARAM_AUDIO_LEFT 83u
#define PARAM_AUDIO_RIGHT 84u
#define PARAM_AUDIO_ENCODING 85u
#define PARAM_AUDIO_FLAGS 86u          // bit 2: non-PCM audio handling
#define PARAM_STREAM_FLAGS 87u         // bit 1 main off, bit 2 proxy off

#define CODEC_PROFILE_OFF 4u           // profile code: stream off
#define CODEC_PROFILE_INDEXES 6u

namespace {

// Both tables are indexed by the profile index from the parameter block. Index 4 gives
// CODEC_PROFILE_OFF in each, so a stream can be switched off by its profile as well as by its bit
// in PARAM_STREAM_FLAGS.
const uint8_t MAIN_PROFILE_CODES[CODEC_PROFILE_INDEXES] = {0, 5, 1, 2, 4, 6};
const uint8_t PROXY_PROFILE_CODES[CODEC_PROFILE_INDEXES] = {0, 1, 2, 3, 4, 6};
const int PROFILE_CACHES[CODEC_RELAY_COUNT] = {CODEC_CACHE_MAIN_PROFILE, CODEC_CACHE_PROXY_PROFILE};

void resetLineWrite(int value)
{
    setGpio(gpioValuePath(CODEC_RESET_GPIO).c_str(), value);
}

void resetLineSleep(uint64_t ms)
{
    qrdSleepMs(ms);
}

// The record is cleared first so that fields not set here start as zero, and a name longer than
// its array is cut short rather than overrunning it.
codecJob_t makeJob(const char* name, codecJobBuilder_t builder, uint8_t arg, int kind)
{
    codecJob_t job;
    memset(&job, 0, sizeof job);
    snprintf(job.name, sizeof job.name, "%s", name);
    job.builder = builder;
    job.arg = arg;
    job.kind = kind;
    return job;
}

codecJob_t codecJob(const char* name, codecJobBuilder_t builder, uint8_t arg = 0)
{
    return makeJob(name, builder, arg, CODEC_JOB_CODEC);
}

// Turns the link's result into the 0 or 1 that builders return. The message reads the first two
// bytes, so a pcode must have at least that many.
int sendPcode(const uint8_t* bytes, uint32_t size)
{
    if (pcodeServerSend(&firmwareServices[SRVC_PCODE_SERVER], bytes, size) != 0) {
        printf("codec job: pcode %u/%u not handed to the pcode link\n", bytes[0], bytes[1]);
        return 1;
    }
    return 0;
}

// The sub-id and value go out with the high byte first: a value of 258 is sent as 0, 0, 1, 2. The
// array length is fixed by PCODE_SET_DEVICE_SIZE, and the last three bytes stay zero.
int sendSetDevice(uint16_t subId, uint32_t value)
{
    const uint8_t pcode[PCODE_SET_DEVICE_SIZE] = {
        PCODE_CLASS_SET_DEVICE,
        PCODE_ID_SET_DEVICE,
        0,
        PCODE_SET_DEVICE_PAYLOAD,
        CODEC_SET_DEVICE_DEVICE,
        static_cast<uint8_t>(PCODE_SET_DEVICE_HOST_SET_ID >> 8),
        static_cast<uint8_t>(PCODE_SET_DEVICE_HOST_SET_ID & 0xFF),
        static_cast<uint8_t>(subId >> 8),
        static_cast<uint8_t>(subId),
        static_cast<uint8_t>(value >> 24),
        static_cast<uint8_t>(value >> 16),
        static_cast<uint8_t>(value >> 8),
        static_cast<uint8_t>(value),
        0,
        0,
        0,
    };
    return sendPcode(pcode, sizeof pcode);
}

bool readParameter(unsigned offset, uint8_t* out)
{
    if (parameterBlockGetByte(offset, out) == 0)
        return true;
    printf("codec job: parameter byte %u cannot be read\n", offset);
    return false;
}

bool profileOn(unsigned relay)
{
    return codecProfileOn(relay);
}

// Restart bit of each chosen relay (0 main, 1 proxy, 2 both) that runs and
// whose stream profile is on.
uint32_t restartBits(unsigned which = 2)
{
    uint32_t bits = 0;
    // The proxy's restart bit is the main one shifted left by one. A relay whose running state is
    // unknown holds CODEC_CACHE_NONE, which is not 1, so it gets no restart bit.
    for (unsigned relay = 0; relay < CODEC_RELAY_COUNT; relay++)
        if ((which == 2 || which == relay) && profileOn(relay) && codecRunning[relay].load() == 1)
            bits |= CODEC_FLAG_RESTART_MAIN << relay;
    return bits;
}

// A set-device job once its value is known: sends it unless it equals the
// cache (and the job is not forced); the cache takes it once sent. 0 with
// *sent telling whether it was sent, or 1 when the send failed.
int sendIfChanged(int cache, uint16_t subId, uint8_t value, bool force, bool* sent)
{
    *sent = false;
    if (!force && codecCaches[cache].load() == value)
        return 0;
    if (sendSetDevice(subId, value) != 0)
        return 1;
    // Stored after a successful send and not before, so that a failed send leaves the old value
    // and the next run of the job tries again.
    codecCaches[cache].store(value);
    *sent = true;
    return 0;
}

// The common shape: send when changed, then add `add` and the restart bits.
int settingJob(int cache, uint16_t subId, uint8_t value, uint32_t add, uint32_t* flags)
{
    bool sent;
    if (sendIfChanged(cache, subId, value, false, &sent) != 0)
        return 1;
    // An unchanged value leaves the flags alone, so queueing the same setting twice neither
    // restarts a running stream nor asks for further work.
    if (sent)
        *flags |= add | restartBits();
    return 0;
}

// A job that needs the codec's stream report once it has sent something.
void askForPass(codecJobResult_t* result, int waitSeconds)
{
    result->sent = 1;
    result->waitSeconds = waitSeconds;
}

} // namespace

// The reset job drives the pin and waits through this table, so replacing the two entries
// redirects both; the constant copy keeps the originals for putting them back.
const codecResetLine_t codecResetLineDefaults = {resetLineWrite, resetLineSleep};
codecResetLine_t codecResetLine = codecResetLineDefaults;

bool codecProfileOn(unsigned relay)
{
    if (relay >= CODEC_RELAY_COUNT)
        return false;
    uint8_t profile = codecCaches[PROFILE_CACHES[relay]].load();
    return profile != CODEC_PROFILE_OFF && profile != CODEC_CACHE_NONE;
}

// Not the opposite of codecProfileOn. While the cache still holds CODEC_CACHE_NONE, and for a
// relay number out of range, both functions return false, so a caller must not derive one answer
// from the other.
bool codecProfileOff(unsigned relay)
{
    return relay < CODEC_RELAY_COUNT && codecCaches[PROFILE_CACHES[relay]].load() == CODEC_PROFILE_OFF;
}

// ---- Value rules ----

int codecProfileCode(unsigned relay, uint8_t* code)
{
    if (relay >= CODEC_RELAY_COUNT || code == nullptr)
        return -1;
    uint8_t isHd = fpgaFormatIsHd();
    uint8_t flagB = fpgaFormatFlagB();
    // Class 0 needs both format flags, class 1 is HD without the second flag, and everything else
    // is class 2. The class picks a pair of parameter bytes: class 1 reads main at 66 + 2 = 68 and
    // proxy at 69.
    unsigned videoClass = (isHd == 1 && flagB == 1) ? 0 : (isHd == 1 ? 1 : 2);
    uint8_t mainIndex = 0, proxyIndex = 0, streamFlags = 0;
    if (!readParameter(PARAM_MAIN_PROFILE_FIRST + 2 * videoClass, &mainIndex) ||
        !readParameter(PARAM_MAIN_PROFILE_FIRST + 2 * videoClass + 1, &proxyIndex) ||
        !readParameter(PARAM_STREAM_FLAGS, &streamFlags))
        return -1;
    // The block keeps the index in bits 0-3 and allows up to 6; only 0-5 have a code.
    mainIndex &= 0x0F;
    proxyIndex &= 0x0F;
    // The proxy index is checked for the main relay too, because the main code may depend on it
    // below. The reverse does not hold, so a main index without a code does not stop the proxy
    // from getting its own.
    if (proxyIndex >= CODEC_PROFILE_INDEXES || (relay == CODEC_RELAY_MAIN && mainIndex >= CODEC_PROFILE_INDEXES)) {
        printf("codec job: profile index %u/%u of video class %u has no profile code\n", mainIndex, proxyIndex,
               videoClass);
        return -1;
    }
    uint8_t proxy = PROXY_PROFILE_CODES[proxyIndex];
    if (relay == CODEC_RELAY_PROXY) {
        *code = (streamFlags & 0x04) ? CODEC_PROFILE_OFF : proxy;
        return 0;
    }
    uint8_t main = MAIN_PROFILE_CODES[mainIndex];
    if (streamFlags & 0x02)
        main = CODEC_PROFILE_OFF;
    // Class 0 with both streams on: the main profile must leave room for the proxy's.
    if (videoClass == 0 && !(streamFlags & 0x02) && !(streamFlags & 0x04)) {
        // Main codes 0 and 5 give way to 1, or to 2 beside proxy code 6; main code 1 also becomes
        // 2 beside proxy code 6. For example, main index 0 with proxy index 0 gives 1, and with
        // proxy index 5, whose code is 6, gives 2. Proxy index 4 has the off code, so the main
        // profile then keeps its own. Main codes such as 2 or 6 pass unchanged.
        if (main == 0 || main == 5)
            main = proxy == 6 ? 2 : (proxy == CODEC_PROFILE_OFF ? main : 1);
        else if (main == 1 && proxy == 6)
            main = 2;
    }
    *code = main;
    return 0;
}

uint8_t codecVideoFormatCode(uint8_t format)
{
    // Only the low six bits carry the format, so 76 is reduced to 12 and then sent as 1. Formats
    // 12 and 24 are the two that are renumbered; the others go out as they are.
    format &= 0x3F;
    if (format == 12)
        return 1;
    if (format == 24)
        return 17;
    return format;
}

int codecAudioFormat(uint8_t* value)
{
    uint8_t left = 0, right = 0;
    if (!readParameter(PARAM_AUDIO_LEFT, &left) || !readParameter(PARAM_AUDIO_RIGHT, &right))
        return -1;
    // The left channel decides if its word has any of the low three bits set; otherwise the right
    // channel is looked at. The mask keeps the channel number within 0-31, the range the FPGA
    // getter is defined for.
    uint16_t word = fpgaAudioDataType(left & 0x1F);
    if ((word & 0x07) == 0) {
        word = fpgaAudioDataType(right & 0x1F);
        if ((word & 0x06) == 0) {
            *value = 0;
            return 0;
        }
    }
    // The type sits in bits 8-12 of the word. A left word of 0x1C01 has type 28 and gives 2,
    // 0x1001 has type 16 and gives 3, and a type other than 1, 16 or 28 gives 1.
    unsigned type = (word >> 8) & 0x1F;
    *value = (type == 16 || type == 1) ? 3 : (type == 28 ? 2 : 1);
    return 0;
}

// ---- Builders ----

int codecBuildRateControl(uint8_t, codecJobResult_t*, uint32_t* flags)
{
    uint8_t encoder;
    if (!readParameter(PARAM_ENCODER_FLAGS, &encoder))
        return 1;
    // Bits 2-4 are moved down to a value of 0-7: an encoder byte of 0x14 gives 5.
    return settingJob(CODEC_CACHE_RATE_CONTROL, PCODE_SET_DEVICE_ADAPTIVE_BITRATE, (encoder >> 2) & 0x07,
                      CODEC_FLAG_ENCODER, flags);
}

int codecBuildProfile(uint8_t relay, codecJobResult_t*, uint32_t* flags)
{
    uint8_t code;
    if (relay >= CODEC_RELAY_COUNT || codecProfileCode(relay, &code) != 0)
        return 1;
    int cache = PROFILE_CACHES[relay];
    // Read before the send, because sendIfChanged overwrites the cache and the restart decision
    // below needs the previous profile. A stream going from off to on, or from on to off, is thus
    // told apart from one that merely changes profile.
    uint8_t old = codecCaches[cache].load();
    bool sent;
    if (sendIfChanged(cache, relay == CODEC_RELAY_MAIN ? PCODE_SET_DEVICE_HIGHQ_VIDEO : PCODE_SET_DEVICE_LOWQ_VIDEO,
                      code, false, &sent) != 0)
        return 1;
    if (!sent)
        return 0;
    *flags |= relay == CODEC_RELAY_MAIN ? CODEC_FLAG_MAIN_PROFILE : CODEC_FLAG_PROXY_PROFILE;
    // A profile change of a running stream that stays on needs its relay restarted.
    if (old != CODEC_CACHE_NONE && old != CODEC_PROFILE_OFF && code != CODEC_PROFILE_OFF &&
        codecRunning[relay].load() == 1)
        *flags |= CODEC_FLAG_RESTART_MAIN << relay;
    return 0;
}

int codecBuildVideoBitrate(uint8_t relay, codecJobResult_t*, uint32_t* flags)
{
    if (relay >= CODEC_RELAY_COUNT)
        return 1;
    uint8_t encoder, rate;
    unsigned offset = relay == CODEC_RELAY_MAIN ? PARAM_MAIN_BITRATE : PARAM_PROXY_BITRATE;
    if (!readParameter(PARAM_ENCODER_FLAGS, &encoder) || !readParameter(offset, &rate))
        return 1;
    // The rate byte counts only while the relay's enable bit is set; otherwise 0 is sent whatever
    // the byte holds. With encoder byte 0x01 and a main rate byte of 0x2A, main sends 10 and the
    // proxy sends 0.
    uint8_t value;
    if (relay == CODEC_RELAY_MAIN)
        value = (encoder & 0x01) ? (rate & 0x0F) : 0;
    else
        value = (encoder & 0x02) ? (rate & 0x07) : 0;
    return settingJob(relay == CODEC_RELAY_MAIN ? CODEC_CACHE_MAIN_BITRATE : CODEC_CACHE_PROXY_BITRATE,
                      relay == CODEC_RELAY_MAIN ? PCODE_SET_DEVICE_HIGHQ_VIDEO_BITRATE
                                                : PCODE_SET_DEVICE_LOWQ_VIDEO_BITRATE,
                      value, CODEC_FLAG_ENCODER, flags);
}

int codecBuildFrameRate(uint8_t, codecJobResult_t* result, uint32_t* flags)
{
    uint8_t rate;
    if (!readParameter(PARAM_FRAME_RATE, &rate))
        return 1;
    bool sent;
    if (sendIfChanged(CODEC_CACHE_FRAME_RATE, PCODE_SET_DEVICE_VIDEO_FRAME_RATE, rate & 0x3F, false, &sent) != 0)
        return 1;
    // The pass is asked for with no wait here, unlike the audio and video format jobs, which ask
    // for CODEC_APPLY_WAIT_SECONDS.
    if (sent) {
        askForPass(result, 0);
        *flags |= restartBits();
    }
    return 0;
}

int codecBuildFrameStructure(uint8_t, codecJobResult_t*, uint32_t* flags)
{
    uint8_t encoder;
    if (!readParameter(PARAM_ENCODER_FLAGS, &encoder))
        return 1;
    return settingJob(CODEC_CACHE_FRAME_STRUCTURE, PCODE_SET_DEVICE_INPUT_FRAME_STRUCT, (encoder >> 5) & 0x01,
                      CODEC_FLAG_ENCODER, flags);
}

int codecBuildAudioConfig(uint8_t, codecJobResult_t*, uint32_t* flags)
{
    uint8_t encoding;
    if (!readParameter(PARAM_AUDIO_ENCODING, &encoding))
        return 1;
    return settingJob(CODEC_CACHE_AUDIO_CONFIG, PCODE_SET_DEVICE_AUDIO_ENCODING, encoding & 0x01, CODEC_FLAG_INPUT,
                      flags);
}

int codecBuildInputMode(uint8_t, codecJobResult_t*, uint32_t* flags)
{
    uint8_t value = fpgaTestPatternMode() != 0 ? 3 : 0;
    return settingJob(CODEC_CACHE_INPUT_MODE, PCODE_SET_DEVICE_VIDEO_INPUT_MODES_ID, value, CODEC_FLAG_INPUT, flags);
}

// Takes its value from the input mode cache and not from the FPGA, so it has to run after
// codecBuildInputMode in the same batch. Run earlier, it would follow the previous mode.
int codecBuildTestEnable(uint8_t, codecJobResult_t*, uint32_t* flags)
{
    // The input mode last sent (none sent yet counts as 0).
    uint8_t inputMode = codecCaches[CODEC_CACHE_INPUT_MODE].load();
    uint8_t value = (inputMode != 0 && inputMode != CODEC_CACHE_NONE) ? 1 : 0;
    return settingJob(CODEC_CACHE_TEST_ENABLE, PCODE_SET_DEVICE_VIDEO_PAT_GEN_ID, value, CODEC_FLAG_INPUT, flags);
}

int codecBuildPcmBypass(uint8_t, codecJobResult_t*, uint32_t* flags)
{
    uint8_t audio;
    if (!readParameter(PARAM_AUDIO_FLAGS, &audio))
        return 1;
    // The sense is inverted: a set bit 2 sends 0 and a clear one sends 1.
    return settingJob(CODEC_CACHE_PCM_BYPASS, PCODE_SET_DEVICE_AUDIO_AC3_BEHAVIOR, (audio & 0x04) ? 0 : 1,
                      CODEC_FLAG_INPUT, flags);
}

int codecBuildApply(uint8_t, codecJobResult_t* result, uint32_t* flags)
{
    // Without the pending bit the job succeeds and sends nothing, so a producer can end its batch
    // with an apply without knowing whether a setting will really change.
    if (!(*flags & CODEC_FLAG_APPLY_PENDING))
        return 0;
    *flags &= ~CODEC_FLAG_APPLY_PENDING;
    const uint8_t apply[PCODE_HEADER_SIZE] = {PCODE_CLASS_SET_DEVICE, PCODE_ID_APPLY, 0, 0};
    if (sendPcode(apply, sizeof apply) != 0)
        return 1;
    askForPass(result, CODEC_APPLY_WAIT_SECONDS);
    return 0;
}

// A force argument of exactly 1 sends the format even when the cache already holds it; other
// values leave the comparison in place. The restart bits are added only after a send, so a forced
// send restarts running streams although the format is the same.
int codecBuildAudioFormat(uint8_t force, codecJobResult_t* result, uint32_t* flags)
{
    uint8_t value;
    if (codecAudioFormat(&value) != 0)
        return 1;
    bool sent;
    if (sendIfChanged(CODEC_CACHE_AUDIO_FORMAT, PCODE_SET_DEVICE_AUDIO_FORMAT, value, force == 1, &sent) != 0)
        return 1;
    if (sent) {
        askForPass(result, CODEC_APPLY_WAIT_SECONDS);
        *flags |= restartBits();
    }
    return 0;
}

int codecBuildVideoFormat(uint8_t force, codecJobResult_t* result, uint32_t* flags)
{
    uint8_t value = codecVideoFormatCode(fpgaVideoFormat());
    bool sent;
    if (sendIfChanged(CODEC_CACHE_VIDEO_FORMAT, PCODE_SET_DEVICE_VIDEO_FORMAT, value, force == 1, &sent) != 0)
        return 1;
    if (sent) {
        askForPass(result, CODEC_APPLY_WAIT_SECONDS);
        *flags |= restartBits();
    }
    return 0;
}

int codecBuildEncoderControl(uint8_t arg, codecJobResult_t*, uint32_t*)
{
    // Unpacks the two nibbles into separate bytes: 0x35 becomes 3 * 256 + 5 = 773, or 0x0305. No
    // cache is kept for this setting, so each job sends.
    uint32_t value = static_cast<uint32_t>(arg >> 4) * 256u + (arg & 0x0Fu);
    return sendSetDevice(PCODE_SET_DEVICE_ENC_CTRL, value);
}

int codecBuildCheckSystem(uint8_t, codecJobResult_t* result, uint32_t* flags)
{
    for (unsigned relay = 0; relay < CODEC_RELAY_COUNT; relay++) {
        int state = restGetRelayState(CODEC_RELAY_NAMES[relay]);
        // A state that could not be read says nothing of the relay: the check
        // ends rather than restart a relay that may well run.
        if (state == REST_RELAY_STATE_READ_FAILED)
            return 1;
        int running = (state == REST_RELAY_STATE_STARTED || state == REST_RELAY_STATE_STREAMING) ? 1 : 0;
        uint8_t status = codecStatusByte(relay);
        // A codec that has not reported yet counts as reporting a stopped relay. If the server
        // then says the relay is started, 1 differs from 0 and the relay's check bit is set,
        // provided its profile is on.
        int reported = status == CODEC_STATUS_NONE ? 0 : status;
        if (running != reported && profileOn(relay))
            *flags |= CODEC_FLAG_CHECK_MAIN << relay;
    }
    askForPass(result, CODEC_APPLY_WAIT_SECONDS);
    return 0;
}

// The argument is 0 for main, 1 for proxy and 2 for both. The pass is asked for even when
// restartBits finds no relay that qualifies.
int codecBuildRestart(uint8_t which, codecJobResult_t* result, uint32_t* flags)
{
    if (which > 2)
        return 1;
    *flags |= restartBits(which);
    askForPass(result, 0);
    return 0;
}

int codecBuildStreamMux(uint8_t relay, codecJobResult_t*, uint32_t*)
{
    if (relay >= CODEC_RELAY_COUNT)
        return 1;
    relayRecord_t record;
    {
        // The record is copied under the lock and used after it is released, so the REST calls
        // below do not hold up other users of codecMutex.
        std::lock_guard<std::mutex> lock(codecMutex);
        record = codecState.relays[relay];
    }
    int state = restGetRelayState(record.name);
    if (state != REST_RELAY_STATE_STARTED && state != REST_RELAY_STATE_STREAMING) {
        printf("codec job: relay %s not started, its mux settings wait for its next setup\n", record.name);
        return 1;
    }
    return restSetRelayMuxMode(record.name, record.muxMode, record.muxRate) != REST_OK ? 1 : 0;
}

int codecBuildStreamProtocol(uint8_t, codecJobResult_t*, uint32_t*)
{
    codecServerRecord_t server;
    {
        std::lock_guard<std::mutex> lock(codecMutex);
        server = codecState.server;
    }
    // The old server must be gone before one with the new port and protocols is created, and it is
    // started last. Each step runs only if the one before succeeded, and a failure ends the job
    // with 1.
    if (restDeleteServer() != REST_OK)
        return 1;
    if (restCreateServer(server.rtspPort, server.rxProtocol, server.txProtocol, server.hiLatency) != REST_OK) {
        printf("codec job: streaming server (port %u, protocols %u/%u) not created\n", server.rtspPort,
               server.rxProtocol, server.txProtocol);
        return 1;
    }
    return restStartServer() != REST_OK ? 1 : 0;
}

int codecBuildStreamRefresh(uint8_t, codecJobResult_t* result, uint32_t* flags)
{
    askForPass(result, 0);
    *flags |= CODEC_FLAG_REFRESH;
    return 0;
}

int codecBuildStreamPing(uint8_t, codecJobResult_t*, uint32_t*)
{
    return 0;  // the service check before the job is the work
}

int codecBuildReset(uint8_t arg, codecJobResult_t*, uint32_t*)
{
    // The high nibble chooses the action and the low one the relay. 0x00 stops main, 0x01 stops
    // the proxy, 0x02 and up to 0x0F stop both, and 0x10 to 0x1F reset the whole codec. From 0x20
    // on the job does nothing and still returns 0.
    unsigned high = arg >> 4;
    unsigned low = arg & 0x0F;
    if (high > 1)
        return 0;
    if (high == 0) {
        for (unsigned relay = 0; relay < CODEC_RELAY_COUNT; relay++)
            if (low > 1 || low == relay)
                relayStop(CODEC_RELAY_NAMES[relay]);
        return 0;
    }
    printf("codec job: resetting the codec processor\n");
    relayStop(CODEC_RELAY_NAMES[CODEC_RELAY_MAIN]);
    relayStop(CODEC_RELAY_NAMES[CODEC_RELAY_PROXY]);
    // Whatever ran was the reset codec's: until the next read-back no relay
    // counts as running, so the configuration sent to the codec once it is
    // back restarts none of them.
    codecRunning[CODEC_RELAY_MAIN].store(CODEC_CACHE_NONE);
    codecRunning[CODEC_RELAY_PROXY].store(CODEC_CACHE_NONE);
    // Two low pulses with a high phase between them. The line must end high, since low is the
    // state that holds the codec in reset.
    codecResetLine.write(0);
    codecResetLine.sleepMs(CODEC_RESET_LOW_MS);
    codecResetLine.write(1);
    codecResetLine.sleepMs(CODEC_RESET_HIGH_MS);
    codecResetLine.write(0);
    codecResetLine.sleepMs(CODEC_RESET_LOW_MS);
    codecResetLine.write(1);
    // The connection belonged to the codec as it was before the reset, so it is dropped once the
    // line is released.
    pcodeServerDisconnect(&firmwareServices[SRVC_PCODE_SERVER]);
    return 0;
}

// ---- Echo ----

int codecEchoRelayState(const uint8_t targets[CODEC_RELAY_COUNT])
{
    // Main is bit 1 and proxy bit 0, the reverse of the flag bits, where main comes first. Main
    // alone gives 2, both give 3.
    uint32_t value = (targets[CODEC_RELAY_MAIN] != 0 ? 2u : 0u) | (targets[CODEC_RELAY_PROXY] != 0 ? 1u : 0u);
    return sendSetDevice(PCODE_SET_DEVICE_ECHO_SM_RELAY_STATE, value);
}

// ---- Job definitions and producers ----

codecJob_t codecJobStrPing()
{
    return makeJob("StrPing", codecBuildStreamPing, 0, CODEC_JOB_STREAM);
}

codecJob_t codecJobStrProt()
{
    return makeJob("StrProt", codecBuildStreamProtocol, 0, CODEC_JOB_STREAM);
}

codecJob_t codecJobStrRefr()
{
    return makeJob("StrRefr", codecBuildStreamRefresh, 0, CODEC_JOB_STREAM);
}

// Shares the restart builder, so 2 is accepted here as well and means both relays. Compared with
// codecQueueRestart, the job differs in its name and in its kind, CODEC_JOB_STREAM.
codecJob_t codecJobStrIp(uint8_t relay)
{
    return makeJob("StrIp", codecBuildRestart, relay, CODEC_JOB_STREAM);
}

codecJob_t codecJobStrMux(uint8_t relay)
{
    return makeJob("StrMux", codecBuildStreamMux, relay, CODEC_JOB_STREAM);
}

codecJob_t codecJobReset(uint8_t arg)
{
    return makeJob("Reset", codecBuildReset, arg, CODEC_JOB_RESET);
}

namespace {

codecJob_t applyJob()
{
    return codecJob("Apply", codecBuildApply);
}

// Queues the jobs when the codec control is ready; nothing (0) otherwise.
int queueWhenReady(const codecJob_t* jobs, unsigned count)
{
    if (!codecIsReady())
        return 0;
    return codecQueueJobs(jobs, count);
}

} // namespace

// Queues without asking whether the codec control is ready; codecRequestFullConfig is the variant
// that asks. Force reaches only the two format jobs, while the other settings are still compared
// with their caches. InMode has to stay before TestEna, which reads the mode it stored, and the
// apply stays last so that it follows all the settings.
int codecQueueFullConfig(uint8_t force)
{
    const codecJob_t jobs[] = {
        codecJob("RateCtl", codecBuildRateControl),
        codecJob("HqProf", codecBuildProfile, CODEC_RELAY_MAIN),
        codecJob("VidBr", codecBuildVideoBitrate, CODEC_RELAY_MAIN),
        codecJob("LqProf", codecBuildProfile, CODEC_RELAY_PROXY),
        codecJob("VidBr", codecBuildVideoBitrate, CODEC_RELAY_PROXY),
        codecJob("FrmRate", codecBuildFrameRate),
        codecJob("FrStruc", codecBuildFrameStructure),
        codecJob("AudCfg", codecBuildAudioConfig),
        codecJob("InMode", codecBuildInputMode),
        codecJob("TestEna", codecBuildTestEnable),
        codecJob("NPcmByp", codecBuildPcmBypass),
        // The formats before the apply: a codec that has just booted starts
        // its streams with them, instead of restarting them for the formats
        // once they run.
        codecJob("AudFmt", codecBuildAudioFormat, force),
        codecJob("VidFmt", codecBuildVideoFormat, force),
        applyJob(),
    };
    return codecQueueJobs(jobs, std::size(jobs));
}

int codecRequestFullConfig(uint8_t force)
{
    if (!codecIsReady())
        return 0;
    return codecQueueFullConfig(force);
}

int codecQueueFrameStructure()
{
    const codecJob_t jobs[] = {codecJob("FrStruc", codecBuildFrameStructure), applyJob()};
    return codecQueueJobs(jobs, std::size(jobs));
}

int codecQueueEncoderControl(uint8_t a, uint8_t b)
{
    // Both values are packed into the job's single argument byte, so only their low four bits
    // survive: 3 and 5 become 0x35, which codecBuildEncoderControl takes apart again.
    const codecJob_t job = codecJob("EncCtrl", codecBuildEncoderControl,
                                    static_cast<uint8_t>((a & 0x0F) << 4 | (b & 0x0F)));
    return queueWhenReady(&job, 1);
}

int codecQueueCheckSystem()
{
    // One queued check covers every later report: it reads the status when it runs.
    if (codecJobQueued("ChkSys"))
        return 0;
    // The name has to match the one looked up above, or repeated reports would pile up checks in
    // the queue.
    const codecJob_t job = codecJob("ChkSys", codecBuildCheckSystem);
    return queueWhenReady(&job, 1);
}

int codecQueueRestart(uint8_t which)
{
    const codecJob_t job = codecJob("Restart", codecBuildRestart, which);
    return queueWhenReady(&job, 1);
}

// No apply job follows, because the builder itself asks for a pass and sets the restart bits when
// it sends.
int codecQueueVideoFormat(uint8_t force)
{
    const codecJob_t job = codecJob("VidFmt", codecBuildVideoFormat, force);
    return queueWhenReady(&job, 1);
}

int codecQueueFrameRate()
{
    const codecJob_t job = codecJob("FrmRate", codecBuildFrameRate);
    return queueWhenReady(&job, 1);
}

int codecQueueAudioFormat(uint8_t force)
{
    const codecJob_t job = codecJob("AudFmt", codecBuildAudioFormat, force);
    return queueWhenReady(&job, 1);
}

int codecQueueInputMode()
{
    const codecJob_t jobs[] = {codecJob("InMode", codecBuildInputMode), codecJob("TestEna", codecBuildTestEnable),
                               applyJob()};
    return queueWhenReady(jobs, std::size(jobs));
}

// The relay number is not checked here; the builder rejects one out of range when the job runs.
// The rate is also read at that time, so the job sends the value then in the parameter block.
int codecQueueVideoBitrate(uint8_t relay)
{
    const codecJob_t jobs[] = {codecJob("VidBr", codecBuildVideoBitrate, relay), applyJob()};
    return queueWhenReady(jobs, std::size(jobs));
}

int codecQueueRateControl()
{
    const codecJob_t jobs[] = {codecJob("RateCtl", codecBuildRateControl), applyJob()};
    return queueWhenReady(jobs, std::size(jobs));
}

int codecQueuePcmBypass()
{
    const codecJob_t jobs[] = {codecJob("NPcmByp", codecBuildPcmBypass), applyJob()};
    return queueWhenReady(jobs, std::size(jobs));
}

int codecQueueAudioConfig()
{
    const codecJob_t jobs[] = {codecJob("AudCfg", codecBuildAudioConfig), applyJob()};
    return queueWhenReady(jobs, std::size(jobs));
}

// Both profiles are queued even if one index changed, because the main code can depend on the
// proxy's. In class 0 with main index 0, moving the proxy index from 0 to 5 changes the main code
// from 1 to 2. A profile that comes out the same is not sent again.
int codecQueueProfiles()
{
    const codecJob_t jobs[] = {codecJob("HqProf", codecBuildProfile, CODEC_RELAY_MAIN),
                               codecJob("LqProf", codecBuildProfile, CODEC_RELAY_PROXY), applyJob()};
    return queueWhenReady(jobs, std::size(jobs));
}
