#pragma once
// What the panel menu reads from the card's platform services and asks of
// them, in one table: the items read the same values whatever provides them,
// and tests replace entries with values of their own. (The rear module and
// board identity come from platform.h directly.)
//
// Threads: the readers are called by the items under the menu engine's
// mutex and must be quick (they copy state the services keep); the actions
// are deferred by the items and run on the frame link's receive thread
// without the menu's lock.

#include <cstdint>

// The SFP module as the menu sees it.
typedef struct menuSfpView_t {
    bool present;      // a module answers
    bool supported;    // its identifier is one the card supports
    bool receiver;
    bool transmitter;
    bool lossOfSignal; // the receiver reports loss of signal
} menuSfpView_t;

// The link of the network interface "wan".
typedef struct menuEthView_t {
    bool up;
    unsigned speed;    // Mbit/s
    bool fullDuplex;
    bool autoneg;
} menuEthView_t;

typedef struct menuPlatform_t {
    // The input-video status word as last probed (VIDEOSTATUS: FORMAT bits
    // 0-5, MODE 6-7, LOCKED 9, AUD_GRP_PRES 10-13) and the receiver word
    // (bit 2: no carrier).
    void (*videoStatus)(uint16_t* status, uint16_t* receiver);
    uint8_t (*gs2960StatusByte)();    // bit 5: the 1/1.001 rate
    uint8_t (*gs2960Level3g)();       // 3G level index (0-3: A, B, B2, none)
    int (*metadataValid)();           // Dolby metadata present
    uint8_t (*programConfig)();       // the metadata's programme configuration code
    // The link of "wan": false when the interface is unknown.
    bool (*ethStatus)(menuEthView_t* out);
    // The FPGA's version word (REV bits 0-4, MIN 5-9, MAJ 10-14) and build number.
    void (*fpgaVersion)(uint16_t* version, uint16_t* build);
    uint8_t (*testPatternMode)();     // 0 off, 1 colour bars, 2 lip sync
    void (*sfp)(menuSfpView_t* out);

    // Actions (deferred: receive thread, no menu lock).
    void (*setTestPattern)(uint8_t mode);     // stored, applied, the codec told, 4353 published
    void (*applyInputSelection)();            // block byte 41 to the FPGA and the GS2986
    void (*applyBypass)();                    // block byte 39 to the GS2986
    // The card's address, net mask and gateway to the interface "wan".
    void (*setNetworkAddress)(const uint8_t address[4], const uint8_t netmask[4], const uint8_t gateway[4]);

    // The menu opened (1) or closed (0) on this card: the status LED blinks
    // while it is open. Called by the engine under its mutex; must only
    // store the flag.
    void (*panelOpen)(int open);
} menuPlatform_t;

extern menuPlatform_t menuPlatform;
// The card's own services; tests restore the table with this.
extern const menuPlatform_t menuPlatformDefaults;
