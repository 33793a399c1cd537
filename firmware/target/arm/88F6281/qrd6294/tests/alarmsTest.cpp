// The alarms service's evaluation and the LED's tick: tables of conditions
// -> active alarms, severities and report flags -> LED colour and card
// alarm state, and the LED's output per tick. One pass end to end on the
// card's own services takes the latch in one step.
#include "firmwareTestRoot.h"
#include "fpgaInput.h"
#include "parameters/presets.h"
#include "parameters/presetsSeams.h"
#include "target/arm/88F6281/qrd6294/platform.h"
#include "target/arm/88F6281/qrd6294/platformAlarms.h"
#include "target/arm/88F6281/qrd6294/platformLed.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

// A card with a supported rear with the optical input (16), a supported
// receiver/transmitter module with signal, the electrical input selected
// and locked, every cause clear.
alarmInputs_t healthy()
{
    alarmInputs_t in = {};
    in.rearId = 16;
    in.rearHasFiber = 1;
    in.sfpReported = 1;
    in.sfpModulePresent = 1;
    in.sfpSupportedPresent = 1;
    in.sfpDirections = 3;
    in.sfpReceiverSignal = 1;
    in.ethKnown = 1;
    in.ethLink = 1;
    return in;
}

uint32_t bits(std::initializer_list<unsigned> alarms)
{
    uint32_t out = 0;
    for (unsigned alarm : alarms)
        out |= 1u << alarm;
    return out;
}

// 16-22 and 24-27: what a lost input brings with it.
const uint32_t INPUT_LOST = bits({16, 17, 18, 19, 20, 21, 22, 24, 25, 26, 27});

TEST(Alarms, conditionsGiveTheirAlarms)
{
    struct Case {
        const char* what;
        void (*change)(alarmInputs_t&);
        uint32_t active;
    };
    const Case cases[] = {
        {"healthy", [](alarmInputs_t&) {}, 0},
        {"no rear", [](alarmInputs_t& in) { in.rearId = 31; in.rearHasFiber = 0; }, bits({1})},
        {"rear not supported", [](alarmInputs_t& in) { in.rearUnsupported = 1; }, bits({2})},
        {"SFP not supported",
         [](alarmInputs_t& in) { in.sfpSupportedPresent = 0; in.sfpUnsupportedPresent = 1; in.sfpDirections = 0; },
         bits({2})},
        {"optical rear without SFP",
         [](alarmInputs_t& in) { in.sfpModulePresent = 0; in.sfpSupportedPresent = 0; in.sfpDirections = 0; },
         bits({3})},
        {"... not before the SFP poller has looked",
         [](alarmInputs_t& in) { in.sfpReported = 0; in.sfpModulePresent = 0; }, 0},
        {"electrical, no carrier and no lock",
         [](alarmInputs_t& in) { in.latch = FPGA_LATCH_NO_CARRIER | FPGA_LATCH_NOT_LOCKED | 0x3C00; },
         bits({4, 6}) | INPUT_LOST},
        {"electrical, no lock", [](alarmInputs_t& in) { in.latch = FPGA_LATCH_NOT_LOCKED; }, bits({6}) | INPUT_LOST},
        {"optical, loss of signal and no lock",
         [](alarmInputs_t& in) { in.optical = 1; in.sfpReceiverSignal = 0; in.latch = FPGA_LATCH_NOT_LOCKED; },
         bits({5, 7}) | INPUT_LOST},
        {"optical, no lock", [](alarmInputs_t& in) { in.optical = 1; in.latch = FPGA_LATCH_NOT_LOCKED; },
         bits({7}) | INPUT_LOST},
        {"a no-carrier cause of the electrical input while optical is selected",
         [](alarmInputs_t& in) { in.optical = 1; in.latch = FPGA_LATCH_NO_CARRIER; }, 0},
        {"receiver power warning and alarm, optical",
         [](alarmInputs_t& in) { in.optical = 1; in.sfpWarnings = 0x4000; in.sfpAlarms = 0x8000; }, bits({8, 9})},
        {"receiver power flags while electrical", [](alarmInputs_t& in) { in.sfpWarnings = 0x4000; }, 0},
        {"transmitter power", [](alarmInputs_t& in) { in.sfpWarnings = 0x0001; in.sfpAlarms = 0x0002; },
         bits({10, 11})},
        {"temperature", [](alarmInputs_t& in) { in.sfpWarnings = 0x0080; in.sfpAlarms = 0x0040; }, bits({12, 13})},
        {"bits 9-8", [](alarmInputs_t& in) { in.sfpWarnings = 0x0100; in.sfpAlarms = 0x0200; }, bits({14, 15})},
        {"a receiver-only module has no transmitter alarms",
         [](alarmInputs_t& in) { in.sfpDirections = 1; in.sfpAlarms = 0x0003; }, 0},
        {"ancillary causes alone",
         [](alarmInputs_t& in) { in.latch = FPGA_LATCH_NO_AFD | FPGA_LATCH_NO_TIME_CODE | FPGA_LATCH_NO_GROUP_1 << 2; },
         bits({16, 22, 26})},
        {"teletext and metadata",
         [](alarmInputs_t& in) { in.latch = FPGA_LATCH_TELETEXT_A | FPGA_LATCH_TELETEXT_B | FPGA_LATCH_NO_METADATA; },
         bits({19, 20, 21})},
        {"test pattern", [](alarmInputs_t& in) { in.testPattern = 2; }, bits({23})},
        {"Ethernet link down", [](alarmInputs_t& in) { in.ethLink = 0; }, bits({28})},
        {"Ethernet status unknown", [](alarmInputs_t& in) { in.ethKnown = 0; in.ethLink = 0; }, 0},
    };
    for (const Case& c : cases) {
        alarmInputs_t in = healthy();
        c.change(in);
        EXPECT_EQ(alarmsActive(&in), c.active) << c.what;
    }
}

