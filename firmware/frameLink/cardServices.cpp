/*
 * Fills the writable call table from a constant set of defaults, so replaced entries can be put
 * back later.
 */
#include "cardServices.h"

#include "legacyUpgrade.h"
#include "menu/menuEngine.h"
#include "menu/menuTree.h"
#include "upgradeControl.h"

const cardServices_t cardServicesDefaults = {
    legacyUpgradeInit,
    legacyUpgradeActive,
    upgradeStatusGet,
    upgradeStatusWatcherStart,
    upgradeCommand,
    legacyUpgradeCommand,
    menuTreeInit,
    menuCommand,
};

cardServices_t cardServices = cardServicesDefaults;
