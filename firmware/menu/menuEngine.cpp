/*
 * Turns front-panel key commands into moves through a tree of menu nodes and sends the result back
 * as two text lines. menuCommand and menuTick change the state under engineLock, copy out the
 * actions that item functions queued with menuDefer, and run them only after releasing it. A key
 * first moves the selection, or goes straight to the item while its node is editing; then menuDraw
 * asks the item for its text. Between keys, menuTick applies the time-out, rotates a long line and
 * redraws a live node. Until menuSetRoot supplies a root, menuCommand returns 0.
 */
#include "menuEngine.h"

#include "common/threadStart.h"
#include "frameLink/cardDescriptor.h"
#include "frameLink/frameLink.h"
#include "menuPlatform.h"
#include "qrdTime.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <pthread.h>

namespace {

#define MENU_LINE_MESSAGE (1 + MENU_COLUMNS + 1) // line, 16 characters, 0
#define MENU_SCROLL_MESSAGE (1 + MENU_COLUMNS)   // line, 16 characters
#define MENU_SCROLL_TAIL " - "

int linkSend(uint8_t address, uint16_t command, const uint8_t* data, size_t length)
{
    return frameLinkSend(FRAME_KIND_MESSAGE, address, command, data, length);
}

const menuOutput_t linkOutput = {frameLinkAck, linkSend};

uint64_t cardClockMs()
{
    return static_cast<uint64_t>(static_cast<double>(qrdMonotonicMs()) * qrdTimeScale());
}

// One queued side effect. The value is held inline, so the item may go on changing its edit buffer
// before the action runs.
struct deferredAction {
    menuAction_t action;
    int argument;
    uint8_t value[8];
};

// Everything below is guarded by engineLock, the nodes' runtime fields too.
std::mutex engineLock;
const char* menuLogger = "";
menuOutput_t output = linkOutput;
uint64_t (*clockMs)() = cardClockMs;
bool tickThreadWanted = true;
bool tickThreadStarted = false;

std::atomic<uint8_t> openAddress{0}; // 0 while closed; read without the lock by menuIsOpen
menuNode_t* root = nullptr;
menuNode_t* current = nullptr;
menuNode_t* selected = nullptr;
// The menus above current, outermost first: after entering one menu from the root, depth is 1 and
// stack[0] is the root. Only pointers are kept; the nodes belong to whoever built the tree.
menuNode_t* stack[MENU_STACK_MAX];
unsigned depth = 0;
uint64_t lastActivityS = 0;

bool scrolling = false;
char scrollText[MENU_SCROLL_MAX + 1];
size_t scrollLength = 0;
size_t scrollPosition = 0;

menuNode_t* refreshNode = nullptr;
uint64_t lastRefreshMs = 0;

deferredAction deferred[MENU_DEFERRED_MAX];
unsigned deferredCount = 0;

// ---- Output ----

void sendLine(uint8_t address, uint8_t line, const char* text)
{
    uint8_t message[MENU_LINE_MESSAGE];
    message[0] = line;
    // Blanks first, so a short or empty text also wipes what the panel line showed before.
    memset(message + 1, ' ', MENU_COLUMNS);
    size_t length = strnlen(text, MENU_COLUMNS);
    memcpy(message + 1, text, length);
    message[1 + MENU_COLUMNS] = 0;
    output.send(address, MENU_CMD_LINE, message, sizeof message);
}

void sendCommand(uint8_t address, uint16_t command)
{
    output.send(address, command, nullptr, 0);
}

void sendCursor(uint8_t address, uint8_t cursor)
{
    if (cursor == 0) {
        sendCommand(address, MENU_CMD_CURSOR_OFF);
        return;
    }
    // Column 1 goes out as 64 and column 16 as 79.
    uint8_t column = static_cast<uint8_t>(cursor + MENU_CURSOR_BASE);
    output.send(address, MENU_CMD_CURSOR, &column, 1);
}

// ---- Scrolling and refresh ----

void scrollStart(const char* text)
{
    // The text and its " - ", at most 99 characters in all.
    size_t length = strnlen(text, MENU_SCROLL_MAX);
    size_t tail = strlen(MENU_SCROLL_TAIL);
    // The text has priority over the separator: 98 characters leave room for one character of it,
    // 99 for none.
    if (tail > MENU_SCROLL_MAX - length)
        tail = MENU_SCROLL_MAX - length;
    memcpy(scrollText, text, length);
    memcpy(scrollText + length, MENU_SCROLL_TAIL, tail);
    scrollLength = length + tail;
    scrollText[scrollLength] = '\0';
    scrollPosition = 0;
    scrolling = true;
}

// Sends the 16-character window at scrollPosition and moves on by one. A 20-character text rotates
// over 23, with positions 0 to 23, so a round takes 24 ticks and the starting window stays for two
// of them.
void scrollStep()
{
    if (!scrolling || openAddress.load() == 0)
        return;
    uint8_t message[MENU_SCROLL_MESSAGE];
    message[0] = MENU_LINE_SECOND;
    for (size_t i = 0; i < MENU_COLUMNS; ++i)
        message[1 + i] = static_cast<uint8_t>(scrollText[(scrollPosition + i) % scrollLength]);
    output.send(openAddress.load(), MENU_CMD_LINE, message, sizeof message);
    // Up to and including the rotation length, whose window is that of 0.
    if (++scrollPosition > scrollLength)
        scrollPosition = 0;
}

// Runs on every tick but acts only once 1500 ms have passed since the last draw, which with 400 ms
// ticks is about every fourth.
void refreshStep()
{
    if (openAddress.load() == 0 || refreshNode == nullptr || clockMs() - lastRefreshMs < MENU_REFRESH_MS)
        return;
    menuNode_t* node = refreshNode;
    // Key code 0 tells the item that this is a refresh, not a repeat of the last key.
    node->keyCode = 0;
    const char* text = node->item != nullptr ? node->item->display(node) : nullptr;
    // live is tested after the call because the display function may have changed it.
    if (text != nullptr && node->live)
        sendLine(openAddress.load(), MENU_LINE_SECOND, text);
    lastRefreshMs = clockMs();
}

// ---- Navigation ----

void selectChild(menuNode_t* menu, unsigned index)
{
    // An index outside the children, as in an empty menu, leaves selected null: menuDraw then
    // blanks the second line and menuKey ignores keys.
    menu->selectedIndex = index;
    selected = index < menu->childCount ? menu->children[index] : nullptr;
}

// A step past the last child is ignored, not shortened: with 5 children and index 3, n = 1 selects
// 4 but n = 2 stays at 3. navigatePrevious instead stops at 0.
void navigateNext(unsigned n)
{
    unsigned index = current->selectedIndex + n;
    if (index < current->childCount)
        selectChild(current, index);
}

void navigatePrevious(unsigned n)
{
    unsigned index = current->selectedIndex;
    if (index == 0)
        return;
    selectChild(current, index > n ? index - n : 0);
}

// Pushes current before knowing whether there is a menu to enter, and takes it back for a leaf, so
// that depth grows only with a real descent.
void navigateEnter()
{
    bool pushed = depth < MENU_STACK_MAX;
    if (pushed)
        stack[depth++] = current;
    if (selected != nullptr && selected->childCount > 0) {
        current = selected;
        selectChild(current, 0);
    } else if (pushed) {
        --depth; // a leaf: its item sees the key itself
    }
}

// Each menu keeps its selectedIndex, so the operator lands on the entry he came from. At the top
// level this just selects the root's entry again.
void navigateBack()
{
    current = depth > 0 ? stack[--depth] : root;
    selectChild(current, current->selectedIndex);
}

// Needs a non-null root; menuSetRoot and menuCommandLocked test it beforehand.
void navigateReset()
{
    current = root;
    depth = 0;
    selectChild(root, 0);
}

// ---- Drawing ----

void menuDraw(menuNode_t* node, uint8_t address)
{
    char title[MENU_COLUMNS + 1];
    if (depth == 0) {
        char name[FRAME_LINK_CARD_NAME_SIZE];
        frameLinkCardName(name);
        snprintf(title, sizeof title, "%s %s", cardDescriptor.model, name);
    } else {
        // The parent's selected child is the menu now entered, so its label is the title.
        menuNode_t* top = stack[depth - 1];
        const char* label = top->selectedIndex < top->childCount ? top->children[top->selectedIndex]->label : "";
        snprintf(title, sizeof title, "%s", label);
    }
    scrolling = false;
    sendLine(address, MENU_LINE_TITLE, title);
    if (node == nullptr) {
        sendLine(address, MENU_LINE_SECOND, "");
        refreshNode = nullptr;
        return;
    }

    char text[MENU_TEXT_MAX + 1];
    snprintf(text, sizeof text, "%s", node->label != nullptr ? node->label : "");
    if (node->item != nullptr) {
        node->panelAddress = address;
        const char* itemText = node->item->display(node);
        if (itemText != nullptr) {
            size_t used = strlen(text);
            snprintf(text + used, sizeof text - used, "%s", itemText);
        }
    }
    // Tested after the display call, since starting an item can set live and ending it can clear
    // it.
    if (node->live) {
        refreshNode = node;
        lastRefreshMs = clockMs();
    } else {
        refreshNode = nullptr;
    }
    // A long text is only prepared here; its first window goes out with the next scrollStep.
    if (strlen(text) > MENU_COLUMNS)
        scrollStart(text);
    else
        sendLine(address, MENU_LINE_SECOND, text);
}

// ---- Opening and closing ----

void tickThreadStart();

void noteActivity()
{
    lastActivityS = clockMs() / 1000;
    if (tickThreadWanted && !tickThreadStarted)
        tickThreadStart();
}

void menuOpen(uint8_t address)
{
    openAddress = address;
    menuPlatform.panelOpen(1);
    navigateReset();
    noteActivity();
    menuDraw(root, address);
    menuDraw(selected, address);
}

// `to`: where the closing messages go (ignored when quiet).
void menuClose(bool quiet, uint8_t to)
{
    // Drops an unfinished edit without calling the item, so the leaf is not still editing when the
    // menu opens again.
    if (selected != nullptr) {
        selected->editing = false;
        selected->cursor = 0;
    }
    openAddress = 0;
    menuPlatform.panelOpen(0);
    refreshNode = nullptr;
    scrolling = false;
    if (!quiet) {
        sendCommand(to, MENU_CMD_CURSOR_OFF);
        sendCommand(to, MENU_CMD_CLOSED);
    }
}

// On the monotonic clock: the time of day is set from the frame controller
// and may jump, which would close the menu at once or keep it open for good.
void timeoutStep()
{
    uint8_t address = openAddress.load();
    // Both sides are whole seconds, so the menu closes at a difference of 31: a key at 10.9 s
    // counts as 10, and the first tick from 41.0 s on closes it.
    if (address != 0 && clockMs() / 1000 - lastActivityS > MENU_TIMEOUT_S)
        menuClose(false, address);
}

// ---- Keys ----

void menuKey(uint8_t address, uint16_t command, uint8_t value)
{
    noteActivity();
    menuNode_t* node = selected;
    if (node == nullptr)
        return;
    bool wasEditing = node->editing;
    uint8_t cursorBefore = node->cursor;
    // An editing item gets the key with its step count and the selection stays put. Otherwise the
    // key navigates, and the node reached sees it with key value 0, so a navigation step never
    // changes a value.
    if (wasEditing) {
        node->keyValue = value;
    } else {
        switch (command) {
        case MENU_KEY_UP:
            navigatePrevious(value);
            break;
        case MENU_KEY_DOWN:
            navigateNext(value);
            break;
        case MENU_KEY_ENTER:
            navigateEnter();
            break;
        case MENU_KEY_BACK:
            navigateBack();
            break;
        default:
            break;
        }
        node = selected;
        if (node == nullptr)
            return;
        node->editing = false;
        node->keyValue = 0;
        // Taken again because navigation may have changed the node; an item that starts and sets
        // its cursor then differs from this and the cursor is sent.
        cursorBefore = node->cursor;
    }
    node->keyCode = command;
    menuDraw(node, address);
    if (node->editing && node->cursor != cursorBefore)
        sendCursor(address, node->cursor);
    // The item has ended its editing in this key: hide the cursor if one was shown, then go up a
    // level and draw that menu's entry.
    if (wasEditing && !node->editing) {
        if (cursorBefore != 0)
            sendCommand(address, MENU_CMD_CURSOR_OFF);
        node->cursor = 0;
        navigateBack();
        menuDraw(selected, address);
    }
}

// Handles one command under the engine mutex; the deferred actions are
// moved to `actions` for the caller to run after the mutex.
int menuCommandLocked(uint8_t address, uint16_t command, const uint8_t* payload, uint16_t length)
{
    if (root == nullptr)
        return 0;
    uint8_t open = openAddress.load();
    switch (command) {
    case MENU_CMD_TOGGLE:
        output.ack(address);
        if (open == 0)
            menuOpen(address);
        else
            menuClose(true, 0);
        return 1;
    case MENU_CMD_CLOSE:
        output.ack(address);
        menuClose(true, 0);
        return 1;
    case MENU_CMD_ATTENTION:
        if (open == 0) {
            menuOpen(address);
        } else {
            menuClose(false, address);
            // The test is on the address that had the menu open, not on the sender: a menu opened
            // by 21 only closes, one opened by another address reopens for the sender.
            if (open != MENU_ATTENTION_ADDRESS)
                menuOpen(address);
        }
        return 1;
    case MENU_KEY_REDRAW:
    case MENU_KEY_REDRAW_2:
    case MENU_KEY_UP:
    case MENU_KEY_DOWN:
    case MENU_KEY_ENTER:
    case MENU_KEY_BACK: {
        output.ack(address);
        if (open == 0)
            return 1;
        // Without a payload the step is 0, which leaves the selection as it is and only redraws.
        uint8_t value = (command == MENU_KEY_UP || command == MENU_KEY_DOWN) && length > 0 ? payload[0] : 0;
        // The ACK went to the sender, but the lines go to the address that opened the menu.
        menuKey(open, command, value);
        return 1;
    }
    default:
        return 0;
    }
}

// Copies and empties the queue under engineLock, so each action is handed out once. `out` must
// have room for MENU_DEFERRED_MAX entries.
unsigned takeDeferred(deferredAction* out)
{
    unsigned count = deferredCount;
    memcpy(out, deferred, count * sizeof deferred[0]);
    deferredCount = 0;
    return count;
}

void runDeferred(const deferredAction* actions, unsigned count)
{
    for (unsigned i = 0; i < count; ++i)
        actions[i].action(actions[i].argument, actions[i].value);
}

void* tickLoop(void*)
{
    for (;;) {
        qrdSleepMs(MENU_TICK_MS);
        menuTick();
    }
    return nullptr;
}

// Under engineLock.
void tickThreadStart()
{
    pthread_t thread;
    int rc = threadStart(&thread, MENU_TICK_STACK, threadDetached, tickLoop, nullptr);
    if (rc != 0) {
        printf("menu: cannot start the tick thread: %s; no scrolling, refresh or time-out\n", strerror(rc));
        return;
    }
    // Set only on success, so after a failure the next opening or key tries again.
    tickThreadStarted = true;
}

} // namespace

