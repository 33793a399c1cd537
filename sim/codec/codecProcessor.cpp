#include "codecProcessor.h"

#include "pvzInterface/pvzInterfaceRemoteJointor.h"
#include "qrdBytes.h"
#include "qrdTime.h"
#include "target/arm/mg3500/qrd6294/platform.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#define CODEC_SET_DEVICE_PAYLOAD 12u
#define CODEC_PCODE_HEADER 4u

namespace {

struct codecStreamRow_t {
    const char* name;
    uint16_t profileSubId;
    uint32_t stateByte;
    uint32_t rateByte;
};

const codecStreamRow_t CODEC_STREAMS[] = {
    {codecsim::CodecRtspServer::HI_STREAM, CODEC_SUBID_MAIN_PROFILE, CODEC_STATUS_MAIN_STATE, CODEC_STATUS_MAIN_RATE},
    {codecsim::CodecRtspServer::LO_STREAM, CODEC_SUBID_PROXY_PROFILE, CODEC_STATUS_PROXY_STATE,
     CODEC_STATUS_PROXY_RATE},
};
const size_t CODEC_STREAM_COUNT = sizeof CODEC_STREAMS / sizeof CODEC_STREAMS[0];

// Guards everything below; never held across a publication.
std::mutex codecMutex;
std::condition_variable restartChanged;
codecProcessorConfig_t codecConfig;
// Words, so that the memory can be handed to the remote form as it is.
uint16_t codecStatusWords[platform_SHARED_MEM_SIZE / 2];
// The profile last set per stream, applied or not; 255 until set.
uint32_t codecProfiles[CODEC_STREAM_COUNT] = {255, 255};
// The profile in effect per stream, and whether the stream is on.
uint32_t codecApplied[CODEC_STREAM_COUNT] = {255, 255};
bool codecOn[CODEC_STREAM_COUNT] = {false, false};
// The video and audio format the host sent last; 255 until sent.
uint32_t codecFormats[2] = {255, 255};
// Streams whose encoder restarts (bit = stream index), reported off until
// the host echoes that their relays stopped, or until restartDeadline.
unsigned restarting = 0;
std::chrono::steady_clock::time_point restartDeadline;
bool restartWatcherStarted = false;

// The echo's bit of each stream's relay: bit 1 main, bit 0 proxy.
const unsigned ECHO_BITS[CODEC_STREAM_COUNT] = {0x02, 0x01};

uint8_t* statusBytes()
{
    return reinterpret_cast<uint8_t*>(codecStatusWords);
}

// The state byte of each stream from what is on and what restarts (codecMutex held).
void reportStates()
{
    for (size_t i = 0; i < CODEC_STREAM_COUNT; i++)
        statusBytes()[CODEC_STREAMS[i].stateByte] = codecOn[i] && !(restarting & (1u << i)) ? 1 : 0;
}

std::string streamNames(unsigned mask)
{
    std::string out;
    for (size_t i = 0; i < CODEC_STREAM_COUNT; i++)
        if (mask & (1u << i))
            out += std::string(out.empty() ? "" : " and ") + CODEC_STREAMS[i].name;
    return out;
}

// Ends the restart of the streams in `mask` (codecMutex held): true when one was restarting.
bool endRestart(unsigned mask)
{
    if (!(restarting & mask))
        return false;
    printf("codec: %s on again\n", streamNames(restarting & mask).c_str());
    restarting &= ~mask;
    reportStates();
    return true;
}

// A restart that the host does not answer ends by itself.
void watchRestarts()
{
    std::unique_lock<std::mutex> lock(codecMutex);
    for (;;) {
        restartChanged.wait(lock, [] { return restarting != 0; });
        std::chrono::steady_clock::time_point deadline = restartDeadline;
        if (restartChanged.wait_until(lock, deadline, [] { return restarting == 0; }) || restartDeadline != deadline)
            continue; // answered, or a later restart moved the deadline
        endRestart(restarting);
        lock.unlock();
        codecProcessorPublish();
        fflush(stdout);
        lock.lock();
    }
}

// The encoders of the streams in `mask` that are on restart (codecMutex
// held): reported off until the host's echo.
void beginRestart(unsigned mask, const char* why)
{
    for (size_t i = 0; i < CODEC_STREAM_COUNT; i++)
        if (!codecOn[i])
            mask &= ~(1u << i);
    if (mask == 0)
        return;
    printf("codec: %s restart for %s\n", streamNames(mask).c_str(), why);
    restarting |= mask;
    restartDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(qrdScaledMs(CODEC_RESTART_LIMIT_MS));
    reportStates();
    if (!restartWatcherStarted) {
        restartWatcherStarted = true;
        std::thread(watchRestarts).detach();
    }
    restartChanged.notify_all();
}

void applySettings()
{
    bool on[CODEC_STREAM_COUNT];
    {
        std::lock_guard<std::mutex> lock(codecMutex);
        unsigned changed = 0;
        for (size_t i = 0; i < CODEC_STREAM_COUNT; i++) {
            on[i] = codecProfiles[i] != 255 && codecProfiles[i] != CODEC_PROFILE_OFF;
            if (on[i] && codecOn[i] && codecProfiles[i] != codecApplied[i])
                changed |= 1u << i;
            if (!on[i])
                restarting &= ~(1u << i);
            codecOn[i] = on[i];
            codecApplied[i] = codecProfiles[i];
        }
        reportStates();
        beginRestart(changed, "its new profile");
    }
    // The sessions change first, so that a host that reads "on" finds the
    // stream described.
    for (size_t i = 0; i < CODEC_STREAM_COUNT; i++)
        if (codecConfig.server != nullptr)
            codecConfig.server->setStreamEnabled(CODEC_STREAMS[i].name, on[i]);
    printf("codec: applied: %s %s, %s %s\n", CODEC_STREAMS[0].name, on[0] ? "on" : "off", CODEC_STREAMS[1].name,
           on[1] ? "on" : "off");
    codecProcessorPublish();
}

void setDevice(const uint8_t* pcode)
{
    uint16_t subId = getBe16(pcode + 7);
    uint32_t value = getBe32(pcode + 9);
    printf("codec: set-device %u = %u\n", subId, value);
    bool publish = false;
    {
        std::lock_guard<std::mutex> lock(codecMutex);
        for (size_t i = 0; i < CODEC_STREAM_COUNT; i++)
            if (subId == CODEC_STREAMS[i].profileSubId)
                codecProfiles[i] = value;
        if (subId == CODEC_SUBID_VIDEO_FORMAT || subId == CODEC_SUBID_AUDIO_FORMAT) {
            uint32_t& format = codecFormats[subId];
            if (format != value) {
                format = value;
                unsigned before = restarting;
                beginRestart((1u << CODEC_STREAM_COUNT) - 1,
                             subId == CODEC_SUBID_VIDEO_FORMAT ? "the new video format" : "the new audio format");
                publish = restarting != before;
            }
        } else if (subId == CODEC_SUBID_ECHO_RELAY_STATE) {
            unsigned stopped = 0;
            for (size_t i = 0; i < CODEC_STREAM_COUNT; i++)
                if (!(value & ECHO_BITS[i]))
                    stopped |= 1u << i;
            publish = endRestart(stopped);
        }
    }
    if (publish)
        codecProcessorPublish();
}

} // namespace

