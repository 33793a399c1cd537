#pragma once
// The panel menu engine. The frame's front panel shows two lines of 16
// characters and has four keys; when the operator selects the card, the
// frame controller opens the card's menu over the frame link and forwards
// the keys, and the card draws both lines itself.
//
// Commands from the controller (payload byte 0 of 36 and 37: the key value,
// a step count):
//   5      open the menu for the sender, or close it quietly when open
//   6      close quietly
//   16389  the attention line (address 21): open, or close (and open for
//          the new address when another address had it open)
//   32 33  redraw; 36 up, 37 down, 38 enter/confirm, 39 back/cancel
// Messages to the address that opened the menu (kind 1):
//   33 {line, 16 characters padded with blanks, 0}: line 0 the title, line
//      64 the second line; while the second line scrolls, 17 bytes (no 0)
//   34 {cursor column + 63}: show the editing cursor; 35: hide it
//   32: the menu is closed
//
// The menu is a tree of menuNode_t. A plain node is a menu; a leaf carries
// an item whose display function gives the second line's text and handles
// the keys while the node is editing (menuItems.h). A text longer than 16
// characters rotates one character per tick (400 ms); a live item is
// redrawn every 1.5 s; 30 s without a key closes the menu.
//
// Threads: menuCommand runs on the frame link's receive thread (16389 on the
// attention-line thread); the tick thread, started at the first menu event,
// runs the time-out, the scroller and the refresh. One engine mutex guards
// all engine state and the nodes' runtime fields; item functions run under
// it. Slow side effects of an item (boot-loader environment writes, presets,
// hardware applies, publications) are deferred with menuDefer and run by
// menuCommand after it has released the mutex, on the same thread, in the
// order they were deferred.

#include <cstddef>
#include <cstdint>

#define MENU_COLUMNS 16
#define MENU_TEXT_MAX 100      // second-line text, label and item text together
#define MENU_SCROLL_MAX 99     // a scrolling text with its " - "
#define MENU_STACK_MAX 99
#define MENU_TICK_MS 400
#define MENU_REFRESH_MS 1500
#define MENU_TIMEOUT_S 30
#define MENU_TICK_STACK (1024u * 1024u)
#define MENU_DEFERRED_MAX 8

#define MENU_LINE_TITLE 0
#define MENU_LINE_SECOND 64
#define MENU_CURSOR_BASE 63    // command 34 carries column + 63

enum {
    MENU_CMD_TOGGLE = 5,
    MENU_CMD_CLOSE = 6,
    MENU_CMD_CLOSED = 32,      // to the controller: the menu is closed
    MENU_CMD_LINE = 33,        // to the controller: a display line
    MENU_CMD_CURSOR = 34,
    MENU_CMD_CURSOR_OFF = 35,
    MENU_KEY_REDRAW = 32,
    MENU_KEY_REDRAW_2 = 33,
    MENU_KEY_UP = 36,
    MENU_KEY_DOWN = 37,
    MENU_KEY_ENTER = 38,
    MENU_KEY_BACK = 39,
    MENU_CMD_ATTENTION = 16389,
};

#define MENU_ATTENTION_ADDRESS 21

typedef struct menuNode_t menuNode_t;

// An item's display function: called with its node after every key on that
// node and on refresh ticks (key code 0), under the engine mutex. Returns
// the second line's text (valid until the next item call), or null.
typedef const char* (*menuItemFunction_t)(menuNode_t* node);

typedef struct menuItem_t {
    menuItemFunction_t display;
    menuItemFunction_t spare;
} menuItem_t;

struct menuNode_t {
    menuNode_t* parent;
    menuNode_t** children;   // filled by menuTreeInit
    unsigned childCount;
    const char* label;       // may be empty
    const menuItem_t* item;  // null for a plain menu
    int argument;            // which stream, alarm, address ...
    unsigned selectedIndex;  // the child shown on the second line
    uint8_t panelAddress;    // the address the node is drawn for
    uint16_t keyCode;        // the last key (32-39), 0 for a refresh tick
    uint8_t keyValue;        // the last key's step count while editing, else 0
    bool editing;            // keys go to the item
    uint8_t cursor;          // 0 no cursor, else its column 1-16
    bool live;               // redrawn every 1.5 s
};

// One command from the frame link: 1 when handled (the engine sent its ACK),
// 0 when not (the link answers NAK 11). Receive or attention-line thread;
// blocks on the engine mutex and then on the deferred side effects.
int menuCommand(uint8_t address, uint16_t command, const uint8_t* payload, uint16_t length);

// Keeps the root and resets the navigation (start-up, main thread).
void menuSetRoot(const char* logger, menuNode_t* root);

// 1 while the menu is open on this card (LED service; any thread).
int menuIsOpen();

// One tick: the time-out, the scroller and the refresh, in that order. The
// tick thread calls it every 400 ms; tests call it themselves.
void menuTick();

// A slow side effect of the key being handled (item functions only):
// `action(argument, value)` runs after the engine mutex is released, with a
// copy of `size` (at most 8) bytes of value. 0, or -1 when the key already
// deferred MENU_DEFERRED_MAX actions (the action is dropped and printed).
typedef void (*menuAction_t)(int argument, const uint8_t* value);
int menuDefer(menuAction_t action, int argument, const uint8_t* value, size_t size);

// Where the engine's answers and lines go: the frame link by default.
typedef struct menuOutput_t {
    int (*ack)(uint8_t address);
    int (*send)(uint8_t address, uint16_t command, const uint8_t* data, size_t length);
} menuOutput_t;

// Test seams: the output (null: the frame link), and the clock in
// milliseconds with whether the first menu event starts the tick thread
// (null clock: the card's monotonic clock, scaled by its time scale, and
// the thread). Call before any menu command.
void menuEngineSetOutput(const menuOutput_t* output);
void menuEngineSetClock(uint64_t (*nowMs)(), int tickThread);
