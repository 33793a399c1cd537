#pragma once
// The frame link's calls into other services: the platform services that
// are not built yet (FPGA, SDI chips, Ethernet, LED, alarms), upgrade control
// and the panel menu.
//
// Each entry of `cardServices` stands for one operation of such a service.
// Until the service exists its entry answers what the card reports for an
// absent value (zeros, "not handled") and prints, once per entry, that the
// service is missing; a service replaces its entries with its own functions
// when it is built. Two small values that the missing services would keep in
// memory, the LED colour and the test pattern mode, are kept here meanwhile
// so that a SET of them reads back. Tests replace entries to watch the calls.
//
// Threads: called on the caller's thread (frame link receive thread, menu
// and attention-line threads, flush thread, service threads). Entries must
// not block for long: the frame link's receive thread waits for them.

#include <cstddef>
#include <cstdint>

#define CARD_SERVICES_FPGA_STATUS_WORDS 11 // video status block 0x3010-0x301A
#define CARD_SERVICES_AUDIO_CHANNELS 16
#define CARD_SERVICES_DOLBY_PROGRAM_SIZE 41
#define CARD_SERVICES_DOLBY_PROGRAMS 8

// The Ethernet monitor's view of one interface (the part the card reports).
typedef struct ethLinkStatus_t {
    uint32_t index;
    uint8_t link;          // 0 down, 1 up
    uint16_t speed;        // Mbit/s
    uint8_t duplex;        // 0 half, 1 full
    uint8_t autoneg;       // 0 off, 1 on
    uint32_t changeFlags;  // 2 link, 4 speed, 8 duplex, 16 autonegotiation
} ethLinkStatus_t;

typedef void (*ethLinkListener_t)(const ethLinkStatus_t* status);

typedef struct cardServices_t {
    // ---- FPGA ----
    // FPGA version word, high byte first.
    void (*getFpgaVersion)(uint8_t out[2]);
    // The 11 words of the video status block as last probed (host order).
    void (*fpgaVideoStatus)(uint16_t out[CARD_SERVICES_FPGA_STATUS_WORDS]);
    // One byte per audio channel 0-15: bit 0 CHST, 1 FM, 2 SFM, 3-7 DATA_TYPE.
    uint8_t (*fpgaAudioType)(unsigned channel);
    // Caption/teletext status word.
    uint16_t (*fpgaCaptionStatus)();
    // Aspect-ratio codes (ANC, VLI, WSS; 7 bits each) and their presence bits 0-2.
    void (*fpgaAspectRatio)(uint8_t codes[3], uint8_t* presence);
    // Time-code presence, bit 0 VITC, bit 1 LTC.
    uint8_t (*fpgaTimeCodePresence)();
    // Dolby metadata present, and the metadata status word.
    int (*fpgaMetadataValid)();
    uint16_t (*fpgaMetadataStatus)();
    // Programme configuration (2 bytes) and programme n (0-7, 41 bytes) of the
    // metadata parser.
    void (*dolbyProgramConfig)(uint8_t out[2]);
    void (*dolbyProgram)(unsigned n, uint8_t out[CARD_SERVICES_DOLBY_PROGRAM_SIZE]);
    uint8_t (*testPatternMode)();
    void (*setTestPatternMode)(uint8_t mode);
    void (*fpgaApplyTestPattern)();
    void (*fpgaApplyNonPcmBypass)();
    void (*fpgaApplyDownmix)();
    void (*fpgaApplyTeletextPages)();
    void (*fpgaApplyMetadataSource)();
    void (*fpgaApplyAudioSelect)();

    // ---- SDI chips ----
    uint8_t (*gs2960StatusByte)();   // bit 5: see frame parameter 4147
    uint8_t (*gs2960Level3g)();      // 3G level index, 0-63
    // Re-applies the reclocker bypass and input selection to the GS2986.
    void (*applyBypass)();

    // ---- Ethernet ----
    // 0, or 1 for an unknown interface (out untouched).
    int (*ethGetStatus)(const char* name, ethLinkStatus_t* out);
    int (*ethSetAddress)(const char* name, const uint8_t address[4], const uint8_t netmask[4],
                         const uint8_t gateway[4]);
    void (*ethRegisterListener)(ethLinkListener_t listener);

    // ---- LED ----
    uint8_t (*getLedColour)();
    // Stores the colour; publishes frame parameter 9 when it changed.
    void (*setLedColour)(uint8_t colour);

    // ---- Alarms ----
    uint8_t (*alarmCardState)();      // 0 or 1
    void (*alarmStates)(uint8_t out[4]);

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
