#pragma once
// The pcodeProcessor service: pcodes, the card's binary control messages,
// are submitted one at a time through a one-slot mailbox and dispatched on
// the service thread to the handlers registered for their class and id.
//
// pcode layout (multi-byte fields big-endian):
//   byte 0   class x 10 (class 1 is the byte 10)
//   byte 1   id within the class
//   2-3      payload length
//   4 ...    payload
// A whole pcode is shorter than 4096 bytes.
//
// set-device pcode (class 1, id 1), 16 bytes:
//   0: 10  1: 1  2-3: 12  4: device  5-6: setId  7-8: subId  9-12: value  13-15: 0
// apply pcode: 10, 3, 0, 0.

#include "common/service.h"

#include <cstdint>

#define PCODE_MAX_LENGTH 4096
#define PCODE_HEADER_SIZE 4
#define platform_MAX_PCODE_CLASS 5
#define platform_MAX_PCODE_ID 30

#define PCODE_CLASS_SET_DEVICE 10
#define PCODE_ID_SET_DEVICE 1
#define PCODE_ID_APPLY 3
#define PCODE_SET_DEVICE_SIZE 16
#define PCODE_SET_DEVICE_PAYLOAD 12
#define PCODE_SET_DEVICE_ANY_DEVICE 255
#define PCODE_SET_DEVICE_ANY_ID 0xFFFF
// setId the host puts in every set-device pcode it sends.
#define PCODE_SET_DEVICE_HOST_SET_ID 0x00EE

// Set-device ids of the card's vocabulary (subId of a set-device pcode).
#define PCODE_SET_DEVICE_VIDEO_FORMAT 0
#define PCODE_SET_DEVICE_AUDIO_FORMAT 1
#define PCODE_SET_DEVICE_LUMA_TOO_HIGH_ID 48
#define PCODE_SET_DEVICE_LUMA_NUMBER_HITS_ID 64
#define PCODE_SET_DEVICE_LOUDNESS_CHANNEL_SELECTION_ID 192
#define PCODE_SET_DEVICE_VIDEO_INPUT_MODES_ID 272
#define PCODE_SET_DEVICE_AUDIO_INPUT_MODES_ID 273
#define PCODE_SET_DEVICE_HIGHQ_VIDEO 274
#define PCODE_SET_DEVICE_LOWQ_VIDEO 275
#define PCODE_SET_DEVICE_VIDEO_FRAME_RATE 276
#define PCODE_SET_DEVICE_DISPLAY_FRAME 277
#define PCODE_SET_DEVICE_ADAPTIVE_BITRATE 278
#define PCODE_SET_DEVICE_AUDIO_ENCODING 279
#define PCODE_SET_DEVICE_AUDIO_MODE 280
#define PCODE_SET_DEVICE_AUDIO_SAMPLE_RATE 281
#define PCODE_SET_DEVICE_AUDIO_BITRATE 282
#define PCODE_SET_DEVICE_SDI_OUT_AUDIO_SELECTION_ID 283
#define PCODE_SET_DEVICE_SDI_ENABLE 284
#define PCODE_SET_DEVICE_VIDEO_PAT_GEN_ID 285
#define PCODE_SET_DEVICE_AUDIO_TONE_GEN_ID 286
#define PCODE_SET_DEVICE_PVZ_UP_AND_RUNNING 289
#define PCODE_SET_DEVICE_ECHO_SM_RELAY_STATE 290
#define PCODE_SET_DEVICE_AUDIO_AC3_BEHAVIOR 291
#define PCODE_SET_DEVICE_DOLBY_CHANNEL_SELECTION 292
#define PCODE_SET_DEVICE_AUDIO_ANALOG_GAIN 293
#define PCODE_SET_DEVICE_MUTE_AC3_FORWARD 296
#define PCODE_SET_DEVICE_HIGHQ_VIDEO_BITRATE 297
#define PCODE_SET_DEVICE_LOWQ_VIDEO_BITRATE 298
#define PCODE_SET_DEVICE_ENC_CTRL 300
#define PCODE_SET_DEVICE_INPUT_FRAME_STRUCT 301

// Called on the pcodeProcessor thread with the mailbox bytes, valid during
// the call only. A handler must not submit a pcode itself (it would wait for
// its own mailbox).
typedef status (*pcodeHandler_t)(const uint8_t* pcode, uint32_t length);
typedef void (*setDevicePcodeHandler_t)(uint16_t setId, uint16_t subId, uint32_t value);

// A handler registration, owned and kept alive by the registering module.
typedef struct pcodeHandlerInfo_t {
    pcodeHandler_t handler;
    uint8_t pcodeClass;  // class x 10, as in byte 0
    uint8_t pcodeId;
    struct pcodeHandlerInfo_t* next;  // set by registration
} pcodeHandlerInfo_t;

typedef struct setDevicePcodeHandlerInfo_t {
    setDevicePcodeHandler_t setDevicePcodeHandler;
    uint8_t device;   // 255: any
    uint16_t setId;   // 0xFFFF: any
    uint16_t subId;   // 0xFFFF: any
    struct setDevicePcodeHandlerInfo_t* next;
} setDevicePcodeHandlerInfo_t;

typedef struct pcodeProcessorStats_t {
    uint32_t received;
    uint32_t handled;
    uint32_t withoutHandler;
} pcodeProcessorStats_t;

// Submits one pcode (any thread but the pcodeProcessor thread). Blocks until
// the mailbox is free, i.e. until the previous pcode has been fully handled.
// Returns OK when the pcode was taken; noEntity when it was dropped because
// the service is not running (before its run hook started or after stop);
// invalidParam for a pcode shorter than its 4-byte header. A length of 4096
// or more is a fatal assertion.
status pcodeProcessor(int length, const uint8_t* pcode);
// Appends the record to the chain of its class and id. Registration takes
// no lock: it is done from start/run hooks before pcodes flow.
void registerPcodeHandler(pcodeHandlerInfo_t* info);
// Appends the record to the set-device list (registration order = call order).
void registerSetDevicePcodeHandler(setDevicePcodeHandlerInfo_t* info);
// The class 1 id 1 handler: decodes device, setId, subId and value and calls
// every matching set-device registration. A pcode shorter than 16 bytes is
// refused (logged, invalidParam).
status setDevicePcodeDispatcher(const uint8_t* pcode, uint32_t length);

void pcodeProcessorGetStats(pcodeProcessorStats_t* stats);

status pcodeProcessorInit(service_t* service);
status pcodeProcessorRun(service_t* service);
status pcodeProcessorStop(service_t* service);
