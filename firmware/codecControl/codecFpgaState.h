#pragma once
// What the codec jobs read of the FPGA service's state: the input's video
// format, the audio data types and the test pattern. The FPGA service fills
// the table with its own getters when it starts; until then every entry
// reads 0 (SD input, no audio type, no test pattern).
//
// Threads: the entries are called on the codec job thread and must not block;
// the table is written before that thread runs.

#include <cstdint>

#define CODEC_FPGA_AUDIO_CHANNELS 32

typedef struct codecFpgaState_t {
    uint8_t (*formatIsHd)();                   // 1 for an HD input format
    uint8_t (*formatFlagB)();                  // the second format flag of the FORMAT code
    uint8_t (*videoFormat)();                  // FORMAT code: bits 0-5 of the video status
    uint16_t (*audioDataType)(unsigned channel);  // data-type word of channel 0-31
    uint8_t (*testPatternMode)();              // 0 off, 1, 2
} codecFpgaState_t;

extern codecFpgaState_t codecFpgaState;
extern const codecFpgaState_t codecFpgaStateDefaults;
