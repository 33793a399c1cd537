#pragma once
// The SFP module as the rest of the card sees it: the change listener that
// turns the SFP poller's changes (deviceManager/sfp/sfpPoller.h) into
// published frame parameters, and the accessors through which the alarms
// and the input selection read the poller's state. (The frame parameters
// and the panel menu need several fields of one moment and take one whole
// copy with sfpPollerSnapshot instead.)
//
// Threads: platformSfpInit on the main thread at start-up; sfpChangeListener
// on the SFP poller's thread; the accessors on any thread (each takes one
// consistent copy of the poller's state).

#include <cstdint>

// Keeps the shared memory and log handle (an assertion stops the program
// when either is missing) and registers sfpChangeListener with the poller. 0.
int platformSfpInit(void* sharedMemory, const char* log);
// The poller's listener: publishes 4632 (mask 0x060F), 4639 (bit 4), 4641
// (bit 5), 4644 (bit 7), 4647 (bit 6), 4653 (bit 8), and 4621 (bit 0, or bit
// 9 while the optical input is selected), in that order, to address 24. 0.
int sfpChangeListener(uint32_t* changes);

int sfpStateReported();      // the poller has reported once
int sfpModulePresent();      // a module answers
int sfpSupportedPresent();   // a supported module answers
int sfpUnsupportedPresent(); // a module answers that is not supported
int sfpDirections();         // bit 0 receiver, bit 1 transmitter
// -1 when no module answers or it has no receiver; else 1 while the module
// reports a signal, 0 while it reports loss of signal.
int sfpReceiverSignal();
// 0 without a module; else the reported flags, A2 116 | 117 << 8 (warnings)
// and A2 112 | 113 << 8 (alarms).
uint16_t sfpWarningFlags();
uint16_t sfpAlarmFlags();
