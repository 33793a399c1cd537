#pragma once
// The codec jobs: what each named job sends, the rules that turn card
// settings into codec settings, and the producers through which the rest of
// the card queues them on the codec job ring (platformCodec.h).
//
// Set-device pcode sent by the jobs, 16 bytes: 10, 1, 0, 12, device 0,
// setId 0x00EE, subId (big-endian u16), value (big-endian u32), 0, 0, 0.
// Apply pcode: 10, 3, 0, 0.
//
// Each set-device job keeps the last value it sent in a cache and sends
// nothing when the value is unchanged (unless forced). The cache takes the
// value only once the pcode was handed to the link, so a failed send is
// retried by the next job.
//
// Threads: producers run on the callers' threads (frame link, menu, probing,
// watchdog, pcode link threads) and only take the queue mutex (and the codec
// mutex for their readiness check). Builders run on the codec job thread only.

#include "platformCodec.h"

#include <cstdint>

#define CODEC_SET_DEVICE_DEVICE 0
#define CODEC_APPLY_WAIT_SECONDS 7
#define CODEC_RESET_GPIO 45
#define CODEC_RESET_LOW_MS 1000         // reset pulse: 0, 1 s, 1, 2 s, 0, 1 s, 1
#define CODEC_RESET_HIGH_MS 2000

// The codec reset line and the waits of its pulse. Default: GPIO 45 through
// sysfs and the card's scaled sleep; tests replace the entries to record the
// pulse. Written before the job thread runs.
typedef struct codecResetLine_t {
    void (*write)(int value);
    void (*sleepMs)(uint64_t ms);
} codecResetLine_t;
extern codecResetLine_t codecResetLine;
extern const codecResetLine_t codecResetLineDefaults;

// Producers: 0 when everything was queued (or, for those that need it, the
// codec control is not ready and nothing was queued), 1 when the ring had no
// room for all of their jobs (nothing queued).
// Not checked for readiness:
// The 14 jobs of a full configuration; the formats come before the apply.
int codecQueueFullConfig(uint8_t force);
int codecQueueFrameStructure();            // "FrStruc", "Apply"
// Queued only when the codec is connected and the streaming service is up:
int codecRequestFullConfig(uint8_t force);
int codecQueueEncoderControl(uint8_t a, uint8_t b);  // "EncCtrl" a x 16 + b (a, b 0-15)
int codecQueueCheckSystem();               // "ChkSys" (not when one is queued already)
int codecQueueRestart(uint8_t which);      // "Restart" 0 main, 1 proxy, 2 both
int codecQueueVideoFormat(uint8_t force);  // "VidFmt"
int codecQueueFrameRate();                 // "FrmRate"
int codecQueueAudioFormat(uint8_t force);  // "AudFmt"
int codecQueueInputMode();                 // "InMode", "TestEna", "Apply"
int codecQueueVideoBitrate(uint8_t relay); // "VidBr" relay, "Apply"
int codecQueueRateControl();               // "RateCtl", "Apply"
int codecQueuePcmBypass();                 // "NPcmByp", "Apply"
int codecQueueAudioConfig();               // "AudCfg", "Apply"
int codecQueueProfiles();                  // "HqProf", "LqProf", "Apply"

// Reports the relays that run to the codec: subId 290, value bit 1 main
// target not 0, bit 0 proxy target not 0. 0, or 1 when the send failed.
int codecEchoRelayState(const uint8_t targets[CODEC_RELAY_COUNT]);

// The stream's profile, as last sent to the codec, is on (neither "off" nor
// none sent yet). Relay 0 main, 1 proxy.
bool codecProfileOn(unsigned relay);
// The stream's profile, as last sent to the codec, is "off".
bool codecProfileOff(unsigned relay);

// Value rules (pure; exposed for the jobs' tests).
// Main (relay 0) or proxy (relay 1) profile code from the FPGA's format flags
// and the parameter block: 0 and the code, or -1 when a parameter cannot be
// read or holds an index outside 0-5.
int codecProfileCode(unsigned relay, uint8_t* code);
// FORMAT code as the codec wants it (12 -> 1, 24 -> 17).
uint8_t codecVideoFormatCode(uint8_t format);
// Audio format value: 0 none, 1, 2 or 3; -1 when a parameter cannot be read.
int codecAudioFormat(uint8_t* value);

// Job definitions (name, builder, arg, kind) used by the producers and the
// consumer.
codecJob_t codecJobStrPing();
codecJob_t codecJobStrProt();
codecJob_t codecJobStrRefr();
codecJob_t codecJobStrIp(uint8_t relay);
codecJob_t codecJobStrMux(uint8_t relay);
codecJob_t codecJobReset(uint8_t arg);

// Builders (consumer thread; tests call them directly on their own thread).
int codecBuildRateControl(uint8_t arg, codecJobResult_t* result, uint32_t* flags);
int codecBuildProfile(uint8_t relay, codecJobResult_t* result, uint32_t* flags);
int codecBuildVideoBitrate(uint8_t relay, codecJobResult_t* result, uint32_t* flags);
int codecBuildFrameRate(uint8_t arg, codecJobResult_t* result, uint32_t* flags);
int codecBuildFrameStructure(uint8_t arg, codecJobResult_t* result, uint32_t* flags);
int codecBuildAudioConfig(uint8_t arg, codecJobResult_t* result, uint32_t* flags);
int codecBuildInputMode(uint8_t arg, codecJobResult_t* result, uint32_t* flags);
int codecBuildTestEnable(uint8_t arg, codecJobResult_t* result, uint32_t* flags);
int codecBuildPcmBypass(uint8_t arg, codecJobResult_t* result, uint32_t* flags);
int codecBuildApply(uint8_t arg, codecJobResult_t* result, uint32_t* flags);
int codecBuildAudioFormat(uint8_t force, codecJobResult_t* result, uint32_t* flags);
int codecBuildVideoFormat(uint8_t force, codecJobResult_t* result, uint32_t* flags);
int codecBuildEncoderControl(uint8_t arg, codecJobResult_t* result, uint32_t* flags);
int codecBuildCheckSystem(uint8_t arg, codecJobResult_t* result, uint32_t* flags);
int codecBuildRestart(uint8_t which, codecJobResult_t* result, uint32_t* flags);
int codecBuildStreamMux(uint8_t relay, codecJobResult_t* result, uint32_t* flags);
int codecBuildStreamProtocol(uint8_t arg, codecJobResult_t* result, uint32_t* flags);
int codecBuildStreamRefresh(uint8_t arg, codecJobResult_t* result, uint32_t* flags);
int codecBuildStreamPing(uint8_t arg, codecJobResult_t* result, uint32_t* flags);
// arg 0x1n: stop both relays, pulse the reset line, drop the pcode link's
// client. arg 0x0n: stop relay n (0 or 1; both for n above 1). Above: nothing.
int codecBuildReset(uint8_t arg, codecJobResult_t* result, uint32_t* flags);
