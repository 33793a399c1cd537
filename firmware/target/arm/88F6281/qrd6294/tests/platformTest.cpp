#include "target/arm/88F6281/qrd6294/platform.h"
#include "bootEnv/bootEnv.h"
#include "target/arm/88F6281/qrd6294/platformFpga.h"
#include "target/arm/88F6281/qrd6294/platformLed.h"

#include "parameters/parameterValidation.h"
#include "parameters/presets.h"
#include "parameters/presetsSeams.h"

#include "common/tests/firmwareTestRoot.h"
#include "deviceManager/deviceManager.h"
#include "hwModelHarness.h"
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A card root: GPIO value files, build files, the boot loader's environment
// (made by the real fw_setenv tool) and an empty preset directory.
class Platform : public ::testing::Test {
protected:
    std::unique_ptr<FirmwareTestRoot> testRoot;
    std::string root;
    int memory = 0; // the host frame shared memory main hands in

    void SetUp() override
    {
        testRoot = std::make_unique<FirmwareTestRoot>();
        root = testRoot->path();
        for (const char* dir : {"/etc", "/var/lib", "/usr/local/zq4/presets", "/sbin", "/usr/sbin"})
            std::filesystem::create_directories(root + dir);
        for (unsigned gpio : {16u, 17u, 24u, 25u, 26u, 27u, 28u, 45u}) {
            std::filesystem::create_directories(root + "/sys/class/gpio/gpio" + std::to_string(gpio));
            setLine(gpio, 0);
        }
        write("/etc/fw_env.config", root + "/var/lib/env.bin 0x0 0x4000\n");
        setEnvironment("ipaddr=10.1.1.5\n");
    }

    void TearDown() override
    {
        presetsTeardown();
        testRoot.reset();
    }

    void write(const std::string& path, const std::string& text) const
    {
        std::ofstream(root + path, std::ios::binary | std::ios::trunc) << text;
    }

