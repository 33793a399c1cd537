// The status items (GENERAL, VIDEO INPUT, EMBEDDED AUDIO, DOLBY METADATA,
// NETWORK: live), MAC ADDRESS and VERSION.
#include "menuItems.h"

#include "frameLink/cardDescriptor.h"
#include "parameters/presets.h"
#include "target/arm/88F6281/qrd6294/platform.h"

#include <cstdio>
#include <cstring>

namespace {

// The label table begins at this rear id, so the column is the id less 15: id 21 reads column 6.
#define MENU_REAR_FIRST_ROW 15
#define MENU_REAR_ROWS 8 // rows 15-22; rows 0-14 name other cards' rear modules and are never shown
#define MENU_REAR_SUPPORTED_FIRST 16
#define MENU_REAR_SUPPORTED_LAST 21
#define MENU_STANDARDS 25
#define MENU_STANDARD_GFX_UNKNOWN 63
#define MENU_MODE_3G 2
#define MENU_LEVELS 4
#define MENU_PROGRAM_CONFIGS 24
#define MENU_GENERAL_PAGES 4
#define MENU_AUDIO_GROUPS 4
#define MENU_INPUT_OPTICAL 0x01          // block byte 41 bit 0
#define MENU_STATUS_LOCKED 0x02          // second status byte (VIDEOSTATUS bit 9)
#define MENU_STATUS_NO_CARRIER 0x04      // third status byte (RECEIVER bit 2)
#define MENU_GS2960_RATE_1001 0x20

// The first index is the board variant (0 for QRD6294, 1 for QRD6394), the second the rear id less
// MENU_REAR_FIRST_ROW. A rear that exists for one board alone has the unsupported text in the
// other row.
const char* const rearLabels[2][MENU_REAR_ROWS] = {
    {"REAR UNSUPPORTED", "QRD6294-3SRP-F", "QRD6294-3SRP-R", "QRD6294-3SRP", "QRD6294-DRP-F", "QRD6294-3SRP-D-F",
     "QRD6294-DRP", "NO REAR"},
    {"REAR UNSUPPORTED", "QRD6394-3SRP-F", "REAR UNSUPPORTED", "QRD6394-3SRP", "REAR UNSUPPORTED",
     "REAR UNSUPPORTED", "QRD6394-DRP", "NO REAR"},
};

// The row is the FORMAT code and the column the rate flag, so the order of rows is part of the
// lookup and must not change. Code 1 with the 1/1.001 rate reads "HD 1080i59.94". Standards whose
// name does not depend on that rate carry the same text twice, so the flag has no effect on them.
const char* const standardNames[MENU_STANDARDS][2] = {
    {"SD 525", "SD 525"},
    {"HD 1080i60", "HD 1080i59.94"},
    {"HD 1080p30", "HD 1080p29.97"},
    {"HD 1080p30SF", "HD 1080p29.97SF"},
    {"HD 1080p24", "HD 1080p23.98"},
    {"HD 1080p24SF", "HD 1080p23.98SF"},
    {"HD 720p60", "HD 720p59.94"},
    {"HD 720p30", "HD 720p29.97"},
    {"HD 720p24", "HD 720p23.98"},
    {"SD 480p", "SD 480p"},
    {"SD 525p", "SD 525p"},
    {"SD 525p 27M", "SD 525p 27M"},
    {"3G 1080p60", "3G 1080p59.94"},
    {"SD 525 YC", "SD 525 YC"},
    {"GFX 1600x1200 60", "GFX 1600x1200 59"},
    {"GFX 1920x1200 60", "GFX 1920x1200 59"},
    {"SD 625", "SD 625"},
    {"HD 1080i50", "HD 1080i50"},
    {"HD 1080p25", "HD 1080p25"},
    {"HD 720p50", "HD 720p50"},
    {"HD 720p25", "HD 720p25"},
    {"SD 576p", "SD 576p"},
    {"SD 625p50", "SD 625p50"},
    {"SD 625p50 27MHz", "SD 625p50 27MHz"},
    {"3G 1080p50", "3G 1080p50"},
};

// Level 3 adds three blanks, which look the same on the panel as no suffix.
const char* const levelSuffixes[MENU_LEVELS] = {" A", " B", " B2", "   "};

// The position is the programme configuration code itself: 0 is "5.1 + 2" and 22 is "7.1".
const char* const programConfigNames[MENU_PROGRAM_CONFIGS] = {
    "5.1 + 2", "5.1 + 2x1", "4 + 4",   "4 + 2x2",   "4 + 2 + 2x1", "4 + 4x1",   "4x2",      "3x2 + 2x1",
    "2x2 + 4x1", "2 + 6x1", "8x1",     "5.1",       "4 + 2",       "4 + 2x1",   "3x2",      "2x2 + 2x1",
    "2 + 4x1", "6x1",       "4",       "2 + 2",     "2 + 2x1",     "4x1",       "7.1",      "7.1 Screen",
};

// The text an item returns lives here until the next item call (engine mutex).
char itemText[MENU_TEXT_MAX + 1];

// Copies the text into the shared buffer, cutting it at MENU_TEXT_MAX characters. The argument
// must not point into itemText, as snprintf does not allow source and destination to overlap;
// videoDisplay builds its name in a local array for that reason.
const char* show(const char* text)
{
    snprintf(itemText, sizeof itemText, "%s", text);
    return itemText;
}

// The three status bytes the items read: the video status word's low and
// high byte and the receiver word's low byte.
struct videoBytes {
    uint8_t statusLow;
    uint8_t statusHigh;
    uint8_t receiverLow;
};

videoBytes readVideo()
{
    // Both words start at zero, so a reader that writes nothing yields "not locked". A status of
    // 0x0201 splits into low byte 0x01 (the format) and high byte 0x02, where bit 9 of the word
    // has become bit 1.
    uint16_t status = 0;
    uint16_t receiver = 0;
    menuPlatform.videoStatus(&status, &receiver);
    return {static_cast<uint8_t>(status), static_cast<uint8_t>(status >> 8), static_cast<uint8_t>(receiver)};
}

bool inputLocked(const videoBytes& video)
{
    return (video.statusHigh & MENU_STATUS_LOCKED) != 0;
}

// A module is fitted that does not belong to this rear: not supported, or
// the rear has no optical input to carry it.
bool sfpMismatch(const menuSfpView_t& sfp)
{
    // With no module the result is false whatever the rear is, so an empty cage does not count as
    // a mismatch.
    return sfp.present && (!sfp.supported || !rearHasFiber());
}

// Keys shared by the status items (live: 36 and 37 stop the redraw) and the
// display items: false when there is nothing to show (the item ended, or
// the node is not editing).
bool viewKeys(menuNode_t* node, menuItemKey key, bool live = true)
{
    switch (key) {
    case MENU_ITEM_START:
        menuItemBegin(node, live);
        return true;
    case MENU_ITEM_UP:
    case MENU_ITEM_DOWN:
        // The periodic redraw stops here, yet the result is true: the item still answers this key
        // with one more text.
        node->live = false;
        return true;
    case MENU_ITEM_CONFIRM:
    case MENU_ITEM_CANCEL:
        // The item has ended, so the caller must return null and leave its page state alone.
        menuItemEnd(node);
        return false;
    case MENU_ITEM_IDLE:
        return false;
    // Other keys, the tick among them, lead to a redraw and leave the node as it is.
    default:
        return true;
    }
}

// ---- GENERAL ----

int generalPage = 0;

// Null marks a page with nothing to show, which generalNextPage skips. Page 1 has a label for any
// rear id, so a search over the pages finds at least that one. The SFP state is read afresh on
// each call, so a page can appear or vanish between two ticks.
const char* generalPageText(int page)
{
    menuSfpView_t sfp;
    menuPlatform.sfp(&sfp);
    switch (page) {
    case 0:
        return getRearClass() == PLATFORM_REAR_CLASS_UNSUPPORTED || sfpMismatch(sfp) ? nullptr : "SYS OK";
    case 1:
        return menuRearLabel(getBoardVariant(), getRearId());
    case 2:
        if (!sfp.present)
            return nullptr;
        if (sfpMismatch(sfp))
            return "SFP MISMATCH";
        // The receiver is tested first, so a module with both directions shows "SFP RX".
        return sfp.receiver ? "SFP RX" : sfp.transmitter ? "SFP TX" : nullptr;
    default:
        return menuPlatform.testPatternMode() != 0 ? "TEST ENABLED" : nullptr;
    }
}

// The next page with something to show, stepping by +1 or -1 from `page`
// (itself last); -1 when no page has anything.
int generalNextPage(int page, int step)
{
    // The last round, k = 4, comes back to the starting page, so a page that is alone in having
    // text is found again and stays on the panel.
    for (int k = 1; k <= MENU_GENERAL_PAGES; ++k) {
        // The remainder of a negative number is negative in C++, so the page count is added and
        // the remainder taken again. From page 0 with step -1 the first candidate is -1 % 4 = -1,
        // then -1 + 4 = 3, the last page.
        int candidate = ((page + step * k) % MENU_GENERAL_PAGES + MENU_GENERAL_PAGES) % MENU_GENERAL_PAGES;
        if (generalPageText(candidate) != nullptr)
            return candidate;
    }
    return -1;
}

const char* generalDisplay(menuNode_t* node)
{
    menuItemKey key = menuItemKeyOf(node);
    if (!viewKeys(node, key))
        return nullptr;
    // On entry page 0 is preferred and the search starts behind it only when it is empty. Later
    // keys step from the page shown, and a negative page counts as 0. Keys that match no branch
    // keep the page.
    if (key == MENU_ITEM_START)
        generalPage = generalPageText(0) != nullptr ? 0 : generalNextPage(0, 1);
    else if (key == MENU_ITEM_TICK || key == MENU_ITEM_UP)
        generalPage = generalNextPage(generalPage < 0 ? 0 : generalPage, 1);
    else if (key == MENU_ITEM_DOWN)
        generalPage = generalNextPage(generalPage < 0 ? 0 : generalPage, -1);
    // The text is fetched again after the page was chosen, and its source may have changed in
    // between. Null then becomes an empty text, since show formats its argument as a string.
    const char* text = generalPage >= 0 ? generalPageText(generalPage) : nullptr;
    return show(text != nullptr ? text : "");
}

// ---- VIDEO INPUT ----

const char* videoDisplay(menuNode_t* node)
{
    if (!viewKeys(node, menuItemKeyOf(node)))
        return nullptr;
    // The order of the tests matters: missing carrier is reported before missing lock, and the
    // standard's name is built only once both tests have passed.
    videoBytes video = readVideo();
    uint8_t selection = 0;
    parameterBlockGetByte(41, &selection);
    bool noCarrier;
    // For the optical input the carrier is judged from the SFP module: it must be present, have a
    // receiver and report no loss of signal. The electrical input uses the receiver word instead.
    if (selection & MENU_INPUT_OPTICAL) {
        menuSfpView_t sfp;
        menuPlatform.sfp(&sfp);
        noCarrier = !sfp.present || !sfp.receiver || sfp.lossOfSignal;
    } else {
        noCarrier = (video.receiverLow & MENU_STATUS_NO_CARRIER) != 0;
    }
    if (noCarrier)
        return show("NO CARRIER");
    if (!inputLocked(video))
        return show("NO LOCK");
    char name[MENU_COLUMNS + 1];
    menuVideoStandardName(video.statusLow, (menuPlatform.gs2960StatusByte() & MENU_GS2960_RATE_1001) != 0,
                          menuPlatform.gs2960Level3g(), name);
    return show(name);
}

// ---- EMBEDDED AUDIO ----

int audioGroup = 1;
// Set when the last draw found no lock, so that the next one starts again at group 1 whichever key
// or tick causes it.
bool audioRestart = false;

const char* audioDisplay(menuNode_t* node)
{
    menuItemKey key = menuItemKeyOf(node);
    if (!viewKeys(node, key))
        return nullptr;
    // Groups run from 1 to 4 and wrap both ways. Forward, 4 becomes 4 % 4 + 1 = 1. Backward, 1
    // becomes (1 + 4 - 2) % 4 + 1 = 4, and 2 becomes 4 % 4 + 1 = 1.
    if (key == MENU_ITEM_START || audioRestart)
        audioGroup = 1;
    else if (key == MENU_ITEM_TICK || key == MENU_ITEM_UP)
        audioGroup = audioGroup % MENU_AUDIO_GROUPS + 1;
    else if (key == MENU_ITEM_DOWN)
        audioGroup = (audioGroup + MENU_AUDIO_GROUPS - 2) % MENU_AUDIO_GROUPS + 1;
    // Cleared after its use above and before the lock test, which sets it again while the input
    // stays unlocked.
    audioRestart = false;
    videoBytes video = readVideo();
    if (!inputLocked(video)) {
        audioRestart = true;
        return show("NO VALID INPUT");
    }
    // Group presence: bits 2-5 of the second status byte (AUD_GRP_PRES).
    bool present = (video.statusHigh >> (2 + audioGroup - 1)) & 1;
    snprintf(itemText, sizeof itemText, "GRP%d %s", audioGroup, present ? "PRESENT" : "ABSENT");
    return itemText;
}

// ---- DOLBY METADATA ----

const char* metadataDisplay(menuNode_t* node)
{
    if (!viewKeys(node, menuItemKeyOf(node)))
        return nullptr;
    if (!menuPlatform.metadataValid())
        return show("ABSENT");
    // The code is read only after the metadata was reported present. Codes from 24 up lie outside
    // the name table and show "UNKNOWN".
    uint8_t config = menuPlatform.programConfig();
    return show(config < MENU_PROGRAM_CONFIGS ? programConfigNames[config] : "UNKNOWN");
}

// ---- NETWORK ----

const char* ethernetDisplay(menuNode_t* node)
{
    if (!viewKeys(node, menuItemKeyOf(node)))
        return nullptr;
    menuEthView_t link;
    // The order keeps the link view from being read when ethStatus has failed and left it
    // unwritten.
    if (!menuPlatform.ethStatus(&link) || !link.up)
        return show("DOWN");
    // Speeds other than 10 and 100 are left out of the text: 1000 Mbit/s, full duplex with
    // autonegotiation gives "UP FD AUTO".
    snprintf(itemText, sizeof itemText, "UP %s%s%s", link.speed == 100 ? "100 " : link.speed == 10 ? "10 " : "",
             link.fullDuplex ? "FD " : "HD ", link.autoneg ? "AUTO" : "");
    return itemText;
}

// ---- MAC ADDRESS ----

const char* macDisplay(menuNode_t* node)
{
    if (!viewKeys(node, menuItemKeyOf(node), false))
        return nullptr;
    const uint8_t* mac = platformSettings.macAddress;
    // Three groups of four digits take 14 characters, which fit the 16 columns without scrolling.
    snprintf(itemText, sizeof itemText, "%02X%02X %02X%02X %02X%02X", mac[0], mac[1], mac[2], mac[3], mac[4],
             mac[5]);
    return itemText;
}

// ---- VERSION ----

int versionPage = 0;

const char* versionDisplay(menuNode_t* node)
{
    menuItemKey key = menuItemKeyOf(node);
    if (!viewKeys(node, key, false))
        return nullptr;
    // The two keys select a page directly and do not wrap: UP gives the card's version, DOWN the
    // FPGA's. Other keys keep the page that is shown.
    if (key == MENU_ITEM_START || key == MENU_ITEM_UP)
        versionPage = 0;
    else if (key == MENU_ITEM_DOWN)
        versionPage = 1;
    if (versionPage == 0) {
        snprintf(itemText, sizeof itemText, "%hu.%hu.%hu.%s", static_cast<unsigned short>(cardDescriptor.version[0]),
                 static_cast<unsigned short>(cardDescriptor.version[1]),
                 static_cast<unsigned short>(cardDescriptor.version[2]), platformBuildNumberText());
        return itemText;
    }
    uint16_t word = 0;
    uint16_t build = 0;
    menuPlatform.fpgaVersion(&word, &build);
    snprintf(itemText, sizeof itemText, "FPGA: %hu.%hu.%hu.%hu", static_cast<unsigned short>(word >> 10 & 0x1F),
             static_cast<unsigned short>(word >> 5 & 0x1F), static_cast<unsigned short>(word & 0x1F), build);
    return itemText;
}

} // namespace

