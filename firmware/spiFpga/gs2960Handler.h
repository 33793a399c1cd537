#pragma once
// The gs2960Handler service: a poller of the GS2960's registers 6 and 0x22
// (one word each, access priority 0) that keeps each value when it changes
// and then calls up to 5 registered callbacks with both values. It is
// defined with its descriptor but is not in the firmware's service list, so
// it does not run on this card (the probing service reads the GS2960).
//
// Threads: registration before the service starts; the run hook and the
// callbacks on the service thread.

#include "common/service.h"

#include <cstdint>

#define GS2960_HANDLER_CALLBACKS 5
#define GS2960_REGISTER_FORMAT 6
#define GS2960_REGISTER_LOCK 0x22

typedef void (*gs2960Callback_t)(uint16_t register6, uint16_t register22);

// Ignores a null callback and a sixth one.
void gs2960RegisterCallback(gs2960Callback_t callback);

status gs2960HandlerInit(service_t* service);
status gs2960HandlerRun(service_t* service);

// The service's descriptor ("gs2960Handler", "ryn.firmware.gs2960Srvc", 90).
extern service_t gs2960HandlerService;
