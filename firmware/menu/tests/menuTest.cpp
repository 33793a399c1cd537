// The panel menu, driven key by key as the frame controller sends them, with
// every answer and line the engine sends captured, an injected clock, and
// the ticks run by the test: the exact line bytes, navigation, scrolling,
// refresh and time-out, what each kind of item shows, and what its keys
// change (parameter block, boot-loader environment read back with
// fw_printenv, codec jobs, the hardware's apply hooks).
#include "codecControl/codecState.h"
#include "codecControl/platformCodec.h"
#include "common/tests/firmwareTestRoot.h"
#include "frameLink/frameLinkInternal.h"
#include "menu/menuEngine.h"
#include "menu/menuItems.h"
#include "menu/menuPlatform.h"
#include "menu/menuTree.h"
#include "parameters/parameterValidation.h"
#include "parameters/presets.h"
#include "parameters/presetsSeams.h"
#include "qrdBytes.h"
#include "target/arm/88F6281/qrd6294/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// One message from the engine in the form the tests compare: the address it went to, its command
// and its bytes.
struct Sent {
    uint8_t address;
    uint16_t command; // 0: the ACK
    Bytes payload;
};

// All output in the order it was sent, ACKs included. Tests that count messages clear it first or
// compare its size before and after a step.
std::vector<Sent> sent;

int captureAck(uint8_t address)
{
    sent.push_back({address, 0, {}});
    return 0;
}

int captureSend(uint8_t address, uint16_t command, const uint8_t* data, size_t length)
{
    // The bytes are copied, so a test can compare them after the engine's call has returned.
    sent.push_back({address, command, Bytes(data, data + length)});
    return 0;
}

const menuOutput_t capture = {captureAck, captureSend};

// The engine's time, moved only by the tests. SetUp does not reset it, so the tests add to it
// instead of relying on a start value.
uint64_t nowMs = 5000000;

uint64_t testClock()
{
    return nowMs;
}

// What the fake platform reports.
struct Platform {
    uint16_t videoStatus = 0;   // VIDEOSTATUS: FORMAT 0-5, MODE 6-7, LOCKED 9, AUD_GRP_PRES 10-13
    uint16_t receiver = 0;      // bit 2: no carrier
    uint8_t gs2960 = 0;         // bit 5: 1/1.001 rate
    uint8_t level3g = 0;
    int metadataValid = 0;
    uint8_t programConfig = 0;
    menuEthView_t eth = {true, 100, true, true};
    // Version 1.3.2 in five-bit fields: 1 << 10 | 3 << 5 | 2.
    uint16_t fpgaVersion = 0x0462;
    uint16_t fpgaBuild = 7;
    uint8_t pattern = 0;
    menuSfpView_t sfp = {false, false, false, false, false};
    int inputApplies = 0;
    int bypassApplies = 0;
    int patternApplies = 0;
    int ethAddressSets = 0;
    uint8_t ethGateway[4] = {0, 0, 0, 0};
    // Starts at neither 0 nor 1, so a missing call can be told from a call that reports the menu
    // closed.
    int panelOpen = -1;
};

Platform platform;

// The lambdas capture nothing, as they have to convert to plain function pointers; what they
// report and count is therefore kept in the global platform object. The entries stand in the
// member order of menuPlatform_t.
const menuPlatform_t fakePlatform = {
    [](uint16_t* status, uint16_t* receiver) {
        *status = platform.videoStatus;
        *receiver = platform.receiver;
    },
    [] { return platform.gs2960; },
    [] { return platform.level3g; },
    [] { return platform.metadataValid; },
    [] { return platform.programConfig; },
    [](menuEthView_t* out) {
        *out = platform.eth;
        // The interface is known here in all cases; a test gets "DOWN" by clearing eth.up.
        return true;
    },
    [](uint16_t* version, uint16_t* build) {
        *version = platform.fpgaVersion;
        *build = platform.fpgaBuild;
    },
    [] { return platform.pattern; },
    [](menuSfpView_t* out) { *out = platform.sfp; },
    [](uint8_t mode) {
        platform.pattern = mode;
        ++platform.patternApplies;
    },
    [] { ++platform.inputApplies; },
    [] { ++platform.bypassApplies; },
    [](const uint8_t*, const uint8_t*, const uint8_t* gateway) {
        // Of the three values only the gateway is kept; for address and net mask the number of
        // calls is what the tests look at.
        ++platform.ethAddressSets;
        memcpy(platform.ethGateway, gateway, 4);
    },
    [](int open) { platform.panelOpen = open; },
};

uint8_t blockByte(unsigned offset)
{
    uint8_t value = 0;
    parameterBlockGetByte(offset, &value);
    return value;
}

// Reads a variable back through the external tool with the configuration under the test's root, so
// the result shows what was really stored and not what the process holds in memory. A tool that
// cannot run or an absent variable gives an empty string.
std::string printenv(const std::string& root, const char* name)
{
    std::string command = "fw_printenv -c " + root + "/etc/fw_env.config -n " + name + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    char buffer[128] = "";
    if (pipe == nullptr)
        return "";
    if (fgets(buffer, sizeof buffer, pipe) == nullptr)
        buffer[0] = '\0';
    pclose(pipe);
    std::string value = buffer;
    if (!value.empty() && value.back() == '\n')
        value.pop_back();
    return value;
}

// The 18-byte line message.
Bytes lineMessage(uint8_t line, std::string text)
{
    // Pads with blanks or cuts to 16 characters, so that line byte, text and final zero make 18
    // bytes.
    text.resize(MENU_COLUMNS, ' ');
    Bytes bytes = {line};
    bytes.insert(bytes.end(), text.begin(), text.end());
    bytes.push_back(0);
    return bytes;
}

// UP and DOWN carry one byte, the number of steps; other commands go out with length 0, so their
// value has no effect. The result is that of menuCommand: 1 when the engine took the command, 0
// when it is not one of its own.
int key(uint16_t command, uint8_t value = 1, uint8_t address = 21)
{
    bool step = command == MENU_KEY_UP || command == MENU_KEY_DOWN;
    return menuCommand(address, command, &value, step ? 1 : 0);
}

// Opens the menu afresh and enters the children at these indexes (a leaf's
// parent last: its item then shows its value at once).
void go(const std::vector<unsigned>& path)
{
    // The toggle closes a menu that is open, so the close comes first to make sure that it opens
    // here and starts at the root.
    key(MENU_CMD_CLOSE);
    key(MENU_CMD_TOGGLE);
    for (unsigned index : path) {
        // Entering a menu puts it on its first child, so index 0 needs no DOWN. The path {3, 0, 2}
        // sends DOWN 3, ENTER, ENTER, DOWN 2, ENTER and ends in the main stream's PORT.
        if (index > 0)
            key(MENU_KEY_DOWN, static_cast<uint8_t>(index));
        key(MENU_KEY_ENTER);
    }
}

