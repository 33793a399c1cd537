// The choosers: LOAD and SAVE (presets), INPUT, RECLOCKER, ACTIVATION of
// both streams, TEST PATTERN, the alarms' LEVEL and REPORT, FACTORY DEFAULT,
// and the helpers every item shares.
#include "menuItems.h"

#include "codecControl/codecJobs.h"
#include "frameLink/cardDescriptor.h"
#include "frameLink/frameLink.h"
#include "frameLink/frameParameters.h"
#include "parameters/presets.h"
#include "target/arm/88F6281/qrd6294/platform.h"

#include <cstdio>

namespace {

#define MENU_PRESET_LOAD 0
#define MENU_ALARM_LEVELS_OFFSET 7
#define MENU_ALARM_REPORTS_OFFSET 23
#define MENU_INPUT_OFFSET 41
#define MENU_BYPASS_OFFSET 39
#define MENU_STREAM_OFFSET 87

// What one chooser offers: its values 0 .. count - 1 and their names, how
// it reads the current value, where 36 and 37 lead from a value, and how a
// new value is stored (with its side effects) for the node's argument.
struct chooserOps {
    int count;
    const char* const* names;
    int (*load)(int argument);
    int (*up)(int value);
    int (*down)(int value);
    void (*store)(int argument, int value);
};

// Only one item edits at a time: the value loaded when the editing began
// and the value shown.
int chooserOriginal = 0;
int chooserValue = 0;

const char* chooserDisplay(menuNode_t* node, const chooserOps& ops)
{
    switch (menuItemKeyOf(node)) {
    case MENU_ITEM_IDLE:
        return nullptr;
    case MENU_ITEM_START:
        menuItemBegin(node, false);
        chooserOriginal = chooserValue = ops.load(node->argument);
        break;
    case MENU_ITEM_UP:
    case MENU_ITEM_DOWN: {
        int next = menuItemKeyOf(node) == MENU_ITEM_UP ? ops.up(chooserValue) : ops.down(chooserValue);
        if (next != chooserValue) {
            chooserValue = next;
            ops.store(node->argument, chooserValue);
        }
        break;
    }
    case MENU_ITEM_CONFIRM:
        menuItemEnd(node);
        return nullptr;
    case MENU_ITEM_CANCEL:
        if (chooserValue != chooserOriginal) {
            chooserValue = chooserOriginal;
            ops.store(node->argument, chooserValue);
        }
        menuItemEnd(node);
        return nullptr;
    default:
        break;
    }
    return chooserValue >= 0 && chooserValue < ops.count ? ops.names[chooserValue] : "";
}

int stepDown(int value)
{
    return value > 0 ? value - 1 : 0;
}

int first(int)
{
    return 0;
}

int second(int)
{
    return 1;
}

uint8_t blockByte(unsigned offset)
{
    uint8_t value = 0;
    parameterBlockGetByte(offset, &value);
    return value;
}

// ---- Deferred side effects (frame link receive thread, no menu lock) ----

void publishAction(int parameter, const uint8_t*)
{
    publishParameter(static_cast<uint16_t>(parameter), FRAME_LINK_NOTIFY_ADDRESS, nullptr);
}

void applyInputSelectionAction(int, const uint8_t*)
{
    menuPlatform.applyInputSelection();
}

void applyBypassAction(int, const uint8_t*)
{
    menuPlatform.applyBypass();
}

void queueProfilesAction(int, const uint8_t*)
{
    codecQueueProfiles();
}

void testPatternAction(int mode, const uint8_t*)
{
    menuPlatform.setTestPattern(static_cast<uint8_t>(mode));
}

void presetAction(int which, const uint8_t* value)
{
    unsigned preset = value[0];
    if (which == MENU_PRESET_LOAD) {
        if (presetLoad(preset) != 0) {
            printf("menu: preset USER %u cannot be loaded; the settings stay\n", preset + 1);
            return;
        }
        platformApplyAll();
        publishAllParameters(FRAME_LINK_NOTIFY_ADDRESS);
        return;
    }
    if (presetSave(preset) != 0)
        printf("menu: the settings cannot be saved as USER %u\n", preset + 1);
}

void factoryDefaultAction(int, const uint8_t*)
{
    factoryDefaultApply();
}

void defer(menuAction_t action, int argument = 0)
{
    menuDefer(action, argument, nullptr, 0);
}

// ---- INPUT: block byte 41 bit 0, 1 optical ----

const char* const inputNames[] = {"ELECTRICAL", "OPTICAL"};

int inputLoad(int)
{
    return blockByte(MENU_INPUT_OFFSET) & 1;
}

// Optical only with an SFP module that has a receiver.
int inputUp(int value)
{
    menuSfpView_t sfp;
    menuPlatform.sfp(&sfp);
    return sfp.present && sfp.receiver ? 1 : value;
}

void inputStore(int, int value)
{
    if (!menuBlockSetBits(MENU_INPUT_OFFSET, 0x01, value != 0))
        return;
    defer(applyInputSelectionAction);
    menuPublish(FRAME_PARAMETER_INPUT_SELECTION);
    menuPublish(FRAME_PARAMETER_INPUT_STATES);
}

const chooserOps inputOps = {2, inputNames, inputLoad, inputUp, first, inputStore};

// ---- RECLOCKER: block byte 39 bit 0, 1 bypass ----

const char* const bypassNames[] = {"ON", "BYPASS"};

int bypassLoad(int)
{
    return blockByte(MENU_BYPASS_OFFSET) & 1;
}

void bypassStore(int, int value)
{
    if (!menuBlockSetBits(MENU_BYPASS_OFFSET, 0x01, value != 0))
        return;
    defer(applyBypassAction);
    menuPublish(FRAME_PARAMETER_BYPASS);
}

const chooserOps bypassOps = {2, bypassNames, bypassLoad, first, second, bypassStore};

// ---- ACTIVATION [0 main, 1 proxy]: the stream's off bit in block byte 87 ----

const char* const streamNames[] = {"ON", "OFF"};

uint8_t streamOffBit(int stream)
{
    return stream == 0 ? 0x02 : 0x04;
}

int streamLoad(int stream)
{
    return (blockByte(MENU_STREAM_OFFSET) & streamOffBit(stream)) ? 1 : 0;
}

void streamStore(int stream, int value)
{
    if (!menuBlockSetBits(MENU_STREAM_OFFSET, streamOffBit(stream), value != 0))
        return;
    defer(queueProfilesAction);
    menuPublish(FRAME_PARAMETER_STREAM);
}

const chooserOps streamOps = {2, streamNames, streamLoad, first, second, streamStore};

// ---- TEST PATTERN: modes 0-2, kept in memory ----

const char* const patternNames[] = {"OFF", "COLOR BARS", "LIP SYNC"};

int patternLoad(int)
{
    return menuPlatform.testPatternMode();
}

int patternUp(int value)
{
    return value < 2 ? value + 1 : value;
}

// The same path as a SET of the test pattern: the FPGA and the codec follow.
void patternStore(int, int value)
{
    defer(testPatternAction, value);
}

const chooserOps patternOps = {3, patternNames, patternLoad, patternUp, stepDown, patternStore};

// ---- LEVEL [alarm i]: two bits from bit 2 x (i mod 4) of block byte 7 + i div 4 ----

const char* const levelNames[] = {"GREEN", "YELLOW", "RED", "FLASHING RED"};

int levelLoad(int alarm)
{
    return blockByte(MENU_ALARM_LEVELS_OFFSET + alarm / 4) >> (2 * (alarm % 4)) & 3;
}

int levelUp(int value)
{
    return value < 3 ? value + 1 : value;
}

void levelStore(int alarm, int value)
{
    unsigned offset = MENU_ALARM_LEVELS_OFFSET + alarm / 4;
    unsigned shift = 2 * (alarm % 4);
    uint8_t byte = blockByte(offset);
    byte = static_cast<uint8_t>((byte & ~(3u << shift)) | (static_cast<unsigned>(value) << shift));
    if (parameterBlockSetByte(offset, byte) == 1)
        menuPublish(FRAME_PARAMETER_ALARM_LEVELS);
}

const chooserOps levelOps = {4, levelNames, levelLoad, levelUp, stepDown, levelStore};

// ---- REPORT [alarm i]: bit i mod 8 of block byte 23 + i div 8 ----

const char* const reportNames[] = {"NONE", "GPI"};

int reportLoad(int alarm)
{
    return blockByte(MENU_ALARM_REPORTS_OFFSET + alarm / 8) >> (alarm % 8) & 1;
}

void reportStore(int alarm, int value)
{
    if (menuBlockSetBits(MENU_ALARM_REPORTS_OFFSET + alarm / 8, static_cast<uint8_t>(1u << (alarm % 8)), value != 0))
        menuPublish(FRAME_PARAMETER_ALARM_REPORTS);
}

const chooserOps reportOps = {2, reportNames, reportLoad, second, first, reportStore};

// The display function of a chooser.
template <const chooserOps& ops>
const char* chooser(menuNode_t* node)
{
    return chooserDisplay(node, ops);
}

// ---- LOAD [0] and SAVE [1]: "USER 1" to "USER 5", nothing happens before 38 ----

uint8_t presetChoice = 0;
char presetText[12];

const char* presetDisplay(menuNode_t* node)
{
    switch (menuItemKeyOf(node)) {
    case MENU_ITEM_IDLE:
        return nullptr;
    case MENU_ITEM_START:
        menuItemBegin(node, false);
        presetChoice = 0;
        break;
    case MENU_ITEM_UP:
        if (presetChoice + 1u < PRESETS_USER_COUNT)
            ++presetChoice;
        break;
    case MENU_ITEM_DOWN:
        if (presetChoice > 0)
            --presetChoice;
        break;
    case MENU_ITEM_CONFIRM:
        menuDefer(presetAction, node->argument, &presetChoice, 1);
        menuItemEnd(node);
        return nullptr;
    case MENU_ITEM_CANCEL:
        menuItemEnd(node);
        return nullptr;
    default:
        break;
    }
    snprintf(presetText, sizeof presetText, "USER %u", presetChoice + 1u);
    return presetText;
}

// ---- FACTORY DEFAULT: 38 shows "RESTORE", 38 again restores ----

const char* factoryDisplay(menuNode_t* node)
{
    switch (menuItemKeyOf(node)) {
    case MENU_ITEM_IDLE:
        return nullptr;
    case MENU_ITEM_START:
        menuItemBegin(node, false);
        break;
    case MENU_ITEM_CONFIRM:
        defer(factoryDefaultAction);
        menuItemEnd(node);
        return nullptr;
    case MENU_ITEM_CANCEL:
        menuItemEnd(node);
        return nullptr;
    default:
        break;
    }
    return "RESTORE";
}

} // namespace

