#include "platformHooks.h"

#include "codecControl/codecJobs.h"
#include "frameLink/frameParameters.h"

#include <cstdio>

namespace {

// ---- Services not built yet: each default only says what it would do. ----

int hookEthSetLinkMode(const char* name, uint8_t ethcfg)
{
    printf("platform: link mode %u of %s (Ethernet service not built yet)\n", ethcfg, name);
    return 0;
}

void hookInputSelectionInit(void*, const char*)
{
    printf("platform: input selection init (not built yet)\n");
}

void hookGs2986Init(void*, const char*)
{
    printf("platform: GS2986 init and start-up write (not built yet)\n");
}

void hookGs2960Init(void*, const char*)
{
    printf("platform: GS2960 init and set-up (not built yet)\n");
}

void hookSfpInit(void*, const char*)
{
    printf("platform: SFP init (not built yet)\n");
}

void hookFpgaInit(void*, const char*)
{
    printf("platform: FPGA init (not built yet)\n");
}

void hookApplyInputSelection()
{
    printf("platform: apply input selection (not built yet)\n");
}

void hookLedApply()
{
    printf("platform: apply LED state (not built yet)\n");
}

void hookFpgaReadVersion()
{
    printf("platform: read FPGA version (not built yet)\n");
}

void hookFpgaApplyParameters()
{
    printf("platform: apply FPGA parameters (not built yet)\n");
}

// Built: the codec control queues it when the codec is connected and the
// streaming service is up.
void hookCodecQueueFullConfig()
{
    codecRequestFullConfig(0);
}

// Built: the frame link sends it (nothing while the link is closed).
void hookPublishParameter(uint16_t id, uint16_t address)
{
    publishParameter(id, address, nullptr);
}

} // namespace

const platformHooks_t platformHooksDefaults = {
    hookEthSetLinkMode,      hookInputSelectionInit,  hookGs2986Init, hookGs2960Init,
    hookSfpInit,             hookFpgaInit,            hookApplyInputSelection,
    hookLedApply,            hookFpgaReadVersion,     hookFpgaApplyParameters,
    hookCodecQueueFullConfig, hookPublishParameter,
};

platformHooks_t platformHooks = platformHooksDefaults;
