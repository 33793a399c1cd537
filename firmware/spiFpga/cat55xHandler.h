#pragma once
// The cat55xHandler service: keeps the plug-in module (device 8,
// MODULE-SIMM72) alive. Each cycle writes, as separate synchronous writes at
// access priority 1: 0xFB, 0xFB, 0xFB, then 0x82 0x81; 50 ms later 0xFF;
// then sleeps 1 s. Results are not checked.
//
// Threads: the run hook on the service thread (SCHED_FIFO 49); the stop
// hook on the main thread cuts the sleeps short.

#include "common/service.h"

#define CAT55X_DEVICE 8
#define CAT55X_PRIORITY 1
#define CAT55X_SETTLE_MS 50
#define CAT55X_PERIOD_MS 1000 // scaled by the card's time scale

status cat55xInit(service_t* service);
status cat55xRun(service_t* service);
status cat55xStop(service_t* service);