const menuItem_t menuItemPreset = {presetDisplay, nullptr};
const menuItem_t menuItemInputSelection = {chooser<inputOps>, nullptr};
const menuItem_t menuItemBypass = {chooser<bypassOps>, nullptr};
const menuItem_t menuItemStream = {chooser<streamOps>, nullptr};
const menuItem_t menuItemTestPattern = {chooser<patternOps>, nullptr};
const menuItem_t menuItemAlarmLevel = {chooser<levelOps>, nullptr};
const menuItem_t menuItemAlarmReport = {chooser<reportOps>, nullptr};
const menuItem_t menuItemFactoryDefault = {factoryDisplay, nullptr};

menuItemKey menuItemKeyOf(const menuNode_t* node)
{
    if (!node->editing)
        return node->keyCode == MENU_KEY_ENTER ? MENU_ITEM_START : MENU_ITEM_IDLE;
    switch (node->keyCode) {
    case 0:
        return MENU_ITEM_TICK;
    case MENU_KEY_UP:
        return MENU_ITEM_UP;
    case MENU_KEY_DOWN:
        return MENU_ITEM_DOWN;
    case MENU_KEY_ENTER:
        return MENU_ITEM_CONFIRM;
    case MENU_KEY_BACK:
        return MENU_ITEM_CANCEL;
    default:
        return MENU_ITEM_REDRAW;
    }
}

void menuItemBegin(menuNode_t* node, bool live)
{
    node->editing = true;
    node->live = live;
}

void menuItemEnd(menuNode_t* node)
{
    node->editing = false;
    node->live = false;
    node->cursor = 0;
}

void menuPublish(uint16_t parameter)
{
    menuDefer(publishAction, parameter, nullptr, 0);
}

bool menuBlockSetBits(unsigned offset, uint8_t mask, bool set)
{
    uint8_t byte = blockByte(offset);
    byte = static_cast<uint8_t>(set ? byte | mask : byte & ~mask);
    return parameterBlockSetByte(offset, byte) == 1;
}
