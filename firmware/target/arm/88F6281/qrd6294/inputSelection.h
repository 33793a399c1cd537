#pragma once
// Bypass control: the choice between the electrical and the optical (SFP)
// input (parameter byte 41 bit 0: 0 electrical, 1 optical) and the reclocker
// bypass (byte 39 bit 0), applied to the FPGA (FIBER_SEL, bit 0 of 0x3013)
// and the GS2986's control word, taking the fitted hardware into account:
// the optical input stays selected only while the rear has the optical input
// and a supported module with a receiver is fitted (or the SFP poller has not
// reported yet).
//
// Threads: any (platform start-up, rear-module poll on the main thread, frame
// link and menu threads, the SFP poller's thread). Each call blocks for a
// register read and two writes.

#include <cstdint>

// Keeps the shared memory and log handle and registers
// inputSelectionSfpListener with the SFP poller. 0.
int inputSelectionInit(void* sharedMemory, const char* log);
// The selection the hardware allows into *out (0 or 1). 0 when byte 41 stays
// as it is; 1 when the optical selection was dropped and byte 41 changed; -1
// when the parameter block cannot be read.
int resolveInputSelection(int* out);
// Resolves, writes FIBER_SEL, then applyBypass. 0, or 1 when resolving failed.
int applyInputSelection();
// gs2986ApplyControl with NOT (byte 39 bit 0). 0, or 1 when byte 41 cannot
// be read.
int applyBypass();
// SFP poller listener: on a module change that drops the optical selection,
// re-applies it and publishes 4623 and 4621. 0.
int inputSelectionSfpListener(uint32_t* changes);