// The text of the last line message for `line` (16 characters).
std::string shown(uint8_t line = MENU_LINE_SECOND)
{
    // Searches from the newest message back, so ACKs and cursor messages sent after the line do
    // not matter. A line left over from an earlier step is found too if no newer one was sent.
    for (auto it = sent.rbegin(); it != sent.rend(); ++it)
        if (it->command == MENU_CMD_LINE && !it->payload.empty() && it->payload[0] == line)
            return std::string(it->payload.begin() + 1, it->payload.begin() + 1 + MENU_COLUMNS);
    return "(none)";
}

std::string padded(std::string text)
{
    text.resize(MENU_COLUMNS, ' ');
    return text;
}

bool jobQueued(const char* name)
{
    return codecJobQueued(name) == 1;
}

// Paths from the root (child indexes).
const std::vector<unsigned> GENERAL = {0, 0}, VIDEO = {0, 1}, AUDIO = {0, 2}, DOLBY = {0, 3}, NETWORK = {0, 4},
                            MAC = {0, 5}, LOAD = {1, 0}, SAVE = {1, 1}, INPUT = {2, 0}, RECLOCKER = {2, 1},
                            MAIN_ACTIVATION = {3, 0, 0}, MAIN_ADDRESS = {3, 0, 1}, MAIN_PORT = {3, 0, 2},
                            PROXY_ADDRESS = {3, 1, 1}, PROXY_PORT = {3, 1, 2}, PATTERN = {3, 2}, OPTIC_NO_LOCK_LEVEL = {4, 5, 0},
                            TEMPERATURE_REPORT = {4, 8, 1}, CARD_ADDRESS = {5, 0}, NET_MASK = {5, 1},
                            GATEWAY = {5, 2}, VERSION = {6}, FACTORY = {7};

// Gives each test its own card data directory, a factory-fresh fake platform and an engine with
// captured output and the tests' clock. Engine, platform table and codec state are global to the
// process, so TearDown has to put them back for the test that follows.
class Menu : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string data = std::string(QRD_SOURCE_DIR) + "/sim/carddata/setup-card-data.sh " + root.path() + " >/dev/null";
        ASSERT_EQ(system(data.c_str()), 0);
        ASSERT_EQ(presetsInit(), 0);
        platform = Platform();
        menuPlatform = fakePlatform;
        // All addresses and ports start at zero; a test sets the ones it needs.
        memset(&platformSettings, 0, sizeof platformSettings);
        // Rear 21 is a supported one, the QRD6294-DRP, without an optical input. The counter below
        // is cleared after this call, so that an apply caused by the rear change is not taken for
        // one made by a key.
        rearModuleChanged(21);
        platform.inputApplies = 0;
        {
            std::lock_guard<std::mutex> lock(codecMutex);
            codecState.connected = true;
            codecState.serviceUp = true;
        }
        menuEngineSetOutput(&capture);
        menuEngineSetClock(testClock, 0);
        menuTreeInit("", menuTreeNodes);
        frameLinkSetCardName(reinterpret_cast<const uint8_t*>(""), 0);
        // Closes a menu that may still be open in the shared engine. The log is emptied
        // afterwards, so the messages of the set-up do not reach the test.
        key(MENU_CMD_CLOSE);
        sent.clear();
    }

    void TearDown() override
    {
        // The menu is closed while the capture and the fake platform are still in place, so the
        // closing goes to them and not to the card's own output and services.
        key(MENU_CMD_CLOSE);
        menuEngineSetOutput(nullptr);
        menuEngineSetClock(nullptr, 0);
        menuPlatform = menuPlatformDefaults;
        // Jobs left in the queue would let jobQueued succeed in a later test that queued none.
        for (int kind : {CODEC_JOB_RESET, CODEC_JOB_CODEC, CODEC_JOB_STREAM})
            codecPurgeJobs(kind);
        std::lock_guard<std::mutex> lock(codecMutex);
        codecState.connected = false;
        codecState.serviceUp = false;
        presetsTeardown();
    }

    // A member is built before SetUp and destroyed after TearDown, so the directory exists for as
    // long as the fixture uses it.
    FirmwareTestRoot root;
};

TEST_F(Menu, openingDrawsTheTitleAndTheRootsFirstEntryAndToggleClosesQuietly)
{
    // Product name, blank and eight characters make 17, one more than the line holds, so the title
    // below ends in "STUDIO1".
    frameLinkSetCardName(reinterpret_cast<const uint8_t*>("STUDIO1X"), 8);
    EXPECT_EQ(key(MENU_CMD_TOGGLE, 0, 33), 1);
    // The ACK comes first, as command 0. Opening then draws two screens: the root's own label and,
    // right after it, the root's first child. Line bytes 0 and 64 stand for the title and the
    // second line.
    const std::vector<std::pair<uint16_t, Bytes>> expected = {
        {0, {}},
        {MENU_CMD_LINE, lineMessage(0, "QRD-6294 STUDIO1")},
        {MENU_CMD_LINE, lineMessage(64, "ROOT")},
        {MENU_CMD_LINE, lineMessage(0, "QRD-6294 STUDIO1")},
        {MENU_CMD_LINE, lineMessage(64, "STATUS")},
    };
    ASSERT_EQ(sent.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        // The answers go to the address that sent the toggle, here 33 and not the helper's default
        // of 21.
        EXPECT_EQ(sent[i].address, 33);
        EXPECT_EQ(sent[i].command, expected[i].first) << i;
        EXPECT_EQ(sent[i].payload, expected[i].second) << i;
    }
    EXPECT_EQ(menuIsOpen(), 1);
    EXPECT_EQ(platform.panelOpen, 1); // the LED blinks
    sent.clear();
    EXPECT_EQ(key(MENU_CMD_TOGGLE, 0, 33), 1);
    ASSERT_EQ(sent.size(), 1u); // the ACK: closed without 35 and 32
    EXPECT_EQ(menuIsOpen(), 0);
    EXPECT_EQ(platform.panelOpen, 0);
    // Keys on a closed menu are acknowledged and change nothing; 34 and 35
    // are not the engine's (the link answers NAK 11).
    sent.clear();
    // One message, the ACK, shows that the key was taken although it had nothing to act on.
    EXPECT_EQ(key(MENU_KEY_ENTER), 1);
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(key(MENU_CMD_CURSOR), 0);
    EXPECT_EQ(key(MENU_CMD_CURSOR_OFF), 0);
}