const menuItem_t menuItemGeneralStatus = {generalDisplay, nullptr};
const menuItem_t menuItemVideoStatus = {videoDisplay, nullptr};
const menuItem_t menuItemAudioStatus = {audioDisplay, nullptr};
const menuItem_t menuItemMetadataStatus = {metadataDisplay, nullptr};
const menuItem_t menuItemEthernetStatus = {ethernetDisplay, nullptr};
const menuItem_t menuItemMacAddress = {macDisplay, nullptr};
const menuItem_t menuItemVersion = {versionDisplay, nullptr};

const char* menuRearLabel(uint8_t boardVariant, uint8_t rearId)
{
    if (rearId == PLATFORM_REAR_NONE)
        return "NO REAR";
    if (rearId < MENU_REAR_SUPPORTED_FIRST || rearId > MENU_REAR_SUPPORTED_LAST)
        return "REAR UNSUPPORTED";
    // The range test above keeps the column between 1 and 6. A variant other than QRD6394 reads
    // the first row.
    return rearLabels[boardVariant == PLATFORM_VARIANT_QRD6394 ? 1 : 0][rearId - MENU_REAR_FIRST_ROW];
}

// Writes at most 16 characters and the final zero, so out needs MENU_COLUMNS + 1 bytes. A low
// status byte of 0x8C is format 12 in mode 2; at the integer rate and with level 2 it gives "3G
// 1080p60 B2".
void menuVideoStandardName(uint8_t statusLow, bool rate1001, uint8_t level3g, char out[MENU_COLUMNS + 1])
{
    unsigned code = statusLow & 0x3F;
    const char* name = code < MENU_STANDARDS            ? standardNames[code][rate1001 ? 1 : 0]
                       : code == MENU_STANDARD_GFX_UNKNOWN ? "GFX_UNKNOWN"
                                                          : "UNKNOWN";
    // The suffix follows the mode bits, not the name, so an HD name can get one too. A level
    // outside the table adds nothing.
    const char* suffix = (statusLow >> 6) == MENU_MODE_3G && level3g < MENU_LEVELS ? levelSuffixes[level3g] : "";
    snprintf(out, MENU_COLUMNS + 1, "%s%s", name, suffix);
}
