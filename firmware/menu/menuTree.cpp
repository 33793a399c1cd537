/*
 * Turns a flat outline table, whose rows carry a depth, into the linked node tree that the menu
 * engine walks. menuTreeInit copies labels, items and arguments into the nodes, finds each parent
 * from the depths, and deals out runs of one shared slot array as child lists. The order of the
 * rows thus fixes both the order on the panel and the child indexes. The root is handed to the
 * engine last, when all links are in place.
 */
#include "menuTree.h"

#include "menuItems.h"

#include <cstdio>

namespace {

// The tree in outline order: each entry's depth says where it hangs (under
// the nearest entry above it with a depth one less).
struct menuOutline {
    // From one row to the next the depth may rise by one at most; otherwise the row would hang
    // under an older entry from another branch.
    unsigned depth;
    const char* label;
    const menuItem_t* item;
    int argument;
};

// An alarm menu: LEVEL and REPORT of alarm `number`.
#define MENU_ALARM(label, number)                                                              \
    {2, label, nullptr, 0}, {3, "LEVEL", nullptr, 0}, {4, "", &menuItemAlarmLevel, number},   \
        {3, "REPORT", nullptr, 0}, {4, "", &menuItemAlarmReport, number}

// The number of rows has to equal MENU_TREE_NODES. With fewer, the remaining rows would be zero:
// depth 0 without a label. They would not be counted as children in the first pass but still be
// linked to the root in the last one, running past its slots.
const menuOutline outline[MENU_TREE_NODES] = {
    {0, "ROOT", nullptr, 0},
    {1, "STATUS", nullptr, 0},
    {2, "GENERAL", nullptr, 0},
    {3, "", &menuItemGeneralStatus, 0},
    {2, "VIDEO INPUT", nullptr, 0},
    {3, "", &menuItemVideoStatus, 0},
    {2, "EMBEDDED AUDIO", nullptr, 0},
    {3, "", &menuItemAudioStatus, 0},
    {2, "DOLBY METADATA", nullptr, 0},
    {3, "", &menuItemMetadataStatus, 0},
    {2, "NETWORK", nullptr, 0},
    {3, "", &menuItemEthernetStatus, 0},
    {2, "MAC ADDRESS", nullptr, 0},
    {3, "", &menuItemMacAddress, 0},
    {1, "CONFIG", nullptr, 0},
    {2, "LOAD", nullptr, 0},
    {3, "", &menuItemPreset, 0},
    {2, "SAVE", nullptr, 0},
    {3, "", &menuItemPreset, 1},
    {1, "DA", nullptr, 0},
    {2, "INPUT", nullptr, 0},
    {3, "", &menuItemInputSelection, 0},
    {2, "RECLOCKER", nullptr, 0},
    {3, "", &menuItemBypass, 0},
    {1, "STREAMING", nullptr, 0},
    {2, "MAIN STREAM", nullptr, 0},
    {3, "ACTIVATION", nullptr, 0},
    {4, "", &menuItemStream, 0},
    {3, "IP ADDRESS", nullptr, 0},
    {4, "", &menuItemAddress, 0},
    {3, "PORT", nullptr, 0},
    {4, "", &menuItemPort, 0},
    {2, "PROXY STREAM", nullptr, 0},
    {3, "ACTIVATION", nullptr, 0},
    {4, "", &menuItemStream, 1},
    {3, "IP ADDRESS", nullptr, 0},
    {4, "", &menuItemAddress, 1},
    {3, "PORT", nullptr, 0},
    {4, "", &menuItemPort, 1},
    {2, "TEST PATTERN", nullptr, 0},
    {3, "", &menuItemTestPattern, 0},
    {1, "CONFIGURE ALARMS", nullptr, 0},
    MENU_ALARM("REAR/SFP MIS", 2),
    MENU_ALARM("NO SFP", 3),
    MENU_ALARM("ELECT NO CARRIER", 4),
    MENU_ALARM("OPTIC NO CARRIER", 5),
    MENU_ALARM("ELECT NO LOCK", 6),
    MENU_ALARM("OPTIC NO LOCK", 7),
    MENU_ALARM("SFP RX PWR WARN", 8),
    MENU_ALARM("SFP RX PWR ERROR", 9),
    MENU_ALARM("SFP TEMP ERROR", 13),
    {1, "NETWORK SETTINGS", nullptr, 0},
    {2, "IP ADDRESS", nullptr, 0},
    {3, "", &menuItemAddress, 2},
    {2, "NET MASK", nullptr, 0},
    {3, "", &menuItemAddress, 3},
    {2, "GATEWAY", nullptr, 0},
    {3, "", &menuItemAddress, 4},
    {1, "VERSION", nullptr, 0},
    {2, "", &menuItemVersion, 0},
    {1, "FACTORY DEFAULT", nullptr, 0},
    {2, "", &menuItemFactoryDefault, 0},
};

// Every node but the root is some node's child: one slot each.
menuNode_t* childSlots[MENU_TREE_NODES];

} // namespace

menuNode_t menuTreeNodes[MENU_TREE_NODES];

void menuTreeInit(const char* logger, void* root)
{
    // The pointer is only compared and not followed; whatever it is, the engine gets the card's
    // own tree.
    if (root != nullptr && root != menuTreeNodes)
        printf("menu: unknown menu root; the card's own tree is used\n");
    // Two passes: count each node's children, then give every parent a
    // run of slots and fill it in outline order.
    unsigned parentOf[MENU_TREE_NODES] = {0};
    unsigned last[MENU_TREE_NODES] = {0}; // by depth: the last node seen
    for (unsigned i = 0; i < MENU_TREE_NODES; ++i) {
        menuNode_t& node = menuTreeNodes[i];
        // Clearing the node lets the function run again, as the tests do. A parent stands above
        // its children in the outline, so its count is reset before the first child adds to it.
        node = menuNode_t{};
        node.label = outline[i].label;
        node.item = outline[i].item;
        node.argument = outline[i].argument;
        last[outline[i].depth] = i;
        if (outline[i].depth > 0) {
            // The nearest entry one level up is the latest one noted at that depth: LOAD, at depth
            // 2, takes last[1], which is then CONFIG.
            parentOf[i] = last[outline[i].depth - 1];
            ++menuTreeNodes[parentOf[i]].childCount;
        }
    }
    unsigned used = 0;
    for (unsigned i = 0; i < MENU_TREE_NODES; ++i) {
        // A node without children gets null. The others get consecutive runs, and since each node
        // but the root takes one slot, 97 of the 98 are used.
        menuTreeNodes[i].children = menuTreeNodes[i].childCount > 0 ? &childSlots[used] : nullptr;
        used += menuTreeNodes[i].childCount;
        // The count goes back to zero because the next pass uses it as the fill position; it ends
        // at the same number again.
        menuTreeNodes[i].childCount = 0;
    }
    for (unsigned i = 1; i < MENU_TREE_NODES; ++i) {
        menuNode_t* parent = &menuTreeNodes[parentOf[i]];
        menuTreeNodes[i].parent = parent;
        parent->children[parent->childCount++] = &menuTreeNodes[i];
    }
    menuSetRoot(logger, &menuTreeNodes[0]);
}
