#pragma once
// The alarms service (service "platformAlarms"): once a second it evaluates
// the card's 29 alarm conditions, publishes the active ones as the 32-bit
// alarm status (frame parameter 4135), sets the LED to the highest severity
// among the active alarms and tells the frame controller (command 7 to
// address 24) whether any active alarm is marked for reporting. The operator
// sets each alarm's severity (2 bits of parameter bytes 7-14) and report
// flag (a bit of bytes 23-26).
//
// Alarms: 0 none; 1 no rear; 2 rear or SFP not supported; 3 optical rear
// without SFP; 4 electrical no carrier; 5 optical no carrier; 6 electrical
// no lock; 7 optical no lock; 8/9 SFP receiver power warning/alarm; 10/11
// transmitter power; 12/13 SFP temperature; 14/15 SFP bits 9-8; 16 no AFD;
// 17 no VLI; 18 no WSS; 19 no Dolby metadata; 20/21 teletext; 22 no time
// code; 23 test pattern on; 24-27 audio groups 1-4 absent; 28 Ethernet link
// of "wan" down. 16-22 and 24-27 are also active while the selected input is
// lost (any of 4-7). Only 1-9 and 13 count for the LED and the report.
//
// Latched causes (platformFpga.h) are taken once per pass in one atomic
// step, so a cause latched by the probing thread during a pass counts in
// the next pass and every alarm of the table can fire.
//
// Threads: the run hook on the service thread; alarmsEvaluate on the caller's
// thread (the run hook, or a test); the getters on any thread.

#include "common/service.h"

#include <cstdint>

#define ALARM_COUNT 29u
#define ALARM_PERIOD_MS 1000u
#define ALARM_NOTIFY_COMMAND 7u

status alarmsInit(service_t* service);
status alarmsRun(service_t* service);
status alarmsStop(service_t* service);

// Keeps the host shared memory and the log handle for the alarms service
// (called by the probing service's init). 0, or invalidParam without shared
// memory (the log handle is kept either way).
status alarmsSetContext(void* sharedMemory, const char* log);
// Sends command 7 with the value (0 or 1) to address 24 when it differs
// from the last one sent; one the frame link did not take is sent again on
// the next call.
void setCardAlarmState(int on);

// One pass of the evaluation (what the run hook does once a second).
void alarmsEvaluate();

// The alarm status: bit i of byte i >> 3 is alarm i.
void getAlarmStatus(uint8_t out[4]);
// The card alarm state as last evaluated (0 or 1).
uint8_t getCardAlarmState();

// ---- The evaluation itself (pure), for the run hook and the tests ----

// What one pass looks at.
typedef struct alarmInputs_t {
    uint8_t rearId;
    int rearUnsupported;
    int rearHasFiber;
    int sfpReported;           // the SFP poller has looked at least once
    int sfpModulePresent;
    int sfpSupportedPresent;
    int sfpUnsupportedPresent;
    int sfpDirections;         // bit 0 receiver, bit 1 transmitter
    int sfpReceiverSignal;     // -1 unknown, 0 loss of signal, 1 signal
    uint16_t sfpWarnings;      // A2 116 | 117 << 8
    uint16_t sfpAlarms;        // A2 112 | 113 << 8
    int optical;               // parameter byte 41 bit 0: the optical input is selected
    uint32_t latch;            // the causes taken from the FPGA's latch for this pass
    uint8_t testPattern;
    int ethKnown;              // the Ethernet status of "wan" could be read
    uint8_t ethLink;
} alarmInputs_t;

// The active alarms, bit i = alarm i.
uint32_t alarmsActive(const alarmInputs_t* in);
// From the active alarms and parameter bytes 7-14 (severities) and 23-26
// (report flags): the highest severity of an active alarm that counts for
// the LED (0 when none), and whether one of them is marked for reporting.
void alarmsJudge(uint32_t active, const uint8_t severities[8], const uint8_t reports[4], uint8_t* colour,
                 int* report);
