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
// from the last one sent.
void setCardAlarmState(int on);

// One pass of the evaluation (what the run hook does once a second).
void alarmsEvaluate();

// The alarm status: bit i of byte i >> 3 is alarm i.
void getAlarmStatus(uint8_t out[4]);
// The card alarm state last sent (0 or 1).
uint8_t getCardAlarmState();