void codecProcessorStart(const codecProcessorConfig_t* config)
{
    std::lock_guard<std::mutex> lock(codecMutex);
    codecConfig = *config;
    memset(codecStatusWords, 0, sizeof codecStatusWords);
    putBe32(statusBytes() + CODEC_STATUS_MAIN_RATE, config->mainMuxRate);
    putBe32(statusBytes() + CODEC_STATUS_PROXY_RATE, config->proxyMuxRate);
    for (size_t i = 0; i < CODEC_STREAM_COUNT; i++) {
        codecProfiles[i] = codecApplied[i] = 255;
        codecOn[i] = false;
    }
    codecFormats[0] = codecFormats[1] = 255;
    restarting = 0;
}

void codecPcode(int size, uint8_t* pcode)
{
    if (size < static_cast<int>(CODEC_PCODE_HEADER) || getBe16(pcode + 2) != size - CODEC_PCODE_HEADER) {
        printf("codec: dropped a pcode of %d bytes whose length field does not match it\n", size);
        return;
    }
    uint32_t length = getBe16(pcode + 2);
    if (pcode[0] == CODEC_PCODE_CLASS && pcode[1] == CODEC_PCODE_SET_DEVICE) {
        if (length < CODEC_SET_DEVICE_PAYLOAD)
            printf("codec: dropped a set-device pcode with %u payload bytes (%u expected)\n", length,
                   CODEC_SET_DEVICE_PAYLOAD);
        else
            setDevice(pcode);
    } else if (pcode[0] == CODEC_PCODE_CLASS && pcode[1] == CODEC_PCODE_APPLY) {
        applySettings();
    } else {
        printf("codec: ignored pcode %u/%u (%u payload bytes)\n", pcode[0], pcode[1], length);
    }
    fflush(stdout);
}

void codecProcessorPublish()
{
    {
        std::lock_guard<std::mutex> lock(codecMutex);
        writePvzRemoteSharedMem(0, codecStatusWords, platform_SHARED_MEM_SIZE / 2);
    }
    notifyPvzRemote();
}