// A key sequence from a freshly opened menu and the two lines it must leave. A pair holds the
// command and its step count: 36 is UP, 37 DOWN, 38 ENTER and 39 BACK.
struct navigationCase {
    std::vector<std::pair<uint16_t, uint8_t>> keys;
    const char* title;
    const char* second;
};

TEST_F(Menu, navigationStopsAtTheEndsAndWalksTheTree)
{
    // The two ends behave differently. A DOWN past the last child is dropped as a whole: from
    // index 6, three steps would reach 9 of at most 7, so VERSION stays. An UP past the first is
    // shortened: from index 2, five steps end at 0. BACK returns to the parent menu, which at the
    // root shows STATUS again.
    const navigationCase cases[] = {
        {{}, "QRD-6294", "STATUS"},
        {{{37, 6}, {37, 3}}, "QRD-6294", "VERSION"},      // index 6 of 8: 9 is past the end
        {{{37, 7}, {37, 1}}, "QRD-6294", "FACTORY DEFAULT"},
        {{{37, 2}, {36, 5}}, "QRD-6294", "STATUS"},       // back to 0, no further
        {{{36, 1}}, "QRD-6294", "STATUS"},
        {{{39, 0}}, "QRD-6294", "STATUS"},                // back at the root stays there
        {{{38, 0}}, "STATUS", "GENERAL"},
        {{{38, 0}, {37, 5}}, "STATUS", "MAC ADDRESS"},
        {{{38, 0}, {37, 5}, {39, 0}}, "QRD-6294", "STATUS"},
        {{{37, 3}, {38, 0}, {37, 1}, {38, 0}}, "PROXY STREAM", "ACTIVATION"},
        {{{37, 4}, {38, 0}, {37, 5}, {38, 0}}, "OPTIC NO LOCK", "LEVEL"},
        {{{37, 4}, {38, 0}, {37, 8}, {38, 0}, {37, 1}}, "SFP TEMP ERROR", "REPORT"},
        {{{37, 5}, {38, 0}, {37, 2}}, "NETWORK SETTINGS", "GATEWAY"},
    };
    for (const navigationCase& c : cases) {
        key(MENU_CMD_TOGGLE);
        for (auto [command, value] : c.keys)
            key(command, value);
        EXPECT_EQ(shown(MENU_LINE_TITLE), padded(c.title)) << c.second;
        EXPECT_EQ(shown(), padded(c.second)) << c.title;
        // The next case opens with a toggle, which would close a menu left open here.
        key(MENU_CMD_CLOSE);
    }
}

// What an item shows on entry in a given state. The setup function captures nothing and works on
// the global platform object, the settings and the parameter block.
struct itemCase {
    const char* name;
    std::vector<unsigned> path;
    void (*setup)();
    const char* second;
};

TEST_F(Menu, enteringAnItemShowsItsValueAtOnce)
{
    // In the video cases 0x0200 is the lock bit, 0x80 selects mode 2 (3G) and the low six bits are
    // the format: 0x0200 | 0x80 | 12 with level 2 reads "3G 1080p60 B2". Format 3 with a suffix
    // has 18 characters and is cut after the blank. The SFP case shows the rear's name because the
    // mismatch leaves the first GENERAL page empty, so the item starts at the second.
    const itemCase cases[] = {
        {"general, rear 21", GENERAL, [] {}, "SYS OK"},
        {"general, rear unsupported", GENERAL, [] { rearModuleChanged(5); }, "REAR UNSUPPORTED"},
        {"general, no rear", GENERAL, [] { rearModuleChanged(31); }, "NO REAR"},
        {"general, SFP in a rear without fibre", GENERAL, [] { platform.sfp = {true, true, true, false, false}; },
         "QRD6294-DRP"},
        {"video, HD 1080i at 1/1.001", VIDEO, [] { platform.videoStatus = 0x0201; platform.gs2960 = 0x20; },
         "HD 1080i59.94"},
        {"video, 3G level B2", VIDEO, [] { platform.videoStatus = 0x0200 | 0x80 | 12; platform.level3g = 2; },
         "3G 1080p60 B2"},
        {"video, unknown standards", VIDEO, [] { platform.videoStatus = 0x0200 | 40; }, "UNKNOWN"},
        {"video, graphics unknown", VIDEO, [] { platform.videoStatus = 0x0200 | 63; }, "GFX_UNKNOWN"},
        {"video, 16 characters at most", VIDEO,
         [] { platform.videoStatus = 0x0200 | 0x80 | 3; platform.gs2960 = 0x20; platform.level3g = 2; },
         "HD 1080p29.97SF "},
        {"video, electrical without carrier", VIDEO, [] { platform.videoStatus = 0x0201; platform.receiver = 4; },
         "NO CARRIER"},
        {"video, optical without a module", VIDEO,
         [] { platform.videoStatus = 0x0201; parameterBlockSetByte(41, 1); }, "NO CARRIER"},
        {"video, unlocked", VIDEO, [] { platform.videoStatus = 0x0001; }, "NO LOCK"},
        {"audio, group 1", AUDIO, [] { platform.videoStatus = 0x0200 | 0x0400; }, "GRP1 PRESENT"},
        {"audio, unlocked", AUDIO, [] {}, "NO VALID INPUT"},
        {"metadata absent", DOLBY, [] {}, "ABSENT"},
        {"metadata 7.1", DOLBY, [] { platform.metadataValid = 1; platform.programConfig = 22; }, "7.1"},
        {"metadata unknown configuration", DOLBY, [] { platform.metadataValid = 1; platform.programConfig = 24; },
         "UNKNOWN"},
        {"network up", NETWORK, [] {}, "UP 100 FD AUTO"},
        {"network 10 half", NETWORK, [] { platform.eth = {true, 10, false, false}; }, "UP 10 HD "},
        {"network down", NETWORK, [] { platform.eth.up = false; }, "DOWN"},
        {"MAC address", MAC,
         [] {
             const uint8_t mac[6] = {0x00, 0x11, 0x22, 0xaa, 0xbb, 0x0c};
             memcpy(platformSettings.macAddress, mac, 6);
         },
         "0011 22AA BB0C"},
        {"load", LOAD, [] {}, "USER 1"},
        {"input", INPUT, [] {}, "ELECTRICAL"},
        {"reclocker", RECLOCKER, [] {}, "ON"},
        {"main stream off (factory)", MAIN_ACTIVATION, [] {}, "OFF"},
        {"main stream address", MAIN_ADDRESS,
         [] {
             // Octets are shown with three digits, so the digits and dots stand in fixed columns
             // whatever the value.
             const uint8_t address[4] = {239, 10, 10, 1};
             memcpy(platformSettings.streamHqIp, address, 4);
         },
         "239.010.010.001"},
        {"proxy port", PROXY_PORT, [] { platformSettings.streamLqPort[0] = 0x13; platformSettings.streamLqPort[1] = 0x8C; },
         "           05004"},
        {"test pattern", PATTERN, [] { platform.pattern = 2; }, "LIP SYNC"},
        {"level of alarm 7: block byte 8 bits 6-7", OPTIC_NO_LOCK_LEVEL, [] { parameterBlockSetByte(8, 0xC0); },
         "FLASHING RED"},
        {"report of alarm 13: block byte 24 bit 5", TEMPERATURE_REPORT, [] { parameterBlockSetByte(24, 0x20); }, "GPI"},
        {"version", VERSION, [] {}, "1.3.2."},
        {"factory default", FACTORY, [] {}, "RESTORE"},
    };
    for (const itemCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A case may change the fake platform, the parameter block and the rear, so all three are
        // put back after it. The settings are not: the cases that write them use different fields.
        Platform saved = platform;
        uint8_t block[PARAMETER_BLOCK_SIZE];
        ASSERT_EQ(parameterBlockGetRange(0, block, sizeof block), 0);
        c.setup();
        // Opens the menu after the setup, so the item's first draw already sees the changed state.
        go(c.path);
        EXPECT_EQ(shown(), padded(c.second));
        key(MENU_CMD_CLOSE);
        platform = saved;
        parameterBlockSetRange(0, block, sizeof block);
        rearModuleChanged(21);
    }
}

