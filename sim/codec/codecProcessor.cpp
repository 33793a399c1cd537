#include "codecProcessor.h"

#include "pvzInterface/pvzInterfaceRemoteJointor.h"
#include "qrdBytes.h"
#include "target/arm/mg3500/qrd6294/platform.h"

#include <cstdio>
#include <cstring>
#include <mutex>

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
codecProcessorConfig_t codecConfig;
// Words, so that the memory can be handed to the remote form as it is.
uint16_t codecStatusWords[platform_SHARED_MEM_SIZE / 2];
// The profile last set per stream, applied or not; 255 until set.
uint32_t codecProfiles[CODEC_STREAM_COUNT] = {255, 255};

uint8_t* statusBytes()
{
    return reinterpret_cast<uint8_t*>(codecStatusWords);
}

void applySettings()
{
    bool on[CODEC_STREAM_COUNT];
    {
        std::lock_guard<std::mutex> lock(codecMutex);
        for (size_t i = 0; i < CODEC_STREAM_COUNT; i++) {
            on[i] = codecProfiles[i] != 255 && codecProfiles[i] != CODEC_PROFILE_OFF;
            statusBytes()[CODEC_STREAMS[i].stateByte] = on[i] ? 1 : 0;
        }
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
    std::lock_guard<std::mutex> lock(codecMutex);
    for (size_t i = 0; i < CODEC_STREAM_COUNT; i++)
        if (subId == CODEC_STREAMS[i].profileSubId)
            codecProfiles[i] = value;
}

} // namespace

void codecProcessorStart(const codecProcessorConfig_t* config)
{
    std::lock_guard<std::mutex> lock(codecMutex);
    codecConfig = *config;
    memset(codecStatusWords, 0, sizeof codecStatusWords);
    putBe32(statusBytes() + CODEC_STATUS_MAIN_RATE, config->mainMuxRate);
    putBe32(statusBytes() + CODEC_STATUS_PROXY_RATE, config->proxyMuxRate);
    for (uint32_t& profile : codecProfiles)
        profile = 255;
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
