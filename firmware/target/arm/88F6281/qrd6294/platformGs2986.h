#pragma once
// The GS2986 SDI chip (device 10): its start-up write and the control word
// that carries the input selection and the reclocker bypass.
//
// Control word (register 0x0C): 0x1E23, OR 0x0004 while the optical input is
// selected (parameter byte 41 bit 0), OR 0x0008 when the reclocker is
// bypassed (gs2986ApplyControl's flag 0).
//
// Threads: platformGs2986Init and gs2986Startup on the main thread at
// start-up; gs2986ApplyControl on any thread (frame link, menu, SFP poller,
// main thread); each blocks for one register write.

#include <cstdint>

#define GS2986_REGISTER_STARTUP 0x0002u
#define GS2986_STARTUP_WORD 0x0050u
#define GS2986_REGISTER_CONTROL 0x000Cu
#define GS2986_CONTROL_BASE 0x1E23u
#define GS2986_CONTROL_OPTICAL 0x0004u
#define GS2986_CONTROL_BYPASS 0x0008u

// Keeps the shared memory and log handle (an assertion stops the program
// when either is missing). 0.
int platformGs2986Init(void* sharedMemory, const char* log);
// Register 2 <- 0x0050. 0, or 1 when the write failed.
int gs2986Startup();
// Register 0x0C <- the control word; `reclockerOn` 0 sets the bypass bit.
// 0, or 1 when the parameter block or the write failed.
int gs2986ApplyControl(int reclockerOn);