TEST_F(Menu, statusPagesStepOnTicksAndKeysSkippingEmptyOnes)
{
    // Supported rear, an SFP receiver, a test pattern: all four pages.
    platform.sfp = {true, true, true, false, false};
    // Rear 16 takes an SFP module, so there is no mismatch and the first page can say "SYS OK".
    rearModuleChanged(16);
    platform.pattern = 1;
    go(GENERAL);
    EXPECT_EQ(shown(), padded("SYS OK"));
    // The first page is already on the panel, so the list begins with the second, and its last
    // entry proves the wrap from page 3 to page 0.
    const char* pages[] = {"QRD6294-3SRP-F", "SFP RX", "TEST ENABLED", "SYS OK"};
    for (const char* page : pages) {
        // The clock has to move with each tick, as a live item is redrawn only when the refresh
        // time has passed.
        nowMs += MENU_REFRESH_MS;
        menuTick();
        EXPECT_EQ(shown(), padded(page));
    }
    // 37 goes back a page and stops the redrawing.
    key(MENU_KEY_DOWN);
    // From page 0 one step back wraps to page 3, the test pattern.
    EXPECT_EQ(shown(), padded("TEST ENABLED"));
    size_t before = sent.size();
    // Three refresh periods are more than a live item would need for its next redraw, so an
    // unchanged message count proves that the key stopped it.
    nowMs += 3 * MENU_REFRESH_MS;
    menuTick();
    EXPECT_EQ(sent.size(), before);
    key(MENU_KEY_ENTER); // ends, back to STATUS
    EXPECT_EQ(shown(), padded("GENERAL"));

    // An unsupported rear and no SFP: that page alone.
    key(MENU_CMD_CLOSE);
    platform.sfp = {};
    platform.pattern = 0;
    // Rear 3 is unsupported, which empties page 0; without a module and a pattern pages 2 and 3
    // are empty as well. The search from page 1 tries the other three and comes back to itself.
    rearModuleChanged(3);
    go(GENERAL);
    for (int tick = 0; tick < 5; ++tick) {
        EXPECT_EQ(shown(), padded("REAR UNSUPPORTED"));
        nowMs += MENU_REFRESH_MS;
        menuTick();
    }
}

TEST_F(Menu, liveItemsRedrawEvery1500msUntil36)
{
    platform.videoStatus = 0x0201;
    go(VIDEO);
    EXPECT_EQ(shown(), padded("HD 1080i60"));
    platform.videoStatus = 0x0001;
    size_t before = sent.size();
    // Checks the limit to the millisecond: nothing at 1499, one line at 1500.
    nowMs += 1499;
    menuTick();
    EXPECT_EQ(sent.size(), before);
    nowMs += 1;
    menuTick();
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().command, MENU_CMD_LINE);
    // A redraw sends the second line alone; the title is not repeated.
    EXPECT_EQ(sent.back().payload, lineMessage(64, "NO LOCK"));
    // 36 stops it: the text once more, then no redraw.
    key(MENU_KEY_UP);
    EXPECT_EQ(shown(), padded("NO LOCK"));
    // The state changes back, so that a redraw would show another text, and no message may follow.
    platform.videoStatus = 0x0201;
    before = sent.size();
    nowMs += 5 * MENU_REFRESH_MS;
    menuTick();
    EXPECT_EQ(sent.size(), before);

    // The audio groups advance on each tick; without lock the next starts at 1.
    key(MENU_CMD_CLOSE);
    // Group 1 is bit 10 (0x0400) and group 3 is bit 12 (0x1000); 0x0200 is the lock.
    platform.videoStatus = 0x0200 | 0x0400 | 0x1000; // groups 1 and 3
    go(AUDIO);
    std::vector<std::string> seen = {shown()};
    // Entry shows group 1 and the first two ticks groups 2 and 3. The lock bit is then taken away
    // while a group bit stays set, so the third tick must say "NO VALID INPUT". With the lock
    // back, the fourth starts at group 1.
    for (int tick = 0; tick < 4; ++tick) {
        nowMs += MENU_REFRESH_MS;
        menuTick();
        seen.push_back(shown());
        if (tick == 1)
            platform.videoStatus = 0x0400;
        if (tick == 2)
            platform.videoStatus = 0x0200 | 0x0400;
    }
    EXPECT_EQ(seen, (std::vector<std::string>{padded("GRP1 PRESENT"), padded("GRP2 ABSENT"), padded("GRP3 PRESENT"),
                                              padded("NO VALID INPUT"), padded("GRP1 PRESENT")}));
}

