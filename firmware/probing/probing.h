#pragma once
// The probing service: a fixed tick of 16683 us (one field at 59.94 Hz) on
// which the card's status registers are read and handed to their decoders.
// The decoders (and the enable flags of the optional probes) belong to the
// FPGA and GS2960 platform services, which bind them into probeTable at
// their init, before the service thread starts; until then a probe has no
// decoder and the optional probes stay disabled.
//
// Schedule: tick n is due at T0 + n x 16683 us. The first tick (n = 1) comes
// at once after the start delay (option -d, seconds, scaled by the card's
// time scale). Ticks missed by a late loop are skipped, not caught up; a
// tick more than 5 s early or late re-synchronises (T0 := now, n := 1).
// Each probe is due every `period` ticks counted from its first tick, with a
// countdown that also runs while the probe is disabled. A decoder is called
// only after a successful read. A tick with nothing to do (no callback
// registered, an even tick or a notification that does nothing, no
// countdown ending) is counted without waking for it: the loop sleeps on to
// the next tick with work.
//
// Threads: one service thread (SCHED_FIFO 99). probeTable and the callback
// registry are written before the thread starts; enable flags are plain
// ints written by the platform services at any time.

#include "common/service.h"

#include <cstdint>

#define PROBING_TICK_US 16683u
#define PROBING_RESYNC_US 5000000
#define PROBING_RUNNER_ID 5
#define PROBING_MAX_CALLBACKS 5
#define PROBE_PHASE_EVEN 0
#define PROBE_PHASE_ODD 1
#define PROBE_PHASE_ANY 3

typedef struct probe probe_t;
typedef void (*probeDecoder_t)(probe_t* probe);

struct probe {
    const char* name;
    int* enable;           // the probe runs only while *enable is not 0; null: always
    int sync;              // 1: deviceIOSync; 0: deviceIOAsync without listener
    int period;            // ticks
    uint8_t phase;         // PROBE_PHASE_ANY, _EVEN or _ODD
    uint8_t device;        // device index
    uint8_t command;       // deviceCommand
    uint8_t priority;      // access priority
    uint32_t registerID;   // bit 30: repeated access to one register
    int count;             // 16-bit words
    uint16_t* buffer;
    probeDecoder_t decoder;
    int listCount;         // optional per-entry enable list (no probe of this card has one)
    int position;          // the entry being read, for the decoder
    const int* list;
    int countdown;         // ticks until due again
};

enum {
    PROBE_FPGA_IN_VID_STATUS = 0,
    PROBE_FPGA_IN_AUD_STATUS,
    PROBE_FPGA_AR_STATUS,
    PROBE_FPGA_TC_STATUS,
    PROBE_FPGA_CC_STATUS,
    PROBE_FPGA_CC_DATA_CNT,
    PROBE_FPGA_MD_STATUS,
    PROBE_FPGA_DOLBY_MD,
    PROBE_GS2960_STATUS,
    PROBE_COUNT
};

extern probe_t probeTable[PROBE_COUNT];

// A tick callback: (tick number, 1) for divisor 1, else (phase, phase).
typedef void (*probingCallback_t)(uint32_t first, uint32_t second);

// Adds a callback while fewer than 5 are registered; a missing function or a
// divisor of 0 is ignored. Called on a tick whose number modulo the divisor
// equals the phase (every tick for divisor 1).
void probingRegisterCallback(probingCallback_t callback, uint32_t divisor, uint32_t phase);

// The clock of the schedule: wall-clock microseconds and a sleep. Tests
// inject their own; null restores the real one.
typedef struct probingClock_t {
    uint64_t (*nowUs)(void);
    void (*sleepUs)(uint64_t us);
} probingClock_t;
void probingSetClock(const probingClock_t* clock);

// The schedule's state and its one step: decides the number of the next
// tick from the time now and returns how long to sleep before it (0: none).
typedef struct probingSchedule_t {
    uint64_t t0;   // base time, us
    uint64_t last; // end of the previous tick's probes, us
    uint32_t n;    // tick number
} probingSchedule_t;
uint64_t probingNextTick(probingSchedule_t* schedule, uint64_t nowUs);

status probingInit(service_t* service);
status probingStart(service_t* service);
status probingRun(service_t* service);
status probingStop(service_t* service);
