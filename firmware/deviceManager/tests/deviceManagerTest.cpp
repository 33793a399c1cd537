// The device table and the two I/O entry points, with the devices on the
// hardware model and without any device file at all.
#include "modelCard.h"

#include <cstdlib>
#include <cstring>

namespace {

class DeviceTable : public ModelCard {};

Completions completions;

void record(device_t*, uintptr_t context, status result)
{
    completions.add(context, result);
}

TEST_F(DeviceTable, indexesAndNamesOfTheDeviceTable)
{
    const char* names[DEVICE_MAX_COUNT] = {"SharedMemory", "FPGA_PRB_CH_1", "I2C-POWSEQ", "FwVersion",
                                           "Pcode",        "PcodeServer",   "I2C-SFP",    "GS2960",
                                           "MODULE-SIMM72", "Parameters",   "GS2986"};
    for (unsigned index = 0; index < DEVICE_MAX_COUNT; index++) {
        ASSERT_NE(getDevice(index), nullptr);
        EXPECT_EQ(getDevice(index)->assignedId, index);
        EXPECT_STREQ(getDevice(index)->name, names[index]);
        bool hardware = getDevice(index)->open != nullptr;
        EXPECT_EQ(getDevice(index)->state.load(), hardware ? deviceOpened : deviceClosed) << names[index];
    }
    EXPECT_EQ(getDevice(11), nullptr);
}

TEST_F(DeviceTable, indexWithoutADeviceOrOperationsIsNoEntityWithoutListenerCall)
{
    uint8_t buffer[8] = {};
    for (uint32_t index : {0u, 3u, 4u, 5u, 9u, 11u, 255u}) {
        EXPECT_EQ(deviceIOAsync(deviceRead, index, 0, 0, 1, buffer, index, record), noEntity) << index;
        EXPECT_EQ(deviceIOSync(deviceRead, index, 0, 0, 1, buffer), noEntity) << index;
    }
    EXPECT_TRUE(completions.list().empty());
    EXPECT_TRUE(busLog().empty());
    // The index is taken as a byte: 257 is the FPGA.
    EXPECT_EQ(deviceIOSync(deviceRead, 257, 0, 0, 1, buffer), OK);
}

TEST_F(DeviceTable, stopClosesEveryDeviceAndLaterRequestsFailAtOnce)
{
    deviceManagerStop(nullptr);
    for (int i = 0; i < deviceCount; i++) {
        EXPECT_EQ(devices[i]->state.load(), deviceClosed) << devices[i]->name;
        EXPECT_EQ(devices[i]->privateData, nullptr) << devices[i]->name;
    }
    uint16_t word = 0;
    EXPECT_EQ(deviceIOSync(deviceRead, DEVICE_INDEX_FPGA, 0, 0, 1, &word), noEntity);
    EXPECT_EQ(deviceIOAsync(deviceRead, DEVICE_INDEX_POWSEQ, 0x6000, 0, 1, &word, 1, record), noEntity);
    EXPECT_TRUE(completions.list().empty());
    deviceManagerInit(nullptr); // reopens on the model
    EXPECT_EQ(deviceIOSync(deviceRead, DEVICE_INDEX_FPGA, 0, 0, 1, &word), OK);
    EXPECT_EQ(word, 1 << 10 | 2 << 5 | 3);
}

// Stop closes the devices one after the other in the order of the device
// list, each closed before the next one's close runs.
std::vector<std::string> closedInOrder;
std::vector<deviceOpenClose_t> realClose;

status recordingClose(device_t* device)
{
    std::string entry = device->name;
    for (int i = 0; i < deviceCount; i++)
        if (devices[i] != device && devices[i]->close != nullptr && devices[i]->state.load() != deviceClosed)
            entry += std::string(" ") + devices[i]->name; // still open when this one closes
    closedInOrder.push_back(entry);
    for (int i = 0; i < deviceCount; i++)
        if (devices[i] == device)
            return realClose[i](device);
    return unknownError;
}

TEST_F(DeviceTable, stopClosesTheDevicesInListOrder)
{
    realClose.clear();
    for (int i = 0; i < deviceCount; i++)
        realClose.push_back(devices[i]->close);
    // Each close, with the devices still open at that moment.
    std::vector<std::string> expected;
    for (int i = 0; i < deviceCount; i++) {
        if (realClose[i] == nullptr)
            continue;
        std::string entry = devices[i]->name;
        for (int j = i + 1; j < deviceCount; j++)
            if (realClose[j] != nullptr)
                entry += std::string(" ") + devices[j]->name;
        expected.push_back(entry);
        devices[i]->close = recordingClose;
    }
    ASSERT_EQ(expected.size(), 6u);
    ASSERT_EQ(expected.back(), "GS2986");
    closedInOrder.clear();
    deviceManagerStop(nullptr);
    for (int i = 0; i < deviceCount; i++)
        devices[i]->close = realClose[i];
    EXPECT_EQ(closedInOrder, expected);
    for (int i = 0; i < deviceCount; i++)
        EXPECT_EQ(devices[i]->state.load(), deviceClosed) << devices[i]->name;
    deviceManagerInit(nullptr); // the fixture's stop closes them again
}

// No hardware model and no device files under the card root: every device
// with an open operation is marked opened all the same, no failed open is
// reported, and its requests fail at once.
TEST(DeviceManager, devicesThatCannotBeOpenedAreMarkedOpenedAndFailAtOnce)
{
    FirmwareTestRoot root;
    unsetenv("QRD_HWMODEL");
    testing::internal::CaptureStdout();
    deviceManagerInit(nullptr);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(log, "");
    for (int i = 0; i < deviceCount; i++) {
        EXPECT_EQ(devices[i]->state.load(), devices[i]->open != nullptr ? deviceOpened : deviceClosed)
            << devices[i]->name;
        EXPECT_EQ(devices[i]->privateData, nullptr) << devices[i]->name;
    }
    uint8_t buffer[4] = {};
    for (uint32_t index : {1u, 2u, 6u, 7u, 8u, 10u}) {
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(deviceIOSync(deviceRead, index, 0, 0, 1, buffer), noEntity) << index;
        EXPECT_EQ(deviceIOAsync(deviceRead, index, 0, 0, 1, buffer, index, record), noEntity) << index;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    }
    EXPECT_TRUE(completions.list().empty());
    deviceManagerStop(nullptr);
}

} // namespace
