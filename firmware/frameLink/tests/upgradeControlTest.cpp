// Upgrade control without a frame controller: what is read from the upgrade
// script's status file, and the runner's time limit with the simulated
// card's stand-in scripts (their plan file makes the upgrade hang).
#include "common/tests/firmwareTestRoot.h"
#include "frameLink/upgradeControl.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

// One file content and what must be held after parsing it. Where a line is refused or missing, the
// expected value is the one the test starts from.
struct statusCase {
    const char* contents;
    int status;
    int progress;
    const char* text;
};

TEST(UpgradeStatusFile, eachLineIsTakenOnlyWhenItHoldsWhatItShould)
{
    // Longer than the text buffer. The 30 on the next line must still arrive as progress, which
    // proves that the surplus is dropped and not read as the third line.
    const std::string longText(70, 'x');
    const std::string longFile = "2\n" + longText + "\n30\n";
    const statusCase cases[] = {
        {"2\nInstalling\n40\n", 2, 40, "Installing"},
        {"0xF0\nDone\n100", 240, 100, "Done"},
        {"017\n\n5\n", 15, 5, ""},                 // octal, an empty text
        {"garbage\nText\nx9\n", 7, 8, "Text"},     // not numbers: the last values stay
        {"300\nT\n-1\n", 7, 8, "T"},               // not a byte
        {"2 \nT\n4 2\n", 2, 8, "T"},
        {"", 7, 8, "old"},
        {"2\n", 2, 8, "old"},
        {longFile.c_str(), 2, 30, "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"}, // 54 characters
    };
    for (const statusCase& c : cases) {
        // Starting values that no accepted line in the cases produces, so an untouched output can
        // be told from a written one.
        int status = 7;
        int progress = 8;
        char text[UPGRADE_TEXT_MAX] = "old";
        upgradeStatusParse(c.contents, strlen(c.contents), &status, &progress, text);
        EXPECT_EQ(status, c.status) << c.contents;
        EXPECT_EQ(progress, c.progress) << c.contents;
        EXPECT_STREQ(text, c.text) << c.contents;
    }
}

// Polls every 10 ms until the condition holds or the time is up. It takes a plain function
// pointer, so a lambda passed here cannot capture anything.
bool waitFor(bool (*condition)(), int ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

TEST(UpgradeRunner, aScriptThatHangsEndsAsNoProgressAndLeavesUpgradeMode)
{
    FirmwareTestRoot root;
    std::string install = std::string(QRD_SOURCE_DIR) + "/sim/platformTools/install.sh " + root.path();
    ASSERT_EQ(system(install.c_str()), 0);
    std::filesystem::create_directories(root.path() + "/var/lib/qrd6294-sim");
    // The temporary stream is closed at the end of the statement, so the plan is on disk before
    // any script is started.
    std::ofstream(root.path() + "/var/lib/qrd6294-sim/upgrade-plan") << "upgrade=hang\n";
    // Thirty steps of 10 ms replace the default 600 steps of 1000 ms, so the runner gives up after
    // about 300 ms (before any time scaling) instead of ten minutes.
    upgradeTimings.stepMs = 10;
    upgradeTimings.runnerSteps = 30;

    const uint8_t enter[] = {UPGRADE_SUB_ENTER}, upload[] = {UPGRADE_SUB_UPLOAD}, start[] = {UPGRADE_SUB_START};
    upgradeCommand(21, enter, 1);
    upgradeCommand(21, upload, 1);
    // An ASSERT, because a start is refused in any state but upload and the waits below would then
    // run to their limits.
    ASSERT_EQ(upgradeControlGet(), UPGRADE_CONTROL_UPLOAD);
    upgradeCommand(21, start, 1);
    EXPECT_EQ(upgradeControlGet(), UPGRADE_CONTROL_RUNNING);
    EXPECT_TRUE(waitFor([] { return upgradeStatusGet() == UPGRADE_STATUS_NO_PROGRESS; }, 10000))
        << int(upgradeStatusGet());
    EXPECT_TRUE(waitFor([] { return upgradeControlGet() == UPGRADE_CONTROL_MODE; }, 1000));
    EXPECT_EQ(upgradeRebootPending(), 0);

    std::ofstream(root.path() + "/var/lib/qrd6294-sim/upgrade-release").flush();
    // Joins the runner before the timings are put back, since the thread reads them without a
    // lock. The state and status are process-wide and are returned to idle for later tests.
    upgradeControlShutdown();
    upgradeTimings = upgradeTimingsDefaults;
    upgradeControlSet(UPGRADE_CONTROL_IDLE);
    upgradeStatusSet(UPGRADE_STATUS_IDLE);
}

} // namespace
