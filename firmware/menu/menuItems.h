#pragma once
// The panel menu's items: what each leaf shows on the second line and how it
// takes the four keys (menuEngine.h).
//
// Key protocol, common to all items: key 38 on a node that is not editing
// starts the item (it sets the node's editing flag, loads the current value
// and, for a live item, the live flag); the engine passes 38 on to a menu's
// only leaf when the operator enters that menu, so entering LEVEL,
// ACTIVATION ... shows the value at once. While editing, 36 is up (next
// value, or +n for a digit), 37 down, 38 confirms and 39 cancels; when an
// item ends its editing the engine goes back one level.
//   - status items (live) are redrawn every 1.5 s until 36 or 37 stops it;
//   - display items show a value until 38 or 39;
//   - choosers store each new value at once; cancel restores the value
//     loaded when the editing began;
//   - editors store their edit copy on the final confirmation.
// An item's node argument says which stream, alarm or address it serves.
//
// Threads: the display functions run under the engine mutex (frame link
// receive thread, tick thread). They read values and change the parameter
// block's bytes (both quick); everything slow goes through menuDefer.

#include "menuEngine.h"
#include "menuPlatform.h"

#include <cstdint>

// Items of the status menu (live), MAC ADDRESS and VERSION.
extern const menuItem_t menuItemGeneralStatus;
extern const menuItem_t menuItemVideoStatus;
extern const menuItem_t menuItemAudioStatus;
extern const menuItem_t menuItemMetadataStatus;
extern const menuItem_t menuItemEthernetStatus;
extern const menuItem_t menuItemMacAddress;
extern const menuItem_t menuItemVersion;

// Choosers: preset [0 load, 1 save], input selection, reclocker bypass,
// stream on/off [0 main, 1 proxy], test pattern, alarm level and report
// [alarm number], factory default.
extern const menuItem_t menuItemPreset;
extern const menuItem_t menuItemInputSelection;
extern const menuItem_t menuItemBypass;
extern const menuItem_t menuItemStream;
extern const menuItem_t menuItemTestPattern;
extern const menuItem_t menuItemAlarmLevel;
extern const menuItem_t menuItemAlarmReport;
extern const menuItem_t menuItemFactoryDefault;

// Editors: address [0 main stream, 1 proxy stream, 2 card address, 3 net
// mask, 4 gateway], port [0 main, 1 proxy].
extern const menuItem_t menuItemAddress;
extern const menuItem_t menuItemPort;

// ---- Helpers shared by the items ----

enum menuItemKey {
    MENU_ITEM_IDLE,   // a key on a node that is not editing (nothing to do)
    MENU_ITEM_START,
    MENU_ITEM_UP,
    MENU_ITEM_DOWN,
    MENU_ITEM_CONFIRM,
    MENU_ITEM_CANCEL,
    MENU_ITEM_TICK,   // refresh tick
    MENU_ITEM_REDRAW, // 32 or 33 while editing
};

// What the node's last key means for its item.
menuItemKey menuItemKeyOf(const menuNode_t* node);
void menuItemBegin(menuNode_t* node, bool live);
void menuItemEnd(menuNode_t* node);

// Publishes a frame parameter to address 24 (deferred).
void menuPublish(uint16_t parameter);

// Sets or clears `mask` in block byte `offset`: true when the byte changed.
bool menuBlockSetBits(unsigned offset, uint8_t mask, bool set);

// The rear module's label as the panel shows it (variant 3: the sister
// card's table): "NO REAR" for 31, "REAR UNSUPPORTED" for an identity the
// card does not support.
const char* menuRearLabel(uint8_t boardVariant, uint8_t rearId);

// The video standard's name for the status word's low byte (bits 0-5 the
// standard, bits 6-7 the mode: 2 is 3G), whether the GS2960 reports the
// 1/1.001 rate and the 3G level index; at most 16 characters into out.
void menuVideoStandardName(uint8_t statusLow, bool rate1001, uint8_t level3g, char out[MENU_COLUMNS + 1]);
