// The hardware model behind the firmware's lowest transfers: GPIO lines
// through the platform's GPIO routines, bus transfers through the bus seam,
// its control interface, its state file and its time-stamped write log.
#include "deviceManager/busTransfer.h"
#include "firmwareTestRoot.h"
#include "hwModel.h"
#include "hwModelHarness.h"
#include "target/arm/88F6281/qrd6294/platformGpio.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

uint8_t line(unsigned gpio)
{
    uint8_t value = 0xAA;
    readGpioValue(gpioValuePath(gpio).c_str(), &value);
    return value;
}

// "12:00:03.250123 gpio45 1" -> the seconds of the day and the rest; -1 for
// a stamp that is no time of day.
std::pair<double, std::string> logEntry(const std::string& text)
{
    size_t space = text.find(' ');
    unsigned hours = 0, minutes = 0;
    double seconds = -1;
    char after = 0;
    if (space != 8 + 7 || sscanf(text.c_str(), "%2u:%2u:%9lf%c", &hours, &minutes, &seconds, &after) != 4 ||
        after != ' ' || hours > 23 || minutes > 59)
        return {-1, text};
    return {hours * 3600 + minutes * 60 + seconds, text.substr(space + 1)};
}

// The seconds of the day now, as the logs give their times.
double secondsOfDay()
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    time_t whole = now.tv_sec;
    struct tm local {};
    localtime_r(&whole, &local);
    return local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec + now.tv_nsec / 1e9;
}

TEST(HwModel, keepsItsStateAcrossRestarts)
{
    FirmwareTestRoot root;
    std::string stateFile = root.path() + "/hwmodel.state";
    {
        HwModelHarness model(stateFile);
        model.control("video unlock");
        model.control("sfp insert 0x82");
        model.control("sfp set rxpower 0x1234");
        model.control("sfp remove");
        model.control("rear 21");
        model.control("reg set fpga 0x3013 0x0001");
        setGpio(gpioValuePath(45).c_str(), 0); // written by the firmware's side
    }
    HwModelHarness model(stateFile);
    std::string status = model.control("status");
    EXPECT_NE(status.find("video unlocked"), std::string::npos) << status;
    EXPECT_NE(status.find("sfp absent id 0x82"), std::string::npos) << status;
    EXPECT_EQ(model.control("reg get fpga 0x3013"), "0001\n");
    EXPECT_EQ(model.control("reg get fpga 0x3010"), "0000\n"); // no lock: no video status
    EXPECT_EQ(model.control("reg get sfpa2 104 2"), "12 34\n");
    EXPECT_EQ(model.control("rear"), "rear 21\n");
    EXPECT_EQ(line(45), 0);
    EXPECT_EQ(model.control("gpio get 45"), "0\n");
}

TEST(HwModel, boardIdentityLinesFollowTheControlAndRefuseWrites)
{
    HwModelHarness model;
    struct {
        const char* command;
        unsigned first;
        std::vector<uint8_t> lines;
    } cases[] = {
        {"rear 16", 24, {0, 0, 0, 0, 1}},
        {"rear 31", 24, {1, 1, 1, 1, 1}},
        {"rear 21", 24, {1, 0, 1, 0, 1}},
        {"variant 3", 16, {0, 0}}, // both low: the sister card
        {"variant 0", 16, {1, 1}},
        {"variant 2", 16, {1, 0}},
    };
    for (const auto& c : cases) {
        model.control(c.command);
        for (unsigned i = 0; i < c.lines.size(); i++)
            EXPECT_EQ(line(c.first + i), c.lines[i]) << c.command << " line " << c.first + i;
    }
    // Input lines cannot be written; a line the board does not have cannot be opened.
    testing::internal::CaptureStdout();
    writeGpioValue(gpioValuePath(24).c_str(), 0);
    writeGpioValue("/sys/class/gpio/gpio99/value", 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Cant write pin /sys/class/gpio/gpio24/value, errno=1Cant write pin /sys/class/gpio/gpio99/value, "
              "errno=2");
    EXPECT_EQ(line(24), 1);
    EXPECT_EQ(line(99), 0);
}

