#pragma once
// State shared by the codec control's own files (platformCodec, codecJobs,
// codecWatchdogs); other modules go through platformCodec.h and codecJobs.h.

#include "platformCodec.h"
#include "streamingClient.h"

#include <atomic>
#include <cstdint>
#include <mutex>

// The streaming server as the codec control asks for it.
typedef struct codecServerRecord_t {
    uint16_t rtspPort;    // 554
    uint8_t rxProtocol;   // 2
    uint8_t txProtocol;   // 1 UDP or 2 RTP; 0 before the start hook
    uint8_t hiLatency;    // 1
    uint8_t changeFlags;  // bit 0: transmit protocol changed
} codecServerRecord_t;

// Guarded by codecMutex.
typedef struct codecState_t {
    bool connected;       // the codec has sent its first status chunk and not left
    bool serviceUp;       // the streaming service answered with a process id
    bool serviceSilent;   // its last check found it not answering
    bool serverReady;     // its server has been set up ("StrProt") since it was found
    uint32_t servicePid;  // 0: none
    codecServerRecord_t server;
    relayRecord_t relays[CODEC_RELAY_COUNT];
} codecState_t;

extern std::mutex codecMutex;
extern codecState_t codecState;

// Relay running flags (1 running, 0 not, 255 not read yet): written by the
// consumer's read-back and the service check, read by the builders.
extern std::atomic<uint8_t> codecRunning[CODEC_RELAY_COUNT];

// Value caches of the set-device jobs: the last value sent, 255 = none yet.
enum {
    CODEC_CACHE_RATE_CONTROL = 0,
    CODEC_CACHE_MAIN_PROFILE,
    CODEC_CACHE_PROXY_PROFILE,
    CODEC_CACHE_MAIN_BITRATE,
    CODEC_CACHE_PROXY_BITRATE,
    CODEC_CACHE_FRAME_RATE,
    CODEC_CACHE_FRAME_STRUCTURE,
    CODEC_CACHE_AUDIO_CONFIG,
    CODEC_CACHE_INPUT_MODE,
    CODEC_CACHE_TEST_ENABLE,
    CODEC_CACHE_PCM_BYPASS,
    CODEC_CACHE_AUDIO_FORMAT,
    CODEC_CACHE_VIDEO_FORMAT,
    CODEC_CACHE_COUNT
};
#define CODEC_CACHE_NONE 255
extern std::atomic<uint8_t> codecCaches[CODEC_CACHE_COUNT];
// Mux rates last reported by the codec (bytes 68-71, 164-167), 0 = none.
extern std::atomic<uint32_t> codecMuxRateCaches[CODEC_RELAY_COUNT];

// The codec's last reported stream status byte of a relay (status mutex).
uint8_t codecStatusByte(unsigned relay);

// Sleeps `ms` (scaled by the card's time scale) unless the service stops
// first: false when cut short. Consumer thread.
bool codecPause(uint64_t ms);
