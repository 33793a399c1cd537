#pragma once
// The frame link's calls into upgrade control and the panel menu, through
// one table: the link reaches them by their entries, and tests replace
// entries to watch the calls. (The platform services are called directly.)
//
// Threads: called on the caller's thread (frame link receive thread, menu
// and attention-line threads). Entries must not block for long: the frame
// link's receive thread waits for them.

#include <cstddef>
#include <cstdint>

typedef struct cardServices_t {
    // ---- Upgrade control ----
    void (*legacyUpgradeInit)();
    int (*legacyUpgradeActive)();
    uint8_t (*upgradeStatus)();
    void (*upgradeStatusWatcherStart)();
    // System command 23 (answers the controller itself).
    void (*upgradeCommand)(uint8_t address, const uint8_t* payload, uint16_t length);
    // Card-owned 23 (sub-command 17, or 0 during a legacy upgrade) and 24.
    void (*legacyUpgradeCommand)(uint8_t address, uint16_t command, const uint8_t* payload, uint16_t length);

    // ---- Panel menu ----
    // The menu reads the card name set by the controller with frameLinkCardName.
    void (*menuTreeInit)(const char* logger, void* root);
    // 1 when handled, 0 when not (the link then answers NAK 11).
    int (*menuCommand)(uint8_t address, uint16_t command, const uint8_t* payload, uint16_t length);
} cardServices_t;

extern cardServices_t cardServices;

// The defaults; tests restore them with this.
extern const cardServices_t cardServicesDefaults;
