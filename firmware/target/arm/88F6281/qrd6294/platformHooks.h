#pragma once
// The platform start-up's calls into services that are not built yet.
//
// Every entry of `platformHooks` stands for one call of the platform
// start-up (or of the rear-module, status and re-apply paths) into another
// platform service: SDI chips, SFP, FPGA, input selection, LED, Ethernet link
// mode, codec configuration and frame-parameter publishing. Until a service
// exists its entry only prints what would be done; the service's own change
// replaces the entry's default in platformHooks.cpp with the real function.
// Tests may replace entries to watch the calls.
//
// Threads: called on the caller's thread (main thread at start-up; frame
// link, menu and watchdog threads for the re-apply and publish paths).

#include <cstdint>

// Frame parameters published by the platform, and the notification address.
#define PLATFORM_PUBLISH_ADDRESS 24u
#define PLATFORM_PARAMETER_REAR 9u
#define PLATFORM_PARAMETER_STATUS_BITS 0x1127u
#define PLATFORM_PARAMETER_REBOOT_REQUESTED 0x1158u
#define PLATFORM_PARAMETER_REAR_CLASS 0x121Du
#define PLATFORM_PARAMETER_INPUT_SELECTION 0x120Fu

struct platformHooks_t {
    // Link mode `ethcfg` (0-4) of interface `name`.
    int (*ethSetLinkMode)(const char* name, uint8_t ethcfg);
    // Registers the input selection's SFP listener.
    void (*inputSelectionInit)(void* sharedMemory, const char* log);
    // GS2986 init and its start-up write.
    void (*gs2986Init)(void* sharedMemory, const char* log);
    // GS2960 init and its set-up.
    void (*gs2960Init)(void* sharedMemory, const char* log);
    void (*sfpInit)(void* sharedMemory, const char* log);
    void (*fpgaInit)(void* sharedMemory, const char* log);
    void (*applyInputSelection)();
    void (*ledApply)();
    void (*fpgaReadVersion)();
    void (*fpgaApplyParameters)();
    // Queues the full codec configuration when the codec is connected.
    void (*codecQueueFullConfig)();
    // Publishes frame parameter `id` to `address`.
    void (*publishParameter)(uint16_t id, uint16_t address);
};

extern platformHooks_t platformHooks;

// The defaults (print only); tests restore them with this.
extern const platformHooks_t platformHooksDefaults;
