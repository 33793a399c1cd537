#include "cardServices.h"

#include "frameLink.h"
#include "frameParameters.h"

#include <cstdio>

namespace {

void missingLegacyUpgradeInit() {}

int missingLegacyUpgradeActive()
{
    return 0;
}

uint8_t missingUpgradeStatus()
{
    return 0; // idle
}

void missingUpgradeWatcher()
{
    printf("frame link: upgrade control not built yet; the upgrade status file is not watched\n");
}

void missingUpgradeCommand(uint8_t address, const uint8_t* payload, uint16_t length)
{
    printf("frame link: upgrade control not built yet; command 23/%d refused\n", length > 0 ? payload[0] : -1);
    frameLinkNak(address, FRAME_NAK_NOT_NOW);
}

void missingLegacyUpgradeCommand(uint8_t address, uint16_t command, const uint8_t*, uint16_t)
{
    printf("frame link: upgrade control not built yet; legacy upgrade command %u refused\n", command);
    frameLinkNak(address, FRAME_NAK_NOT_NOW);
}

void missingMenuTreeInit(const char*, void*)
{
    printf("frame link: panel menu not built yet; menu commands are answered with NAK 11\n");
}

int missingMenuCommand(uint8_t, uint16_t, const uint8_t*, uint16_t)
{
    return 0;
}

} // namespace

const cardServices_t cardServicesDefaults = {
    missingLegacyUpgradeInit,
    missingLegacyUpgradeActive,
    missingUpgradeStatus,
    missingUpgradeWatcher,
    missingUpgradeCommand,
    missingLegacyUpgradeCommand,
    missingMenuTreeInit,
    missingMenuCommand,
};

cardServices_t cardServices = cardServicesDefaults;
