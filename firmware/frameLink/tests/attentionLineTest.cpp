// The attention line from the frame (GPIO 22, falling edges), driven
// through the card's hardware model: a pulse opens the panel menu as the
// controller's command 16389 from address 21 would, in link state 3 only.
#include "frameLink/cardServices.h"
#include "frameLink/frameLink.h"
#include "frameLink/frameLinkInternal.h"
#include "frameLink/halvex.h"
#include "hwModelHarness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

std::atomic<int> menuCalls{0};
std::atomic<int> lastAddress{0};
std::atomic<int> lastCommand{0};

int recordMenu(uint8_t address, uint16_t command, const uint8_t*, uint16_t)
{
    lastAddress = address;
    lastCommand = command;
    ++menuCalls;
    return 1;
}

// Pulses the line until the menu was called (the thread may still be
// setting up its watch) or the time is up.
bool pulseUntilCalled(HwModelHarness& model, int calls, int seconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        model.control("attention 20");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (menuCalls.load() >= calls)
            return true;
    }
    return false;
}

TEST(AttentionLine, aFallingEdgeOpensTheMenuInLinkState3Only)
{
    HwModelHarness model;
    cardServices = cardServicesDefaults;
    cardServices.menuCommand = recordMenu;
    frameLinkSetState(3);
    attentionLineStart("");
    EXPECT_NE(model.control("gpio log 22").find("edge falling"), std::string::npos) << model.control("gpio log 22");

    ASSERT_TRUE(pulseUntilCalled(model, 1, 20));
    EXPECT_EQ(lastAddress.load(), FRAME_LINK_CONTROLLER_ADDRESS);
    EXPECT_EQ(lastCommand.load(), FRAME_CMD_MENU_ATTENTION);

    frameLinkSetState(0);
    int before = menuCalls.load();
    EXPECT_FALSE(pulseUntilCalled(model, before + 1, 2));

    attentionLineStop();
    cardServices = cardServicesDefaults;
}

} // namespace