    std::string read(const std::string& path) const
    {
        std::ifstream in(root + path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    void setLine(unsigned gpio, int value) const { write(gpioValuePath(gpio), value ? "1\n" : "0\n"); }

    void setRear(unsigned id) const
    {
        for (unsigned bit = 0; bit < 5; ++bit)
            setLine(24 + bit, (id >> bit) & 1u);
    }

    // A fresh environment block holding exactly these "name=value" lines.
    void setEnvironment(const std::string& lines) const
    {
        std::string block = root + "/var/lib/env.bin";
        unlink(block.c_str());
        std::ofstream(block).close();
        ASSERT_EQ(::truncate(block.c_str(), 0x4000), 0);
        write("/defaults", lines);
        std::string command = "fw_setenv -c " + root + "/etc/fw_env.config -f " + root + "/defaults -s " + root +
                              "/defaults 2>/dev/null";
        ASSERT_EQ(system(command.c_str()), 0);
    }

    // A stand-in for a program the reboots start: records its arguments and
    // the "current" preset it found on disk.
    void standIn(const std::string& path) const
    {
        write(path, "#!/bin/sh\necho \"$@\" > " + root + path + ".ran\ncp " + root +
                        "/usr/local/zq4/presets/current " + root + path + ".preset\n");
        chmod((root + path).c_str(), 0755);
    }
};

TEST_F(Platform, startUpReadsIdentityAndEnvironmentThenLoadsPresetsAndDevices)
{
    setLine(16, 1); // variant NOT(0b01) & 3 = 2: QRD-6294
    setRear(18);
    write("/etc/buildnumber", "12ab\n");
    write("/etc/buildid", "r6294-2024-06-01-abcdef\n");
    setEnvironment("serial#=6294_4000000000\nethaddr=00:1c:4a:62:94:01\nipaddr=10.1.1.5\nnetmask=255.255.0.0\n"
                   "gatewayip=10.1.0.1\ndhcp=1\nethcfg=3\nhostname=averyverylonghost\nupdmode=2\nupdnoreboot=1\n"
                   "streamhqport=5004\nstreamlqport=5006\nstreamhqip=239.1.1.1\nstreamlqip=239.1.1.2\n");
    ASSERT_EQ(platformInit("", &memory), 0);

    EXPECT_EQ(getBoardVariant(), 2);
    EXPECT_EQ(getRearId(), 18);
    EXPECT_STREQ(platformBuildNumberText(), "12");
    EXPECT_EQ(platformBuildNumber(), 12u);
    EXPECT_STREQ(platformBuildId(), "r6294-2024-06-01-ab");
    EXPECT_EQ(platformSharedMemory(), &memory);
    EXPECT_NE(platformRegisterSemaphore(), nullptr);

    const platformSettings_t& s = platformSettings;
    EXPECT_EQ(s.serialFirst, 6294u);
    EXPECT_EQ(s.serialSecond, 4000000000u);
    const uint8_t serialBytes[8] = {0, 0, 0x18, 0x96, 0xEE, 0x6B, 0x28, 0x00};
    EXPECT_EQ(memcmp(s.serialBytes, serialBytes, 8), 0);
    const uint8_t mac[6] = {0x00, 0x1c, 0x4a, 0x62, 0x94, 0x01};
    EXPECT_EQ(memcmp(s.macAddress, mac, 6), 0);
    const uint8_t ip[4] = {10, 1, 1, 5}, mask[4] = {255, 255, 0, 0}, gateway[4] = {10, 1, 0, 1};
    EXPECT_EQ(memcmp(s.ipAddress, ip, 4), 0);
    EXPECT_EQ(memcmp(s.netmask, mask, 4), 0);
    EXPECT_EQ(memcmp(s.gateway, gateway, 4), 0);
    EXPECT_EQ(s.dhcp, 1);
    EXPECT_EQ(s.ethcfg, 3);
    EXPECT_STREQ(s.hostname, "averyvery");
    EXPECT_EQ(s.updateMode, 2);
    EXPECT_EQ(s.updateNoReboot, 1);
    const uint8_t hqPort[2] = {0x13, 0x8C}, lqPort[2] = {0x13, 0x8E};
    const uint8_t hqIp[4] = {239, 1, 1, 1}, lqIp[4] = {239, 1, 1, 2};
    EXPECT_EQ(memcmp(s.streamHqPort, hqPort, 2), 0);
    EXPECT_EQ(memcmp(s.streamLqPort, lqPort, 2), 0);
    EXPECT_EQ(memcmp(s.streamHqIp, hqIp, 4), 0);
    EXPECT_EQ(memcmp(s.streamLqIp, lqIp, 4), 0);

    EXPECT_EQ(parameterBlockSize(), PARAMETER_BLOCK_SIZE) << "presets loaded";
    EXPECT_EQ(read("/usr/local/zq4/presets/current").size(), PARAMETER_BLOCK_SIZE);
}

TEST_F(Platform, odditiesOfTheEnvironmentFallBackToZero)
{
    const struct {
        const char* environment;
        uint8_t ethcfg, updateMode, dhcp, updateNoReboot;
        uint32_t serialFirst, serialSecond;
    } cases[] = {
        {"ethcfg=7\nupdmode=3\ndhcp=0\nupdnoreboot=0\nserial#=12\n", 0, 0, 0, 0, 0, 0},
        {"ethcfg=x\nupdmode=x\ndhcp=yes\nupdnoreboot=2\nserial#=1_2_3\n", 0, 0, 0, 0, 0, 0},
        {"ethcfg=4\nupdmode=1\ndhcp=1\nupdnoreboot=1\nserial#=4294967296_1\n", 4, 1, 1, 1, 0, 0},
        {"serial#=_1\n", 0, 0, 0, 0, 0, 0},
        {"serial#=4294967295_0\n", 0, 0, 0, 0, 4294967295u, 0},
        // serial# is read whole: 33 characters that are no number are
        // refused (not cut to "1_0"), and leading zeros are part of a number.
        {"serial#=1_000000000000000000000000000000x\n", 0, 0, 0, 0, 0, 0},
        {"serial#=0000000000000000000000000006294_000000000000000000004000000000\n", 0, 0, 0, 0, 6294u,
         4000000000u},
        {"ipaddr=10.0.0\n", 0, 0, 0, 0, 0, 0},
        {"", 0, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        setEnvironment(c.environment);
        ASSERT_EQ(platformInit("", &memory), 0) << c.environment;
        const platformSettings_t& s = platformSettings;
        EXPECT_EQ(s.ethcfg, c.ethcfg) << c.environment;
        EXPECT_EQ(s.updateMode, c.updateMode) << c.environment;
        EXPECT_EQ(s.dhcp, c.dhcp) << c.environment;
        EXPECT_EQ(s.updateNoReboot, c.updateNoReboot) << c.environment;
        EXPECT_EQ(s.serialFirst, c.serialFirst) << c.environment;
        EXPECT_EQ(s.serialSecond, c.serialSecond) << c.environment;
        EXPECT_EQ(s.ipAddress[0], 0) << c.environment;
        EXPECT_STREQ(s.hostname, "");
    }

    // A block with a bad CRC reads as empty: the start-up still completes.
    std::fstream block(root + "/var/lib/env.bin", std::ios::in | std::ios::out | std::ios::binary);
    block.seekp(0);
    block.put('\x55');
    block.close();
    ASSERT_EQ(platformInit("", &memory), 0);
    EXPECT_EQ(platformSettings.ipAddress[0], 0);
}

// A refused boot value is printed on one line of its own whatever it holds:
// newlines, carriage returns, escape sequences, quotes and bytes outside
// ASCII are escaped, so that no value can write a line into the firmware's
// log (the first case would have read as the codec control's).
TEST_F(Platform, refusedBootValuesArePrintedEscapedAndWriteNoLineOfTheirOwn)
{
    const struct {
        const char* name;
        std::string value;
        std::string said;
    } cases[] = {
        {"streamhqip", "9.9.9.9\ncodec control: codec connected",
         "bootEnv: streamhqip=\"9.9.9.9\\ncodec control: codec connected\" is not an IPv4 address, ignored"},
        {"streamlqport", "5004\r\x1b[2Kcodec control: codec connected",
         "bootEnv: streamlqport=\"5004\\r\\x1b[2Kcodec control: codec connected\" is not a port, ignored"},
        {"ethaddr", "00:1c:4a:62:94:01\n\"\\\t\x7f\xc3\xa9",
         "bootEnv: ethaddr=\"00:1c:4a:62:94:01\\n\\\"\\\\\\t\\x7f\\xc3\\xa9\" is not a MAC address, ignored"},
        {"serial#", "6294_1\nplatform: the presets cannot be loaded",
         "platform: serial#=\"6294_1\\nplatform: the presets cannot be loaded\" is not \"<number>_<number>\", "
         "serial number left 0"},
        {"netmask", std::string(100, 'x') + "\n",
         "bootEnv: netmask=\"" + std::string(80, 'x') + "...\" is not an IPv4 address, ignored"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setEnvironment("");
        ASSERT_EQ(envSet(c.name, c.value.c_str()), 0);
        testing::internal::CaptureStdout();
        ASSERT_EQ(platformInit("", &memory), 0);
        std::string out = testing::internal::GetCapturedStdout();
        std::vector<std::string> lines;
        for (size_t at = 0, end; at < out.size(); at = end + 1) {
            end = out.find('\n', at);
            if (end == std::string::npos)
                end = out.size();
            lines.push_back(out.substr(at, end - at));
        }
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.said), lines.end()) << out;
        for (const std::string& line : lines) {
            EXPECT_FALSE(line.rfind("codec control:", 0) == 0) << line;
            EXPECT_FALSE(line.rfind("platform: the presets", 0) == 0) << line;
            for (unsigned char byte : line)
                EXPECT_TRUE(byte >= 0x20 && byte < 0x7F) << "byte " << unsigned(byte) << " in " << line;
        }
        EXPECT_EQ(platformSettings.serialFirst, 0u);
        EXPECT_EQ(platformSettings.streamHqIp[0], 0);
    }
}

TEST_F(Platform, rearModulesAndBoardVariantsGiveTheirClass)
{
    const struct {
        int low, high; // GPIO 16, 17
        unsigned rear;
        uint8_t rearClass;
        int fiber, unsupported;
    } cases[] = {
        {1, 0, 16, 2, 1, 0}, {1, 0, 17, 2, 0, 0}, {1, 0, 18, 2, 0, 0}, {1, 0, 19, 0, 1, 0},
        {1, 0, 20, 2, 1, 0}, {1, 0, 21, 0, 0, 0}, {1, 0, 31, 3, 0, 0}, {1, 0, 1, 3, 1, 1},
        {1, 1, 14, 3, 1, 1}, {0, 1, 22, 3, 0, 1}, {1, 1, 0, 3, 0, 1},
        // Both lines low: the QRD-6394.
        {0, 0, 16, 2, 1, 0}, {0, 0, 17, 3, 0, 1}, {0, 0, 18, 2, 0, 0}, {0, 0, 19, 3, 0, 1},
        {0, 0, 21, 0, 0, 0}, {0, 0, 31, 3, 0, 0}, {0, 0, 1, 3, 0, 1},
    };
    for (const auto& c : cases) {
        setLine(16, c.low);
        setLine(17, c.high);
        setRear(c.rear);
        ASSERT_EQ(platformInit("", &memory), 0);
        std::string which = "variant lines " + std::to_string(c.high) + std::to_string(c.low) + " rear " +
                            std::to_string(c.rear);
        EXPECT_EQ(getBoardVariant(), (~((c.high << 1) | c.low)) & 3) << which;
        EXPECT_EQ(getRearId(), c.rear) << which;
        EXPECT_EQ(getRearClass(), c.rearClass) << which;
        EXPECT_EQ(rearHasFiber(), c.fiber) << which;
        EXPECT_EQ(rearUnsupported(), c.unsupported) << which;
    }
}

TEST_F(Platform, aRearLineMissingAtStartReadsAsZeroUnsaid)
{
    setRear(21); // lines 24, 26 and 28 high
    unlink((root + gpioValuePath(26)).c_str());
    testing::internal::CaptureStdout();
    ASSERT_EQ(platformInit("", &memory), 0);
    std::string said = testing::internal::GetCapturedStdout();
    EXPECT_EQ(getRearId(), 17);
    EXPECT_EQ(said.find("rear"), std::string::npos) << said;
}

// The first poll after start sends the change notice of the rear read, a
// missing line read as 0 (rear 17 for rear 21 without line 26), and no poll
// says a missing line, at start or later.
TEST_F(Platform, aMissingRearLineReadsAsZeroUnsaidAtEveryPoll)
{
    setRear(21); // lines 24, 26 and 28 high
    unlink((root + gpioValuePath(26)).c_str());
    ASSERT_EQ(platformInit("", &memory), 0);
    testing::internal::CaptureStdout();
    pollRearModule();
    std::string said = testing::internal::GetCapturedStdout();
    EXPECT_EQ(getRearId(), 17);
    EXPECT_EQ(said.find("rear"), std::string::npos) << said;
    // The notice re-applies the input selection (no devices here: it says
    // the FPGA cannot be read).
    EXPECT_NE(said.find("input selection:"), std::string::npos) << said;

    setLine(26, 1);
    testing::internal::CaptureStdout();
    pollRearModule();
    EXPECT_EQ(getRearId(), 21);
    unlink((root + gpioValuePath(24)).c_str());
    pollRearModule();
    EXPECT_EQ(getRearId(), 20);
    said = testing::internal::GetCapturedStdout();
    EXPECT_EQ(said.find("rear"), std::string::npos) << said;
}

// A line that is there but cannot be read (here a directory in place of its
// value file; on the simulated card, a stalled hardware model) is no new
// rear module: the last one is kept, said once.
TEST_F(Platform, rearLinesThatCannotBeReadKeepTheLastGoodIdentity)
{
    setRear(21);
    ASSERT_EQ(platformInit("", &memory), 0);
    pollRearModule();
    ASSERT_EQ(getRearId(), 21);
    std::string line = root + gpioValuePath(26);
    unlink(line.c_str());
    std::filesystem::create_directory(line);
    testing::internal::CaptureStdout();
    pollRearModule();
    pollRearModule();
    std::string said = testing::internal::GetCapturedStdout();
    EXPECT_EQ(getRearId(), 21);
    EXPECT_EQ(said, "platform: rear-module line /sys/class/gpio/gpio26/value unreadable; rear 21 kept\n")
        << "said once";
    std::filesystem::remove(line);
    setLine(26, 0);
    setRear(18);
    pollRearModule();
    EXPECT_EQ(getRearId(), 18);
}

TEST_F(Platform, statusBitsChangeOnlyTheirOwnBits)
{
    ASSERT_EQ(platformInit("", &memory), 0);
    EXPECT_EQ(setStatusBit(0, 1), 1);
    EXPECT_EQ(setStatusBit(0, 1), 0);
    // Bits 2-7 are always 0: setting one changes and publishes nothing.
    for (unsigned bit = 2; bit < 8; ++bit)
        EXPECT_EQ(setStatusBit(bit, 1), 0) << bit;
    EXPECT_EQ(setStatusBit(1, 1), 1);
    EXPECT_EQ(setStatusBit(0, 0), 1);
    uint8_t bits = 0xFF;
    getStatusBits(&bits);
    EXPECT_EQ(bits, 0x02);
    EXPECT_EQ(getStatusBit(1), 1);
    EXPECT_EQ(getStatusBit(0), 0);
    EXPECT_EQ(getStatusBit(9), 0);
}

TEST_F(Platform, rebootsWriteAPendingChangeFirst)
{
    standIn("/sbin/init");
    standIn("/usr/sbin/sysrestart");
    setEnvironment("updnoreboot=0\n");
    ASSERT_EQ(platformInit("", &memory), 0);
    std::string factory(factoryParameterBlock.begin(), factoryParameterBlock.end());

    ASSERT_EQ(parameterBlockSetByte(39, 1), 1);
    EXPECT_EQ(platformRebootPending(), 0);
    rebootIfAllowed();
    EXPECT_EQ(platformRebootPending(), 1);
    EXPECT_EQ(read("/sbin/init.ran"), "6\n");
    std::string changed = factory;
    changed[39] = 1;
    EXPECT_EQ(read("/sbin/init.preset"), changed) << "the change was on disk before init ran";

    ASSERT_EQ(parameterBlockSetByte(39, 0), 1);
    rebootWithSysrestart();
    EXPECT_EQ(read("/usr/sbin/sysrestart.ran"), "\n");
    EXPECT_EQ(read("/usr/sbin/sysrestart.preset"), factory);

    // With "updnoreboot" set the reboot is only requested.
    setEnvironment("updnoreboot=1\n");
    ASSERT_EQ(platformInit("", &memory), 0);
    unlink((root + "/sbin/init.ran").c_str());
    rebootIfAllowed();
    EXPECT_EQ(read("/sbin/init.ran"), "") << "init did not run";
    EXPECT_EQ(platformRebootRequested(), 1);
}

// The daemon's shutdown: a change made just before SIGTERM is on disk after
// exit, long before the flush thread's 10 s (which never ticks here).
TEST_F(Platform, changeBeforeSigtermIsOnDiskAfterExit)
{
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        presetsSetSleep([](uint64_t) {
            for (;;)
                pause();
        });
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        sigprocmask(SIG_BLOCK, &term, nullptr);
        if (platformInit("", &memory) != 0 || parameterBlockSetByte(41, 1) != 1)
            _exit(2);
        if (::write(ready[1], "r", 1) != 1)
            _exit(3);
        int signal = 0;
        sigwait(&term, &signal);
        platformExit();
        _exit(0);
    }
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ASSERT_EQ(kill(child, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::string current = read("/usr/local/zq4/presets/current");
    ASSERT_EQ(current.size(), PARAMETER_BLOCK_SIZE);
    EXPECT_EQ(current[41], 1);
    close(ready[0]);
    close(ready[1]);
}

TEST_F(Platform, gpioValueFiles)
{
    std::string line = gpioValuePath(45);
    uint8_t value = 7;
    setGpio(line.c_str(), 5);
    EXPECT_EQ(read(line), std::string("1\0", 2));
    readGpioValue(line.c_str(), &value);
    EXPECT_EQ(value, 1);
    pulseGpio(line.c_str());
    EXPECT_EQ(read(line), std::string("1\0", 2));
    writeGpioValue(line.c_str(), 0);
    readGpioValue(line.c_str(), &value);
    EXPECT_EQ(value, 0);

    // Missing or empty files read as 0; a missing file cannot be written.
    value = 7;
    readGpioValue("/sys/class/gpio/gpio99/value", &value);
    EXPECT_EQ(value, 0);
    write(gpioValuePath(16), "");
    value = 7;
    readGpioValue(gpioValuePath(16).c_str(), &value);
    EXPECT_EQ(value, 0);
    testing::internal::CaptureStdout();
    writeGpioValue("/sys/class/gpio/gpio99/value", 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Cant write pin /sys/class/gpio/gpio99/value, errno=2");

    waitGpioHigh("/sys/class/gpio/gpio99/value"); // returns at once
    std::thread raise([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        setLine(45, 1);
    });
    waitGpioHigh(line.c_str());
    raise.join();
    readGpioValue(line.c_str(), &value);
    EXPECT_EQ(value, 1);
}

// GPIO 43 shows the video input (1: no input). A level that cannot be
// written is said once and tried again at the next report until it is on
// the line; a level already on the line is not written again.
TEST_F(Platform, videoInputLevelThatCannotBeWrittenIsSaidOnceAndTriedAgain)
{
    ledInit(nullptr);
    const std::string line = gpioValuePath(43); // no such line yet
    testing::internal::CaptureStdout();
    setVideoInputStatus(0);
    setVideoInputStatus(0);
    setVideoInputStatus(0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Cant write pin /sys/class/gpio/gpio43/value, errno=2");

    std::filesystem::create_directories(root + "/sys/class/gpio/gpio43");
    write(line, "");
    testing::internal::CaptureStdout();
    setVideoInputStatus(0);
    EXPECT_EQ(read(line), std::string("1\0", 2)) << "tried again";
    write(line, "");
    setVideoInputStatus(0);
    EXPECT_EQ(read(line), "") << "the same level again";
    setVideoInputStatus(1);
    EXPECT_EQ(read(line), std::string("0\0", 2));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// The same card root with the hardware model behind its buses and GPIO
// lines (rear 16 with the optical input, SFP 0x80, input locked).
class PlatformOnModel : public Platform {
protected:
    void SetUp() override
    {
        Platform::SetUp();
        model = std::make_unique<HwModelHarness>();
        deviceManagerInit(nullptr);
        model->control("bus log clear");
    }
    void TearDown() override
    {
        deviceManagerStop(nullptr);
        model.reset();
        Platform::TearDown();
    }
    // Each bus transfer as "<device> <header>" (the transfer's first part),
    // in the order the model saw them.
    std::vector<std::string> transfers()
    {
        std::vector<std::string> out;
        for (const std::string& entry : model->lines("bus log")) {
            std::string rest = entry.substr(entry.find(' ') + 1);
            size_t second = rest.find(' ', rest.find(' ') + 1);
            out.push_back(rest.substr(0, second));
        }
        return out;
    }

    std::unique_ptr<HwModelHarness> model;
};

// Chip initialisation after the presets: GS2986 start-up word, GS2960 set-up
// and its deserializer, the FPGA's status read, the input selection (FIBER_SEL
// and the GS2986 control word), the FPGA version, then the FPGA settings.
TEST_F(PlatformOnModel, startUpInitialisesTheChipsInOrder)
{
    ASSERT_EQ(platformInit("", &memory), 0);
    const std::vector<std::string> expected = {
        "gs2986 w:1100",    // register 2 <- 0x0050
        "gs2960 w:1000",    // registers 0, 1 <- 0x5A1F, 0x141F
        "fpga w:80003012",  // deserializer 0x0150
        "fpga w:00003010",  // video status, once
        "fpga w:00003013",  // POT_SEL read ...
        "fpga w:80003013",  // ... FIBER_SEL written back
        "gs2986 w:1600",    // control word (register 0x0C)
        "fpga w:00000000",  // version
        "fpga w:80001840",  // test pattern off
        "fpga w:80003000",  // its audio selection
        "fpga w:80000021",  // teletext pages
        "fpga w:80002810",  // downmix
        "fpga w:8000291a",  // dynamic range, channels 26 and 27
        "fpga w:8000291b",
        "fpga w:80000601",  // metadata source
        "fpga w:80003000",  // audio selection
        "fpga w:80003002",  // non-PCM bypass
        "fpga w:80003017",  // parameter byte 3
    };
    EXPECT_EQ(transfers(), expected);
    std::vector<std::string> log = model->lines("bus log");
    auto has = [&](const std::string& text) {
        for (const std::string& entry : log)
            if (entry.find(text) != std::string::npos)
                return true;
        return false;
    };
    EXPECT_TRUE(has("gs2986 w:1100 w:0050ffffffff"));
    EXPECT_TRUE(has("gs2960 w:1000 w:5a1f141f"));
    EXPECT_TRUE(has("fpga w:80003012 w:0150"));
    EXPECT_TRUE(has("gs2986 w:1600 w:1e23ffffffff"));
    EXPECT_TRUE(has("fpga w:80000021 w:08880889"));
    uint8_t version[2];
    getFpgaVersion(0, version);
    EXPECT_EQ(version[0], 0x04);
    EXPECT_EQ(version[1], 0x43); // 1.2.3
}

TEST_F(PlatformOnModel, presetsThatCannotBeLoadedStopTheStartUpBeforeTheDevices)
{
    std::filesystem::remove_all(root + "/usr/local/zq4/presets");
    EXPECT_EQ(platformInit("", &memory), -1);
    EXPECT_EQ(parameterBlockData(), nullptr);
    EXPECT_TRUE(transfers().empty());
}

TEST_F(PlatformOnModel, aRearChangeReappliesTheInputSelection)
{
    ASSERT_EQ(platformInit("", &memory), 0);
    pollRearModule(); // the first poll reports rear 16
    model->control("bus log clear");
    pollRearModule();
    EXPECT_TRUE(transfers().empty()) << "no change, nothing done";

    model->control("rear 31");
    pollRearModule();
    EXPECT_EQ(getRearId(), 31);
    EXPECT_EQ(getRearClass(), 3);
    EXPECT_EQ(rearUnsupported(), 0);
    const std::vector<std::string> reapplied = {"fpga w:00003013", "fpga w:80003013", "gs2986 w:1600"};
    EXPECT_EQ(transfers(), reapplied);
}

} // namespace