TEST_F(Menu, aTextOf20CharactersRotatesIn24Ticks)
{
    // All three version fields at 31 and the largest build number give the longest text this page
    // can have.
    platform.fpgaVersion = 0x7FFF;
    platform.fpgaBuild = 65535;
    go(VERSION);
    key(MENU_KEY_DOWN); // page 1: "FPGA: 31.31.31.65535", 20 characters
    EXPECT_NE(shown(), padded("FPGA: 31.31.31.6")) << "a long text is only sent by the scroller";
    // The text is followed by a three-character separator, so one turn is 20 + 3 = 23 characters
    // long.
    const std::string rotation = "FPGA: 31.31.31.65535 - ";
    std::vector<Bytes> windows;
    // The clock stands still here: a long text moves on by one character with each tick, whatever
    // the refresh time.
    for (int tick = 0; tick < 25; ++tick) {
        size_t before = sent.size();
        menuTick();
        ASSERT_EQ(sent.size(), before + 1);
        windows.push_back(sent.back().payload);
    }
    for (size_t tick = 0; tick < 25; ++tick) {
        // A turn takes 24 ticks for 23 characters. At tick 23 the position is 23, which modulo 23
        // is 0 again, so the first window is sent a second time before the next turn starts at
        // tick 24.
        size_t position = tick % 24;
        Bytes expected = {64};
        for (size_t i = 0; i < MENU_COLUMNS; ++i)
            expected.push_back(static_cast<uint8_t>(rotation[(position + i) % rotation.size()]));
        EXPECT_EQ(windows[tick], expected) << tick; // 17 bytes, no zero
    }
    EXPECT_EQ(windows[23], windows[0]); // the first window twice in a row
    EXPECT_EQ(windows[24], windows[0]);
    // 36 goes back to page 0, which fits: sent at once, scrolling stops.
    key(MENU_KEY_UP);
    EXPECT_EQ(sent.back().payload, lineMessage(64, "1.3.2."));
    size_t before = sent.size();
    menuTick();
    // Scrolling has ended, so a tick sends nothing.
    EXPECT_EQ(sent.size(), before);
}

TEST_F(Menu, thirtySecondsWithoutAKeyCloseTheMenu)
{
    nowMs = 7000000;
    go({0});
    // At exactly 30 seconds the menu is still open; one second later the next tick closes it.
    nowMs += 30000;
    menuTick();
    EXPECT_EQ(menuIsOpen(), 1);
    sent.clear();
    nowMs += 1000;
    menuTick();
    // Closing by time-out sends two messages, cursor off and closed, where the toggle sends
    // nothing but its ACK.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].command, MENU_CMD_CURSOR_OFF);
    EXPECT_EQ(sent[1].command, MENU_CMD_CLOSED);
    EXPECT_EQ(sent[1].address, 21);
    EXPECT_EQ(menuIsOpen(), 0);

    // The attention line: opens for 21, or closes; opened by another
    // address, the menu moves to 21.
    sent.clear();
    EXPECT_EQ(menuCommand(21, MENU_CMD_ATTENTION, nullptr, 0), 1);
    EXPECT_EQ(sent.front().command, MENU_CMD_LINE); // no ACK
    EXPECT_EQ(menuIsOpen(), 1);
    sent.clear();
    menuCommand(21, MENU_CMD_ATTENTION, nullptr, 0);
    // The attention line closes an open menu with the same two messages as the time-out, and again
    // without an ACK.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(menuIsOpen(), 0);
    // The menu is now opened for another address. The attention line must close it and open it
    // again, and the loop below checks that all of these messages, the closing ones included, go
    // to 21.
    key(MENU_CMD_TOGGLE, 0, 40);
    sent.clear();
    menuCommand(21, MENU_CMD_ATTENTION, nullptr, 0);
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(sent[0].command, MENU_CMD_CURSOR_OFF);
    EXPECT_EQ(sent[1].command, MENU_CMD_CLOSED);
    for (const Sent& s : sent) {
        EXPECT_EQ(s.address, 21);
    }
    EXPECT_EQ(shown(), padded("STATUS"));
}

// One key press on one digit: the value before it, the digit's place, the key with its step count,
// and the value that must be shown after it.
struct digitCase {
    bool port;      // the main stream's PORT, else GATEWAY's first octet
    unsigned value;
    unsigned place; // the digit's place from the left, 0 the first
    uint16_t command;
    uint8_t step;
    unsigned expected;
};

TEST_F(Menu, editorDigitsStepWithinTheirLimits)
{
    // A step stays within its own digit: 5 raised by 7 in the last place stops at 9 without a
    // carry, and lowered by 9 it stops at 0. The whole value is limited too. With 206, raising the
    // tens by 6 ends at 246, as 256 is more than an octet holds. A port of 64600 keeps its
    // thousands digit, as 65600 would exceed 65535, while 65000 raised by 6 in the hundreds stops
    // at 65500.
    const digitCase cases[] = {
        {false, 200, 0, 36, 1, 200},    {false, 149, 0, 36, 1, 249},    {false, 249, 1, 36, 1, 249},
        {false, 245, 1, 36, 1, 255},    {false, 205, 1, 36, 6, 255},    {false, 206, 1, 36, 6, 246},
        {false, 249, 2, 36, 9, 245},    {false, 5, 2, 36, 3, 8},        {false, 5, 2, 36, 7, 9},
        {false, 5, 2, 37, 9, 0},        {false, 0, 0, 36, 9, 200},      {false, 123, 1, 37, 1, 113},
        {true, 64000, 1, 36, 3, 65000}, {true, 64600, 1, 36, 3, 64600}, {true, 65535, 4, 36, 1, 65535},
        {true, 59999, 0, 36, 1, 59999}, {true, 9, 4, 36, 5, 9},         {true, 65000, 2, 36, 5, 65500},
        {true, 65000, 2, 36, 6, 65500}, {true, 65530, 4, 36, 9, 65535}, {true, 1234, 0, 37, 1, 1234},
    };
    for (const digitCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.value) + " digit " + std::to_string(c.place) + " key " +
                     std::to_string(c.command) + "/" + std::to_string(c.step));
        // Gateway and port are both written for each case, but only the one that go opens is
        // looked at. The port is stored high byte first.
        platformSettings.gateway[0] = static_cast<uint8_t>(c.value);
        platformSettings.streamHqPort[0] = static_cast<uint8_t>(c.value >> 8);
        platformSettings.streamHqPort[1] = static_cast<uint8_t>(c.value);
        go(c.port ? MAIN_PORT : GATEWAY);
        // ENTER moves the cursor one digit to the right, so this many presses lead to the digit
        // under test.
        for (unsigned i = 0; i < c.place; ++i)
            key(MENU_KEY_ENTER);
        key(c.command, c.step);
        char expected[20];
        // A port stands right-aligned: 11 blanks and 5 digits fill the 16 columns. The other
        // gateway octets are zero from SetUp.
        snprintf(expected, sizeof expected, c.port ? "           %05u" : "%03u.000.000.000", c.expected);
        EXPECT_EQ(shown(), padded(expected));
        key(MENU_CMD_CLOSE);
    }
}