int menuCommand(uint8_t address, uint16_t command, const uint8_t* payload, uint16_t length)
{
    deferredAction actions[MENU_DEFERRED_MAX];
    unsigned count = 0;
    int handled;
    {
        std::lock_guard<std::mutex> lock(engineLock);
        handled = menuCommandLocked(address, command, payload, length);
        count = takeDeferred(actions);
    }
    runDeferred(actions, count);
    return handled;
}

void menuSetRoot(const char* logger, menuNode_t* newRoot)
{
    std::lock_guard<std::mutex> lock(engineLock);
    menuLogger = logger != nullptr ? logger : "";
    root = newRoot;
    if (root != nullptr)
        navigateReset();
}

int menuIsOpen()
{
    return openAddress.load() != 0 ? 1 : 0;
}

// The lock is released between the steps, so a key need not wait for all three. The time-out comes
// first: once it has closed the menu, the other two find nothing to do.
void menuTick()
{
    deferredAction actions[MENU_DEFERRED_MAX];
    unsigned count = 0;
    {
        std::lock_guard<std::mutex> lock(engineLock);
        timeoutStep();
    }
    {
        std::lock_guard<std::mutex> lock(engineLock);
        scrollStep();
    }
    {
        std::lock_guard<std::mutex> lock(engineLock);
        refreshStep();
        count = takeDeferred(actions);
    }
    runDeferred(actions, count);
}