TEST(HwModel, logsEveryGpioWriteWithItsTime)
{
    HwModelHarness model;
    std::string reset = gpioValuePath(45);
    model.control("gpio log clear");
    double before = secondsOfDay();
    setGpio(reset.c_str(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    setGpio(reset.c_str(), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    setGpio(reset.c_str(), 0);
    pulseGpio(gpioValuePath(48).c_str());
    std::vector<std::string> log = model.lines("gpio log 45");
    ASSERT_EQ(log.size(), 3u);
    auto first = logEntry(log[0]), second = logEntry(log[1]), third = logEntry(log[2]);
    EXPECT_EQ(first.second, "gpio45 0");
    EXPECT_EQ(second.second, "gpio45 1");
    EXPECT_EQ(third.second, "gpio45 0");
    // The time of day, as the card's other logs have it (a run across
    // midnight is not judged).
    double after = secondsOfDay();
    if (after >= before) {
        EXPECT_GE(first.first, before - 0.001) << log[0];
        EXPECT_LE(third.first, after + 0.001) << log[2];
    }
    EXPECT_GE(second.first - first.first, 0.3);
    EXPECT_LT(second.first - first.first, 0.3 + 1.0);
    EXPECT_GE(third.first - second.first, 0.6);
    EXPECT_LT(third.first - second.first, 0.6 + 1.0);
    std::vector<std::string> pulse = model.lines("gpio log 48");
    ASSERT_EQ(pulse.size(), 3u);
    EXPECT_EQ(logEntry(pulse[0]).second + logEntry(pulse[1]).second + logEntry(pulse[2]).second,
              "gpio48 1gpio48 0gpio48 1");
    EXPECT_EQ(model.lines("gpio log").size(), 6u);
}

TEST(HwModel, waitingReaderSeesTheAttentionLinesFallingEdgesOnly)
{
    HwModelHarness model;
    std::string value = gpioValuePath(22);
    uint8_t level = 0xAA;

    // No edge configured: the line changes without events.
    gpioEvents_t* quiet = openGpioEvents(value.c_str(), &level);
    ASSERT_NE(quiet, nullptr);
    EXPECT_EQ(level, 1); // idle high
    model.control("attention 50");
    EXPECT_EQ(waitGpioEvent(quiet, &level, 400), 0);
    closeGpioEvents(quiet);

    ASSERT_EQ(setGpioEdge(gpioEdgePath(22).c_str(), "falling"), 0);
    gpioEvents_t* events = openGpioEvents(value.c_str(), &level);
    ASSERT_NE(events, nullptr);
    EXPECT_EQ(waitGpioEvent(events, &level, 100), 0);
    std::thread pulse([&model] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        model.control("attention 300");
    });
    EXPECT_EQ(waitGpioEvent(events, &level, 10000), 1);
    EXPECT_EQ(level, 0);
    pulse.join();
    EXPECT_EQ(waitGpioEvent(events, &level, 800), 0); // the rise 300 ms later is no event
    EXPECT_EQ(line(22), 1);
    model.control("attention 10");
    EXPECT_EQ(waitGpioEvent(events, &level, 10000), 1);
    closeGpioEvents(events);

    EXPECT_EQ(setGpioEdge("/sys/class/gpio/gpio99/edge", "falling"), -1);
    EXPECT_EQ(setGpioEdge(gpioEdgePath(22).c_str(), "sideways"), -1);
    EXPECT_EQ(openGpioEvents("/sys/class/gpio/gpio99/value", &level), nullptr);
}

TEST(HwModel, aStalledModelFailsTransfersUntilItAnswersAgain)
{
    HwModelHarness model;
    errno = 0;
    EXPECT_EQ(busOpen("/dev/spidev9.9"), nullptr);
    EXPECT_EQ(errno, ENOENT);

    busHandle_t* fpga = busOpen("/dev/spidev0.0");
    ASSERT_NE(fpga, nullptr);
    uint8_t header[4] = {0x00, 0x00, 0x00, 0x00}; // read from address 0: the version words
    uint8_t words[6] = {};
    spi_ioc_transfer parts[2] = {};
    parts[0].tx_buf = reinterpret_cast<uintptr_t>(header);
    parts[0].len = sizeof header;
    parts[1].rx_buf = reinterpret_cast<uintptr_t>(words);
    parts[1].len = sizeof words;
    ASSERT_EQ(busSpiMessage(fpga, parts, 2), 0);
    EXPECT_EQ(words[0] << 8 | words[1], 1 << 10 | 2 << 5 | 3);

    model.control("stall on");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(busSpiMessage(fpga, parts, 2), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(HWM_REPLY_TIMEOUT_MS));
    model.control("stall off");
    memset(words, 0, sizeof words);
    ASSERT_EQ(busSpiMessage(fpga, parts, 2), 0); // a new connection to the model
    EXPECT_EQ(words[0] << 8 | words[1], 1 << 10 | 2 << 5 | 3);
    EXPECT_EQ(busClose(fpga), 0);
}

TEST(HwModel, zeroLengthPartsMoveNothingOnEveryBus)
{
    HwModelHarness model;
    busHandle_t* fpga = busOpen("/dev/spidev0.0");
    busHandle_t* i2c = busOpen("/dev/i2c-0");
    ASSERT_NE(fpga, nullptr);
    ASSERT_NE(i2c, nullptr);
    uint8_t header[4] = {0x00, 0x00, 0x30, 0x10};
    spi_ioc_transfer parts[2] = {};
    parts[0].tx_buf = reinterpret_cast<uintptr_t>(header);
    parts[0].len = sizeof header;
    parts[1].rx_buf = reinterpret_cast<uintptr_t>(header); // never written: nothing to receive
    parts[1].len = 0;
    EXPECT_EQ(busSpiMessage(fpga, parts, 2), 0);
    parts[0].len = 0;
    EXPECT_EQ(busSpiMessage(fpga, parts, 2), 0);
    uint8_t reg = 0;
    i2c_msg messages[2] = {{0x60, 0, 1, &reg}, {0x60, I2C_M_RD, 0, nullptr}};
    EXPECT_EQ(busI2cRdwr(i2c, messages, 2), 0);
    messages[0].len = 0;
    messages[0].buf = nullptr;
    EXPECT_EQ(busI2cRdwr(i2c, messages, 1), 0);
    EXPECT_EQ(busClose(fpga), 0);
    EXPECT_EQ(busClose(i2c), 0);
}

// The module's transfers have no header: the log shows the bytes that moved.
TEST(HwModel, aBusLogShowsThePartsThatMovedBytes)
{
    HwModelHarness model;
    busHandle_t* module = busOpen("/dev/spidev0.1");
    ASSERT_NE(module, nullptr);
    uint8_t sent[1] = {0xfb};
    uint8_t received[2] = {};
    spi_ioc_transfer parts[2] = {};
    parts[1].tx_buf = reinterpret_cast<uintptr_t>(sent); // as the firmware frames them: an empty header part
    parts[1].len = sizeof sent;
    ASSERT_EQ(busSpiMessage(module, parts, 2), 0);
    parts[1].tx_buf = 0;
    parts[1].rx_buf = reinterpret_cast<uintptr_t>(received);
    parts[1].len = sizeof received;
    ASSERT_EQ(busSpiMessage(module, parts, 2), 0);
    EXPECT_EQ(busClose(module), 0);
    std::vector<std::string> log = model.lines("bus log module");
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(logEntry(log[0]).second, "module w:fb");
    EXPECT_EQ(logEntry(log[1]).second.rfind("module r:", 0), 0u) << log[1];
    EXPECT_EQ(logEntry(log[1]).second.size(), std::string("module r:").size() + 4) << log[1];
}

// "audio groups" says which groups are present and each channel's data
// type that is set.
TEST(HwModel, theAudioCommandSaysTheGroupsAndTheTypesSet)
{
    HwModelHarness model;
    const struct {
        const char* command;
        const char* answer;
    } cases[] = {
        {"audio groups 5", "audio groups 0x5 (groups 1 3); data types none set\n"},
        {"audio groups 0", "audio groups 0x0 (none); data types none set\n"},
        {"audio groups 8", "audio groups 0x8 (group 4); data types none set\n"},
        {"audio type 0 0x1C04", "audio groups 0x8 (group 4); data types 0:0x1c04\n"},
        {"audio type 31 7", "audio groups 0x8 (group 4); data types 0:0x1c04 31:0x0007\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(model.control(c.command), c.answer) << c.command;
}

// "codec hang" goes to the codec processor alone: the connection that
// watches the codec's reset line (GPIO 45), not one that watches another
// line; with none, the command fails.
TEST(HwModel, aCodecHangIsAskedOfTheWatcherOfTheCodecsResetLineAlone)
{
    HwModelHarness model;
    EXPECT_EQ(model.control("codec hang").rfind("codec hang: no codec processor watches its reset line", 0), 0u);
    auto watch = [&](unsigned gpio) {
        int fd = hwModelConnect(model.address().c_str());
        std::string path = gpioValuePath(gpio);
        char value[4] = "";
        EXPECT_EQ(hwModelRequest(fd, HWM_OP_GPIO_WATCH, path.data(), static_cast<uint32_t>(path.size()), value,
                                 sizeof value, nullptr, 10000),
                  0);
        return fd;
    };
    int codec = watch(45), attention = watch(22);
    EXPECT_EQ(model.control("codec hang").rfind("codec hang: asked of the codec processor", 0), 0u);
    uint8_t op = 0;
    EXPECT_EQ(hwModelReceive(codec, &op, nullptr, 0, nullptr, 10000), 0);
    EXPECT_EQ(op, HWM_OP_CODEC_HANG);
    // The attention line's watcher got nothing: its next frame is its next edge.
    ASSERT_EQ(setGpioEdge(gpioEdgePath(22).c_str(), "falling"), 0);
    model.control("attention 10");
    char value[4] = "";
    EXPECT_EQ(hwModelReceive(attention, &op, value, sizeof value, nullptr, 10000), 0);
    EXPECT_EQ(op, HWM_OP_GPIO_EVENT);
    close(codec);
    close(attention);
}

TEST(HwModel, aBusLogLongerThanOneReplyShowsItsNewestLines)
{
    HwModelHarness model;
    busHandle_t* fpga = busOpen("/dev/spidev0.0");
    ASSERT_NE(fpga, nullptr);
    uint8_t header[4] = {0x00, 0x00, 0x00, 0x00};
    uint8_t words[64] = {};
    spi_ioc_transfer parts[2] = {};
    parts[0].tx_buf = reinterpret_cast<uintptr_t>(header);
    parts[0].len = sizeof header;
    parts[1].rx_buf = reinterpret_cast<uintptr_t>(words);
    parts[1].len = sizeof words;
    const int transfers = 2000;
    for (int i = 0; i < transfers; ++i) {
        header[3] = static_cast<uint8_t>(i);
        ASSERT_EQ(busSpiMessage(fpga, parts, 2), 0);
    }
    EXPECT_EQ(busClose(fpga), 0);
    std::string log = model.control("bus log");
    ASSERT_LE(log.size(), static_cast<size_t>(HWMODEL_LOG_REPLY_BYTES) + 100);
    EXPECT_EQ(log.rfind("... ", 0), 0u) << log.substr(0, 200);
    EXPECT_NE(log.find(" older lines not shown"), std::string::npos);
    // The newest transfer is the last line.
    std::istringstream lines(log);
    std::string line, last;
    while (std::getline(lines, line))
        last = line;
    EXPECT_NE(last.find("fpga"), std::string::npos) << last;
    EXPECT_EQ(model.control("bus log clear"), "");
    EXPECT_EQ(model.control("bus log"), "");
}

// The model reads each connection on its own, one message per request:
// requests sent together are answered one by one, in order, while other
// clients are served.
TEST(HwModel, requestsSentTogetherAreAnsweredInOrderWhileOthersAreServed)
{
    HwModelHarness model;
    int fd = hwModelConnect(model.address().c_str());
    ASSERT_GE(fd, 0);
    const std::string path = "/dev/spidev0.0";
    std::vector<uint8_t> open = {0, 0, 0, static_cast<uint8_t>(1 + path.size()), HWM_OP_OPEN};
    open.insert(open.end(), path.begin(), path.end());
    ASSERT_EQ(send(fd, open.data(), open.size(), 0), static_cast<ssize_t>(open.size()));
    // Two reads of one word, sent before any reply is read: the version
    // (1.2.3), then the build.
    for (uint8_t address : {0, 1}) {
        const uint8_t frame[] = {0, 0, 0, 16, HWM_OP_SPI_MESSAGE, 2, 0, 0, 0, 4, HWM_PART_TX, 0, 0, 0, address,
                                 0, 0, 0, 2, HWM_PART_RX};
        ASSERT_EQ(send(fd, frame, sizeof frame, 0), static_cast<ssize_t>(sizeof frame));
    }
    EXPECT_NE(model.control("status"), "no answer"); // another client, answered meanwhile
    uint8_t op = 0;
    ASSERT_EQ(hwModelReceive(fd, &op, nullptr, 0, nullptr, 10000), 0);
    EXPECT_EQ(op, HWM_OP_OPEN);
    for (uint16_t expected : {uint16_t(1u << 10 | 2u << 5 | 3u), uint16_t(0x0017)}) {
        uint8_t word[2] = {};
        uint32_t length = 0;
        ASSERT_EQ(hwModelReceive(fd, &op, word, sizeof word, &length, 10000), 0);
        EXPECT_EQ(op, HWM_OP_SPI_MESSAGE);
        EXPECT_EQ(length, 2u);
        EXPECT_EQ(word[0] << 8 | word[1], expected);
    }
    close(fd);
}

// A message whose length field is not its size has lost its framing: the
// model closes that connection, unanswered, and serves the others.
TEST(HwModel, aMisframedMessageEndsOnlyItsOwnConnection)
{
    HwModelHarness model;
    const std::string status = "status";
    struct Case {
        const char* what;
        std::vector<uint8_t> message;
    };
    std::vector<uint8_t> control = {0, 0, 0, static_cast<uint8_t>(1 + status.size()), HWM_OP_CONTROL};
    control.insert(control.end(), status.begin(), status.end());
    std::vector<uint8_t> longer = control, shorter = control, huge(4 + HWM_MAX_FRAME + 1, 'x');
    longer[3]++;
    shorter[3]--;
    const uint32_t hugeFrame = HWM_MAX_FRAME + 1;
    huge[0] = static_cast<uint8_t>(hugeFrame >> 24);
    huge[1] = static_cast<uint8_t>(hugeFrame >> 16);
    huge[2] = static_cast<uint8_t>(hugeFrame >> 8);
    huge[3] = static_cast<uint8_t>(hugeFrame);
    huge[4] = HWM_OP_CONTROL;
    const Case cases[] = {
        {"length field past the message", longer},
        {"length field short of the message", shorter},
        {"shorter than a head", {0, 0, 0}},
        {"a frame past the largest", huge},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.what);
        int fd = hwModelConnect(model.address().c_str());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(send(fd, each.message.data(), each.message.size(), 0), static_cast<ssize_t>(each.message.size()));
        uint8_t op = 0;
        EXPECT_EQ(hwModelReceive(fd, &op, nullptr, 0, nullptr, 10000), -EIO); // closed, not timed out
        close(fd);
        EXPECT_NE(model.control("status"), "no answer");
    }
}

} // namespace
