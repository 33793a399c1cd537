#pragma once
// The GS2960 SDI receiver (device 7): its start-up set-up, the reset pulse
// on GPIO 48, and the decoder of its status probe "GS2960_status" (registers
// 0-131 every 4 ticks).
//
// What the card reads of the chip's status (the rest it only keeps):
//   register 6      the detected video format; a change is kept, not published
//   register 7      bits 8-13: the detected standard
//   register 0x22   bit 15 and bit 14: the 3G mapping (10: level B), bit 13:
//                   the 1/1.001 rate. Its high byte is the "GS2960 status
//                   byte" of frame parameter 4147 and the menu (bit 5 = the
//                   1/1.001 rate); bit 13 is passed on to the FPGA (0x3018).
// The 3G level index of parameter 4147 and the menu (0 " A", 1 " B") is 1
// while gs2960Condition holds: register 0x22 is 10xxxxxx xxxxxxxx and the
// standard of register 7 is neither 60 nor 29.
//
// Threads: platformGs2960Init and gs2960Setup on the main thread at start-up;
// gs2960StatusProbe, gs2960ResetPulse and the set-up after a reset on the
// probing thread; the getters on any thread (they copy under the GS2960
// mutex).

#include "probing/probing.h"

#include <cstdint>

#define GS2960_REGISTERS 132u
#define GS2960_REGISTER_FORMAT 6u
#define GS2960_REGISTER_STANDARD 7u
#define GS2960_REGISTER_STATUS 0x22u
#define GS2960_STATUS_RATE_1001 0x2000u  // bit 13 of register 0x22
#define GS2960_SETUP_0 0x5A1Fu           // register 0
#define GS2960_SETUP_1 0x141Fu           // register 1
#define GS2960_RESET_GPIO 48u
#define GS2960_RESET_LOW_MS 1u

// Keeps the shared memory and log handle (an assertion stops the program
// when either is missing), clears the status copies, binds the decoder and
// enables the probe. 0.
int platformGs2960Init(void* sharedMemory, const char* log);
// Writes the two set-up words to registers 0 and 1 in one access, then the
// FPGA's deserializer (0x0150). 0, or 1 when the chip refused the write.
int gs2960Setup();
// Disables the probe, holds the chip in reset (GPIO 48 low) for 1 ms,
// releases it and enables the probe again. 0.
int gs2960ResetPulse();
// Decoder of "GS2960_status" (probing thread).
void gs2960StatusProbe(probe_t* probe);

// The high byte of register 0x22 as last stored: bit 5 the 1/1.001 rate.
uint8_t gs2960StatusByte();
// The 3G level index: 1 (level B) while the condition holds, else 0 (level A).
uint8_t gs2960Level3g();