TEST_F(Menu, aConfirmedAddressOrPortReachesTheEnvironmentAndTheCodec)
{
    const uint8_t address[4] = {239, 10, 10, 1};
    memcpy(platformSettings.streamHqIp, address, 4);
    platformSettings.streamHqPort[0] = 0x13;
    platformSettings.streamHqPort[1] = 0x8C;
    go(MAIN_ADDRESS);
    // On entering an editor the last message is the cursor, whose byte is 63 plus the column: 64
    // for column 1 and 78 for column 15.
    ASSERT_EQ(sent.back().command, MENU_CMD_CURSOR);
    EXPECT_EQ(sent.back().payload, Bytes{64}); // column 1
    // An address has 12 digits, so 11 presses go from the first to the last; the dots are stepped
    // over and need no press.
    for (int i = 0; i < 11; ++i)
        key(MENU_KEY_ENTER); // to column 15, over the dots
    EXPECT_EQ(sent.back().payload, Bytes{15 + 63});
    key(MENU_KEY_UP, 1);
    EXPECT_EQ(shown(), padded("239.010.010.002"));
    EXPECT_EQ(printenv(root.path(), "streamhqip"), "239.10.10.1") << "nothing is stored before the confirmation";
    sent.clear();
    key(MENU_KEY_ENTER);
    // The cursor goes, the menu goes back to IP ADDRESS; then the stores.
    ASSERT_GE(sent.size(), 3u);
    // The ACK is sent before the messages that take the menu back to IP ADDRESS.
    EXPECT_EQ(sent[0].command, 0);
    EXPECT_EQ(shown(MENU_LINE_TITLE), padded("MAIN STREAM"));
    EXPECT_EQ(shown(), padded("IP ADDRESS"));
    EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const Sent& s) { return s.command == MENU_CMD_CURSOR_OFF; }),
              1);
    EXPECT_EQ(printenv(root.path(), "streamhqip"), "239.10.10.2");
    EXPECT_EQ(platformSettings.streamHqIp[3], 2);
    {
        // The codec thread's state is read under its mutex. The relay holds the new address
        // together with the port that was not edited, in network byte order.
        std::lock_guard<std::mutex> lock(codecMutex);
        EXPECT_EQ(codecState.relays[0].destinationAddress[3], 2);
        EXPECT_EQ(codecState.relays[0].destinationPort, htons(5004));
    }
    EXPECT_TRUE(jobQueued("StrIp"));

    // PORT: 5004 -> 6004, ten-thousands digit left alone.
    key(MENU_KEY_DOWN);
    // The first ENTER opens the port editor, the second passes over the ten-thousands digit. Three
    // more after the UP lead to the last digit, and the one after the check confirms.
    key(MENU_KEY_ENTER);
    key(MENU_KEY_ENTER);
    key(MENU_KEY_UP, 1);
    for (int i = 0; i < 3; ++i)
        key(MENU_KEY_ENTER);
    EXPECT_EQ(shown(), padded("           06004"));
    key(MENU_KEY_ENTER);
    EXPECT_EQ(printenv(root.path(), "streamhqport"), "6004");
    EXPECT_EQ(platformSettings.streamHqPort[0] << 8 | platformSettings.streamHqPort[1], 6004);

    // GATEWAY: the card's network, through the Ethernet service.
    key(MENU_CMD_CLOSE);
    go(GATEWAY);
    key(MENU_KEY_UP, 1); // 000 -> 100
    for (int i = 0; i < 11; ++i)
        key(MENU_KEY_ENTER);
    key(MENU_KEY_UP, 9); // last digit 9
    key(MENU_KEY_ENTER);
    EXPECT_EQ(printenv(root.path(), "gatewayip"), "100.0.0.9");
    // Counts from the start of the test: the edits of the stream's address and port made no call
    // to the Ethernet service.
    EXPECT_EQ(platform.ethAddressSets, 1);
    EXPECT_EQ(platform.ethGateway[0], 100);

    // Unchanged, or left with 39 from column 1: nothing is written.
    key(MENU_CMD_CLOSE);
    go(GATEWAY);
    // Twelve presses pass over all digits and confirm the value as it was. The counter below must
    // still be at 1.
    for (int i = 0; i < 12; ++i)
        key(MENU_KEY_ENTER);
    EXPECT_EQ(shown(), padded("GATEWAY"));
    go(GATEWAY);
    key(MENU_KEY_UP, 1);
    key(MENU_KEY_BACK);
    EXPECT_EQ(shown(), padded("GATEWAY"));
    EXPECT_EQ(platform.ethAddressSets, 1);
    EXPECT_EQ(printenv(root.path(), "gatewayip"), "100.0.0.9");
}

