#pragma once
// The two watchdogs of the codec control: MonitoringWatchDogMG1 pings the
// codec processor and has it reset when it stops answering;
// MonitoringWatchDogSM measures the streaming service's CPU share and, when
// it stays above 89 %, has its server and relays set up again. Both are one
// generic watchdog service that calls its check, then sleeps its period.
// Their findings are status bits 0 (codec silent) and 1 (streaming service
// overloaded).
//
// Threads: each watchdog runs on its own service thread (SCHED_FIFO 99). The
// ping check holds no lock while ping runs (at most about 2 s); the CPU check
// holds the codec mutex for one sample (two small /proc reads).

#include "common/service.h"

#include <atomic>
#include <cstdint>

#define WATCHDOG_PING_PERIOD_US 3000000u      // between two pings
#define WATCHDOG_PING_FIRST_US 15000000u      // before the first ping
#define WATCHDOG_PING_FAILED_US 35000000u     // after a failed ping (the codec restarts)
#define WATCHDOG_CPU_PERIOD_US 1000000u
#define WATCHDOG_CPU_LIMIT 89u                // percent; above it counts as high
#define WATCHDOG_CPU_HIGH_CHECKS 10u          // high checks in a row that flag the service
#define WATCHDOG_PROC_LINE 512

// Check results (informative; the run hook ignores them).
enum { WATCHDOG_DONE = 0, WATCHDOG_NO_RESULT = 2, WATCHDOG_NOT_NOW = 3 };

// A watchdog service's user data.
typedef struct watchDogRecord_t {
    std::atomic<uint32_t> period;   // microseconds slept after each check; the check may change it
    int (*check)(service_t* service);
    void* checkState;
} watchDogRecord_t;

typedef struct codecPingState_t {
    int first;   // 1 until the first check
    int failed;  // the last ping failed
} codecPingState_t;

// CPU watch of the streaming service (codec mutex). Totals in clock ticks.
typedef struct streamingCpuWatch_t {
    bool valid;          // a previous sample exists
    uint8_t highCount;   // consecutive checks above the limit
    uint64_t previousSystem, system;
    uint64_t previousProcess, process;
    uint32_t missingPid; // the process id last found gone (0: none)
} streamingCpuWatch_t;

extern codecPingState_t codecPingState;
extern streamingCpuWatch_t streamingCpuWatch;
extern watchDogRecord_t codecPingWatchDog;     // user data of MonitoringWatchDogMG1
extern watchDogRecord_t streamingCpuWatchDog;  // user data of MonitoringWatchDogSM

// Run hook of both watchdogs: check, sleep the period (scaled by the card's
// time scale), while the service is running. Pausing or stopping the service
// ends the sleep, and the thread, at once.
status watchDogMonitoringRun(service_t* service);
// Stop hook of both watchdogs: nothing to release. Having one makes the
// framework wake the thread, which then ends (also one never enabled).
status watchDogMonitoringStop(service_t* service);

// One ping of the codec's host name ("ping -c 1 -W 1 -w 2 codec", run
// directly, output discarded, at normal scheduling). The first call only
// sets the 15 s start delay. A failed ping sets status bit 0, queues the
// codec job "Reset" and makes the next ping come 35 s later; an answer
// clears the bit. A ping that cannot run changes nothing. Each change of the
// bit is logged after it is made and told to the codec control
// (codecPingAnswered).
int codecPingCheck(service_t* service);
// The program run as ping (default "ping", looked up in PATH); tests inject
// a stand-in. Set before the watchdog runs.
void codecPingSetProgram(const char* program);

// One CPU sample of the streaming service from the kernel's /proc/stat and
// /proc/<pid>/stat (not the card root's: the kernel's view of the process).
// A process that is gone has the codec control check the service at once
// (codecRequestServiceCheck), once per process id.
int streamingManagerCpuCheck(service_t* service);
// Reads the first line of `path` (a /proc file) into `line`, at most
// WATCHDOG_PROC_LINE - 1 characters; false when it cannot.
typedef bool (*streamingCpuReader_t)(const char* path, char* line);
// Tests inject a stand-in for the /proc reads; null puts the kernel's back.
// Set while the CPU watchdog does not run.
void streamingCpuSetReader(streamingCpuReader_t reader);
// Forgets every sample (caller holds the codec mutex).
void streamingCpuWatchReset();