// Takes no lock itself: the calling thread already holds engineLock, and std::mutex is not
// recursive.
int menuDefer(menuAction_t action, int argument, const uint8_t* value, size_t size)
{
    // Called by item functions, with engineLock held.
    if (deferredCount >= MENU_DEFERRED_MAX || size > sizeof deferred[0].value) {
        printf("menu: side effect of a key dropped (%u pending, %zu value bytes)\n", deferredCount, size);
        return -1;
    }
    deferredAction& entry = deferred[deferredCount++];
    entry.action = action;
    entry.argument = argument;
    // Clears what an earlier action left in this slot; a 2-byte port is followed by six zeros.
    memset(entry.value, 0, sizeof entry.value);
    if (size > 0)
        memcpy(entry.value, value, size);
    return 0;
}

void menuEngineSetOutput(const menuOutput_t* newOutput)
{
    std::lock_guard<std::mutex> lock(engineLock);
    // The struct is copied, so the caller's need not outlive the call.
    output = newOutput != nullptr ? *newOutput : linkOutput;
}

void menuEngineSetClock(uint64_t (*nowMs)(), int tickThread)
{
    std::lock_guard<std::mutex> lock(engineLock);
    clockMs = nowMs != nullptr ? nowMs : cardClockMs;
    // With a replaced clock and tickThread 0 no thread is started, and the caller drives time
    // through menuTick.
    tickThreadWanted = nowMs == nullptr || tickThread != 0;
}
