#pragma once
// The firmware's one table of services, in table order: init, start, enable,
// pause and stop all walk it front to back.

#include "service.h"

enum {
    SRVC_DEVICE_MANAGER = 0,
    SRVC_PROBING,
    SRVC_PCODE_PROCESSOR,
    SRVC_DEBUGER,
    SRVC_PLATFORM_LED,
    SRVC_CONFIG_MANAGER,
    SRVC_WATCHDOG_MG1,
    SRVC_WATCHDOG_SM,
    SRVC_PCODE_SERVER,
    SRVC_CAT55X_HANDLER,
    SRVC_GO29XX_HANDLER,
    SRVC_PLATFORM_ETH,
    SRVC_HALVEX,
    SRVC_PLATFORM_ALARMS,
    SRVC_PLATFORM_CODEC,
    SRVC_PLATFORM_CODEC_MONITOR,
    FIRMWARE_SERVICE_COUNT
};

// Written only by the main thread (through the framework); other threads
// reach a service's descriptor here (e.g. &firmwareServices[SRVC_PCODE_SERVER]).
extern service_t firmwareServices[FIRMWARE_SERVICE_COUNT];
