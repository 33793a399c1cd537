#pragma once
// The frame parameters: the numbered values through which the frame
// controller sees the card. A parameter's value is a short byte string sent
// in a frame-link message whose command is the parameter id; the controller
// asks with GET = id - 1 and changes it with SET = id + 1 (card command
// handler). Multi-byte numbers are big-endian.
//
// Threads: any (frame link receive thread, menu tick, platform, codec,
// SFP, flush and watchdog threads). Each call builds its value in a buffer
// of its own, so concurrent publications never mix their bytes; getters
// read the parameter block, the platform settings and the services' state
// through their own locks.

#include <array>
#include <cstddef>
#include <cstdint>

#define FRAME_PARAMETER_COUNT 46
// Largest value: byte 0 and a whole preset.
#define FRAME_PARAMETER_VALUE_MAX 128

// Ids used by name elsewhere.
#define FRAME_PARAMETER_ALARM_STATE 7
#define FRAME_PARAMETER_CARD_STATUS 9
#define FRAME_PARAMETER_BAUD_ANSWER 293
#define FRAME_PARAMETER_NETWORK 69
#define FRAME_PARAMETER_BUILD_NUMBER 4115
#define FRAME_PARAMETER_ALARM_LEVELS 4129
#define FRAME_PARAMETER_ALARM_REPORTS 4132
#define FRAME_PARAMETER_ALARM_STATES 4135
#define FRAME_PARAMETER_ETH_CONFIG 4174
#define FRAME_PARAMETER_ETH_LINK 4138
#define FRAME_PARAMETER_VIDEO_STATUS 4147
#define FRAME_PARAMETER_AUDIO_STATUS 4228
#define FRAME_PARAMETER_DOWNMIX 4230
#define FRAME_PARAMETER_TEST_PATTERN 4353
#define FRAME_PARAMETER_STATUS_BITS 4391
#define FRAME_PARAMETER_PRESET 4406
#define FRAME_PARAMETER_HOSTNAME 4417
#define FRAME_PARAMETER_UPDATE 4437
#define FRAME_PARAMETER_REBOOT_REQUESTED 4440
#define FRAME_PARAMETER_FLAG 4442
#define FRAME_PARAMETER_ASPECT_RATIO 4595
#define FRAME_PARAMETER_CAPTIONS 4597
#define FRAME_PARAMETER_TELETEXT 4599
#define FRAME_PARAMETER_TIME_CODE 4602
#define FRAME_PARAMETER_INPUT_STATES 4621
#define FRAME_PARAMETER_INPUT_SELECTION 4623
#define FRAME_PARAMETER_INVERTED_FLAG 4626
#define FRAME_PARAMETER_BYPASS 4629
#define FRAME_PARAMETER_SFP_STATUS 4632
#define FRAME_PARAMETER_REAR 4637
#define FRAME_PARAMETER_SFP_IDENTITY 4639
#define FRAME_PARAMETER_SFP_TEMPERATURE 4641
#define FRAME_PARAMETER_SFP_VOLTAGE 4644
#define FRAME_PARAMETER_SFP_POWER 4647
#define FRAME_PARAMETER_SFP_BIAS 4653
#define FRAME_PARAMETER_METADATA_STATUS 4852
#define FRAME_PARAMETER_METADATA 4854
#define FRAME_PARAMETER_PROGRAM_CONFIG 4857
#define FRAME_PARAMETER_PROGRAM 4860
#define FRAME_PARAMETER_ENCODER 4897
#define FRAME_PARAMETER_ZEROS 4900
#define FRAME_PARAMETER_AUDIO 4902
#define FRAME_PARAMETER_STREAM 4913
#define FRAME_PARAMETER_BOARD_VARIANT 65411
#define FRAME_PARAMETER_FPGA_REGISTERS 65473
#define FRAME_PARAMETER_BUILD_DATE 65409

// Writes the value into `out` (FRAME_PARAMETER_VALUE_MAX bytes) and returns
// its length. The argument, where a parameter takes one: 4406, 4860 and 293
// the request's payload (at least 1, for 293 2 bytes; null: preset 255,
// programme 0, a rate code without a switch); 4138 an ethLinkStatus_t
// (null: the monitor's current status of "wan").
typedef size_t (*frameParameterGetter_t)(const void* argument, uint8_t* out);

typedef struct frameParameter_t {
    uint16_t id;
    frameParameterGetter_t get;
} frameParameter_t;

extern const std::array<frameParameter_t, FRAME_PARAMETER_COUNT> frameParameterTable;

// The value of parameter `id` into out: its length, or -1 when the id is
// not in the table.
int frameParameterValue(uint16_t id, const void* argument, uint8_t out[FRAME_PARAMETER_VALUE_MAX]);

// Sends the parameter as one frame-link message with command = id. Address
// bit 15 set: a reply to address AND 0xFF; 24: a notification; any other:
// a message to that address. 0 when queued; -1 when the id is not in the
// table (nothing is sent) or the link refused the message.
int publishParameter(uint16_t id, uint16_t address, const void* argument);

// Publishes 69, 4129, 4132, 4174, 4353, 4417, 4623, 4626, 4629, 4230,
// 4599, 4854, 4897, 4902, 4913, 4437 and 4621 to the address.
void publishAllParameters(uint16_t address);

// Sets parameter 4442, a flag kept in memory that only command 4443 sets:
// 1 when it changed.
int frameParameterSetFlag(uint8_t value);