// The values that SET 70 and 4914 refuse, as they can only break the card,
// are not stored from the panel either; each case changes the last digit
// of the value the card holds and confirms.
TEST_F(Menu, addressesThatCanOnlyBreakTheCardAreNotStored)
{
    // The field points into the global settings, and the length of held tells an address of four
    // bytes from a port of two.
    struct Case {
        const char* what;
        std::vector<unsigned> path;
        uint8_t* field;
        Bytes held;
        uint16_t key;
        const char* envName;
        bool stored;
    };
    // The edit changes the last byte by one. The net mask ending in 1 becomes one ending in 2,
    // which has a gap in its bits, or one ending in 0, which is a proper /24. The port goes from 1
    // to 0.
    const Case cases[] = {
        {"net mask 0.0.0.0", NET_MASK, platformSettings.netmask, {0, 0, 0, 1}, MENU_KEY_DOWN, "netmask", false},
        {"net mask with a hole", NET_MASK, platformSettings.netmask, {255, 255, 255, 1}, MENU_KEY_UP, "netmask",
         false},
        {"net mask /24", NET_MASK, platformSettings.netmask, {255, 255, 255, 1}, MENU_KEY_DOWN, "netmask", true},
        {"card address 0.0.0.0", CARD_ADDRESS, platformSettings.ipAddress, {0, 0, 0, 1}, MENU_KEY_DOWN, "ipaddr",
         false},
        {"loopback card address", CARD_ADDRESS, platformSettings.ipAddress, {127, 0, 0, 0}, MENU_KEY_UP, "ipaddr",
         false},
        {"main stream 0.0.0.0", MAIN_ADDRESS, platformSettings.streamHqIp, {0, 0, 0, 1}, MENU_KEY_DOWN, "streamhqip",
         false},
        {"main stream unicast", MAIN_ADDRESS, platformSettings.streamHqIp, {10, 0, 0, 1}, MENU_KEY_UP, "streamhqip",
         true},
        {"main port 0", MAIN_PORT, platformSettings.streamHqPort, {0, 1}, MENU_KEY_DOWN, "streamhqport", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The main stream gets a usable address and port before the field under test is
        // overwritten, so an earlier case cannot influence the result.
        const uint8_t mainStream[4] = {239, 10, 10, 1};
        memcpy(platformSettings.streamHqIp, mainStream, 4);
        putBe16(platformSettings.streamHqPort, 5004);
        memcpy(c.field, c.held.data(), c.held.size());
        // The held value was put into memory alone, so the stored variable may differ from it. A
        // refused edit must leave the variable as it was here.
        std::string envBefore = printenv(root.path(), c.envName);
        int ethSetsBefore = platform.ethAddressSets;
        go(c.path);
        bool port = c.field == platformSettings.streamHqPort;
        // A port has five digits and an address twelve, hence four or eleven presses to reach the
        // last one.
        for (int i = 0; i < (port ? 4 : 11); ++i)
            key(MENU_KEY_ENTER); // to the last digit
        key(c.key, 1);
        key(MENU_KEY_ENTER);
        Bytes now(c.field, c.field + c.held.size());
        Bytes edited = c.held;
        // Arithmetic on the last byte is enough, as none of the cases raises 255 or lowers 0.
        edited.back() = static_cast<uint8_t>(c.key == MENU_KEY_UP ? edited.back() + 1 : edited.back() - 1);
        EXPECT_EQ(now, c.stored ? edited : c.held);
        char text[16];
        if (port)
            snprintf(text, sizeof text, "%u", getBe16(edited.data()));
        else
            snprintf(text, sizeof text, "%u.%u.%u.%u", edited[0], edited[1], edited[2], edited[3]);
        EXPECT_EQ(printenv(root.path(), c.envName), c.stored ? std::string(text) : envBefore);
        // Only the card's own address and mask go to the Ethernet service: one call when stored,
        // none when refused. Stream destinations do not use it.
        if (c.path == CARD_ADDRESS || c.path == NET_MASK) {
            EXPECT_EQ(platform.ethAddressSets - ethSetsBefore, c.stored ? 1 : 0);
        }
        key(MENU_CMD_CLOSE);
    }
}

// A destination left unset (0.0.0.0:0, as a card whose boot environment
// lacks it starts) is set up from the panel one half after the other, in
// either order; each half is stored when it is usable on its own, and what
// SET 4914 refuses of a half (the address 0.0.0.0, the port 0) is refused
// at every step.
TEST_F(Menu, anUnsetStreamDestinationIsSetUpOneHalfAtATime)
{
    struct Step {
        bool port;            // the port editor, else the address editor
        const char* digits;   // typed from zero
        const char* address;  // the destination held afterwards
        unsigned portHeld;
    };
    // The steps of a case build on each other: what one stores is the starting point of the next.
    struct Case {
        const char* what;
        int stream;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"main: address, then port",
         0,
         {{false, "239010010001", "239.10.10.1", 0}, {true, "05004", "239.10.10.1", 5004}}},
        {"proxy: port, then address",
         1,
         {{true, "05006", "0.0.0.0", 5006}, {false, "010000000009", "10.0.0.9", 5006}}},
        {"main: half set, then 0.0.0.0 and port 0 refused",
         0,
         {{false, "239010010001", "239.10.10.1", 0},
          {false, "000000000000", "239.10.10.1", 0},
          {true, "00000", "239.10.10.1", 0},
          {true, "05004", "239.10.10.1", 5004},
          {true, "00000", "239.10.10.1", 5004},
          {false, "000000000000", "239.10.10.1", 5004}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t* address = c.stream == 0 ? platformSettings.streamHqIp : platformSettings.streamLqIp;
        uint8_t* port = c.stream == 0 ? platformSettings.streamHqPort : platformSettings.streamLqPort;
        memset(address, 0, 4);
        memset(port, 0, 2);
        const char* addressName = c.stream == 0 ? "streamhqip" : "streamlqip";
        const char* portName = c.stream == 0 ? "streamhqport" : "streamlqport";
        // Clearing the fields in memory does not touch the environment, so its values are noted
        // here and followed step by step below.
        std::string addressEnv = printenv(root.path(), addressName);
        std::string portEnv = printenv(root.path(), portName);
        for (const Step& step : c.steps) {
            SCOPED_TRACE(std::string(step.port ? "port " : "address ") + step.digits);
            // Each digit is cleared, then set: the value typed whatever the
            // value held.
            go(step.port ? (c.stream == 0 ? MAIN_PORT : PROXY_PORT) : (c.stream == 0 ? MAIN_ADDRESS : PROXY_ADDRESS));
            // One ENTER for each digit: all but the last move the cursor on, and the last
            // confirms.
            for (int i = 0; i < (step.port ? 5 : 12); ++i) {
                // Nine steps down bring any digit to 0, where it stops. The UP that follows then
                // sets exactly the digit wanted; for a 0 none is sent.
                key(MENU_KEY_DOWN, 9);
                char digit = step.digits[i];
                if (digit != '0')
                    key(MENU_KEY_UP, static_cast<uint8_t>(digit - '0'));
                key(MENU_KEY_ENTER);
            }
            key(MENU_CMD_CLOSE);
            char held[16];
            snprintf(held, sizeof held, "%u.%u.%u.%u", address[0], address[1], address[2], address[3]);
            EXPECT_EQ(std::string(held), step.address);
            EXPECT_EQ(getBe16(port), step.portHeld);
            // An all-zero address and port 0 are not written to the environment, so the expected
            // variable keeps its last usable value while memory still holds zero.
            if (std::string(step.address) != "0.0.0.0")
                addressEnv = step.address;
            if (step.portHeld != 0)
                portEnv = std::to_string(step.portHeld);
            EXPECT_EQ(printenv(root.path(), addressName), addressEnv);
            EXPECT_EQ(printenv(root.path(), portName), portEnv);
            std::lock_guard<std::mutex> lock(codecMutex);
            // The codec's copy must match the settings after each step, also while one half of the
            // destination is still zero.
            EXPECT_EQ(memcmp(codecState.relays[c.stream].destinationAddress, address, 4), 0);
            EXPECT_EQ(ntohs(codecState.relays[c.stream].destinationPort), step.portHeld);
        }
    }
}

TEST_F(Menu, choosersStoreEachChangeAtOnceAndCancelRestores)
{
    // MAIN STREAM ACTIVATION: the off bit of block byte 87, the profile jobs.
    ASSERT_EQ(blockByte(87) & 0x02, 0x02);
    go(MAIN_ACTIVATION);
    key(MENU_KEY_UP);
    EXPECT_EQ(shown(), padded("ON"));
    // Bit 1 is the main stream's off bit and must be clear now; bit 2 belongs to something else
    // and must have stayed set.
    EXPECT_EQ(blockByte(87) & 0x06, 0x04);
    EXPECT_TRUE(jobQueued("HqProf") && jobQueued("LqProf") && jobQueued("Apply"));
    key(MENU_KEY_BACK);
    // The change was stored when UP was pressed, so leaving with BACK has to write the old bit
    // again.
    EXPECT_EQ(blockByte(87) & 0x06, 0x06);
    EXPECT_EQ(shown(), padded("ACTIVATION"));
    go(MAIN_ACTIVATION);
    key(MENU_KEY_UP);
    key(MENU_KEY_ENTER);
    EXPECT_EQ(blockByte(87) & 0x06, 0x04);

    // INPUT: optical only with an SFP receiver.
    key(MENU_CMD_CLOSE);
    go(INPUT);
    key(MENU_KEY_UP);
    EXPECT_EQ(shown(), padded("ELECTRICAL"));
    // Without a receiver the choice is refused: the text stays and the hardware is not touched.
    // The same key works once the module is there.
    EXPECT_EQ(platform.inputApplies, 0);
    platform.sfp = {true, true, true, false, false};
    key(MENU_KEY_UP);
    EXPECT_EQ(shown(), padded("OPTICAL"));
    EXPECT_EQ(blockByte(41) & 1, 1);
    EXPECT_EQ(platform.inputApplies, 1);
    key(MENU_KEY_ENTER);

    // RECLOCKER: 37 bypass.
    key(MENU_CMD_CLOSE);
    go(RECLOCKER);
    key(MENU_KEY_DOWN);
    EXPECT_EQ(shown(), padded("BYPASS"));
    EXPECT_EQ(blockByte(39) & 1, 1);
    EXPECT_EQ(platform.bypassApplies, 1);
    key(MENU_KEY_DOWN);
    EXPECT_EQ(platform.bypassApplies, 1) << "no change, no apply";
    key(MENU_KEY_ENTER);

    // LEVEL of alarm 7 and REPORT of alarm 13.
    key(MENU_CMD_CLOSE);
    // Alarm 7 has the top two bits: 0x5A is 01 01 10 10 in binary, so its level is 1. Two of the
    // three presses below raise it to 3 and the last has no further effect, giving 0xDA with the
    // lower six bits unchanged.
    parameterBlockSetByte(8, 0x5A); // alarm 7: 1
    go(OPTIC_NO_LOCK_LEVEL);
    EXPECT_EQ(shown(), padded("YELLOW"));
    key(MENU_KEY_UP);
    key(MENU_KEY_UP);
    key(MENU_KEY_UP);
    EXPECT_EQ(shown(), padded("FLASHING RED"));
    EXPECT_EQ(blockByte(8), 0xDA);
    key(MENU_KEY_BACK);
    EXPECT_EQ(blockByte(8), 0x5A);
    go(TEMPERATURE_REPORT);
    key(MENU_KEY_UP);
    EXPECT_EQ(blockByte(24) & 0x20, 0x20);
    key(MENU_KEY_ENTER);

    // TEST PATTERN: each step set (as its SET sets it), cancel restores.
    key(MENU_CMD_CLOSE);
    go(PATTERN);
    key(MENU_KEY_UP);
    EXPECT_EQ(shown(), padded("COLOR BARS"));
    EXPECT_EQ(platform.pattern, 1);
    EXPECT_EQ(platform.patternApplies, 1);
    key(MENU_KEY_BACK);
    EXPECT_EQ(platform.pattern, 0);
    // The cancel is itself an apply: the old pattern is set again through the same action, which
    // makes two calls.
    EXPECT_EQ(platform.patternApplies, 2);
}

TEST_F(Menu, presetsAndFactoryDefaultActOnlyWhenConfirmed)
{
    // Byte 81 serves as a marker: it is saved in a preset, overwritten by the factory default and
    // brought back by the load at the end.
    parameterBlockSetByte(81, 25);
    go(SAVE);
    key(MENU_KEY_UP);
    key(MENU_KEY_UP);
    EXPECT_EQ(shown(), padded("USER 3"));
    key(MENU_KEY_ENTER);
    uint8_t saved[PARAMETER_BLOCK_SIZE];
    // Presets are counted from 0 here and from 1 on the panel, so USER 3 is preset 2.
    ASSERT_EQ(presetRead(2, saved), static_cast<int>(PARAMETER_BLOCK_SIZE));
    EXPECT_EQ(saved[81], 25);

    key(MENU_CMD_CLOSE);
    go(FACTORY);
    key(MENU_KEY_BACK);
    EXPECT_EQ(blockByte(81), 25) << "39 leaves without change";
    go(FACTORY);
    key(MENU_KEY_ENTER);
    EXPECT_EQ(blockByte(81), factoryParameterBlock[81]);

    key(MENU_CMD_CLOSE);
    go(LOAD);
    key(MENU_KEY_UP, 1);
    key(MENU_KEY_UP, 1);
    key(MENU_KEY_BACK);
    // Stepping through the presets loads nothing by itself; the marker must still have its factory
    // value.
    EXPECT_EQ(blockByte(81), factoryParameterBlock[81]) << "cancelled";
    go(LOAD);
    key(MENU_KEY_UP, 1);
    key(MENU_KEY_UP, 1);
    key(MENU_KEY_ENTER);
    // The marker is back, which also shows that the factory default did not erase the saved
    // preset.
    EXPECT_EQ(blockByte(81), 25);
}

// A slow side effect (here the input selection's apply) runs after the key
// has been handled and the engine's lock released: the tick thread and the
// attention line are not held up meanwhile.
TEST_F(Menu, sideEffectsRunWithoutTheMenuLock)
{
    platform.sfp = {true, true, true, false, false};
    // Both are static because the lambda below has to convert to a function pointer and cannot
    // capture locals. Statics outlive the test, so the flag is cleared before use.
    static std::future<int> other;
    static bool otherRan;
    otherRan = false;
    // Replaces a single entry of the fake table; TearDown restores the whole table.
    menuPlatform.applyInputSelection = [] {
        // The launch policy forces a real second thread. Run on the calling thread, the tick and
        // the redraw would prove nothing about the lock.
        other = std::async(std::launch::async, [] {
            menuTick();
            return menuCommand(21, MENU_KEY_REDRAW, nullptr, 0);
        });
        // The wait has a limit: if the key still held the engine's lock, the other thread could
        // not finish before this function returns, and an unlimited wait would hang the test
        // instead of failing it.
        otherRan = other.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    };
    go(INPUT);
    key(MENU_KEY_UP);
    EXPECT_TRUE(otherRan);
    EXPECT_EQ(other.get(), 1); // (had the key held the lock, the other thread gets it only now)
}

} // namespace
