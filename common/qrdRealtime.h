#pragma once
// Whether threads may take real-time scheduling (SCHED_FIFO).
//
// The card runs its event loops and service threads under SCHED_FIFO. Tests
// and the simulated card share a small machine with other work: there a busy
// real-time loop could starve everything else, so they set
// QRD_NO_SCHED_FIFO=1 and the threads keep the normal policy. Unset (always
// so on the card), empty or any other value: real time is allowed.
// Thread-safe; reads the environment on every call.

// False when QRD_NO_SCHED_FIFO is "1".
bool qrdRealtimeAllowed();