TEST(Alarms, severitiesAndReportsOfFullAlarmsOnly)
{
    const uint8_t factory[8] = {0x3F, 0x5A, 0x99, 0x99, 0x00, 0x00, 0x00, 0x02};
    const uint8_t e4[8] = {0xE4, 0, 0, 0, 0, 0, 0, 0};
    struct Case {
        const char* what;
        const uint8_t* severities;
        uint8_t reports[4];
        uint32_t active;
        uint8_t colour;
        int report;
    };
    const Case cases[] = {
        {"nothing active", factory, {0xFF, 0xFF, 0xFF, 0xFF}, 0, 0, 0},
        {"byte 7 = 0xE4: alarm 1 has severity 1", e4, {0, 0, 0, 0}, bits({1}), 1, 0},
        {"... alarm 3 severity 3", e4, {0, 0, 0, 0}, bits({1, 3}), 3, 0},
        {"factory: no rear is flashing red", factory, {0, 0, 0, 0}, bits({1}), 3, 0},
        {"factory: optical no lock (7) is yellow", factory, {0, 0, 0, 0}, bits({7}) | INPUT_LOST, 1, 0},
        {"factory: temperature alarm (13) is red", factory, {0, 0, 0, 0}, bits({13}), 2, 0},
        {"kind 0 alarms never colour the LED", factory, {0, 0, 0, 0}, bits({23, 28, 15}), 0, 0},
        {"a reported full alarm", factory, {0x40, 0, 0, 0}, bits({6}), 1, 1},
        {"a report flag of a kind 0 alarm", factory, {0, 0, 0, 0x10}, bits({28}), 0, 0},
        {"a report flag of an inactive alarm", factory, {0x02, 0, 0, 0}, bits({6}), 1, 0},
    };
    for (const Case& c : cases) {
        uint8_t colour = 99;
        int report = 99;
        alarmsJudge(c.active, c.severities, c.reports, &colour, &report);
        EXPECT_EQ(colour, c.colour) << c.what;
        EXPECT_EQ(report, c.report) << c.what;
    }
}

TEST(Led, eachTickShowsWhatComesFirst)
{
    struct Tick {
        int reboot, menu;
        uint8_t rearClass, colour;
        uint8_t output;
    };
    const uint8_t DARK = LED_DARK;
    // One sequence: the state carries from tick to tick.
    const Tick ticks[] = {
        {0, 0, 2, 0, 0},    {0, 0, 2, 1, 1},    {0, 0, 2, 2, 2},    // steady colours
        {0, 0, 2, 3, DARK}, {0, 0, 2, 3, 2},    {0, 0, 2, 3, DARK}, // colour 3 blinks red
        {0, 0, 2, 0, 0},                                            // back to steady
        {0, 0, 3, 0, DARK}, {0, 0, 3, 1, 2},                        // unsupported rear blinks red
        {0, 1, 3, 0, 1},    {0, 1, 3, 0, DARK}, {0, 1, 3, 0, 1},    // an open menu: yellow first, then blinks
        {0, 0, 2, 1, 1},                                            // closed
        {0, 1, 2, 0, 1},    {0, 1, 2, 0, DARK},                     // open again: lit first
        {1, 1, 2, 0, DARK}, {1, 0, 2, 0, DARK},                     // a reboot freezes the blink's phase
    };
    bool blinkDark = false, menuShown = false;
    int n = 0;
    for (const Tick& t : ticks) {
        EXPECT_EQ(ledNextOutput(&blinkDark, &menuShown, t.reboot, t.menu, t.rearClass, t.colour), t.output)
            << "tick " << n;
        n++;
    }
    bool lit = false;
    EXPECT_EQ(ledNextOutput(&lit, &menuShown, 1, 0, 2, 0), 1) << "a reboot from a lit phase is yellow";
}

// One pass on the card's own services: the FPGA's latch is taken once, so
// the input-loss alarms of the electrical input fire together, and a cause
// latched after the pass is kept for the next one.
TEST(Alarms, aPassTakesTheLatchInOneStep)
{
    FirmwareTestRoot root;
    std::filesystem::create_directories(root.path() + "/usr/local/zq4/presets");
    ASSERT_EQ(presetsInit(), 0);
    fpgaInputReset();
    alarmsInit(nullptr);
    fpgaInputVideo(0, 0); // not locked, the electrical input selected
    alarmsEvaluate();
    uint8_t status[4];
    getAlarmStatus(status);
    uint32_t active = static_cast<uint32_t>(status[0] | status[1] << 8 | status[2] << 16 | status[3] << 24);
    EXPECT_EQ(active & (bits({6}) | INPUT_LOST), bits({6}) | INPUT_LOST);
    EXPECT_EQ(alarmLatchPeek(), 0u);

    fpgaInputVideo(4);
    alarmsEvaluate();
    getAlarmStatus(status);
    EXPECT_EQ(status[0] & 0x40, 0) << "locked again: alarm 6 gone";
    EXPECT_EQ(status[2] & 0x01, 0) << "and alarm 16 with it";
    presetsTeardown();
}

} // namespace
