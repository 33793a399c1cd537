// The codec-side FPGA handler on the hardware model: the SPI frames its
// register accesses put on the bus (the model's bus log of /dev/spidev0.1
// shows every transfer's bytes), the chip-select bytes around them,
// priorities, the pool's limit and closing with requests queued.
#include "firmwareTestRoot.h"
#include "hwModelHarness.h"
#include "deviceManager/tests/deviceQueueWait.h"
#include "spiFpga/fpgaHandler.h"
#include "spiFpga/rynSpiProtocol.h"
#include "target/arm/mg3500/qrd6294/platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

class FpgaHandler : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(m_root.path() + "/dev/gpio/native");
        std::ofstream(chipSelectPath()).flush();
        ASSERT_EQ(deviceOpen(&devFpga), OK);
        EXPECT_EQ(chipSelect(), (Bytes{1})); // inactive level of an active-low line
        m_model.control("bus log clear");
    }
    void TearDown() override
    {
        deviceClose(&devFpga);
        EXPECT_EQ(devFpga.privateData, nullptr);
    }
    std::string chipSelectPath() const { return m_root.path() + platform_GpioDevNode_FPGA_Spare3_FpgaChipSelect; }
    Bytes chipSelect() const
    {
        std::ifstream in(chipSelectPath(), std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The bytes sent in each transfer on the codec's SPI port, in order.
    std::vector<std::string> sent() const
    {
        std::vector<std::string> out;
        for (const std::string& line : m_model.lines("bus log module")) {
            size_t x = line.find(" x:");
            size_t slash = line.find('/', x);
            if (x != std::string::npos && slash != std::string::npos)
                out.push_back(line.substr(x + 3, slash - x - 3));
        }
        return out;
    }

    FirmwareTestRoot m_root;
    HwModelHarness m_model;
};

TEST_F(FpgaHandler, framesEachCommandOnTheBus)
{
    // The model's module answers its image from byte 0 on: bytes 4-9 are what
    // a read of three registers hands back.
    m_model.control("reg set module 0 0 1 2 3 0xa0 0xa1 0xa2 0xa3 0xa4 0xa5");
    uint16_t words[3] = {0, 0, 0};
    ASSERT_EQ(fpgaIOSync(&devFpga, deviceRead, 0x0123, PRIORITY_QUEUE_LOW_IDX, 3, words), OK);
    EXPECT_EQ(memcmp(words, "\xa0\xa1\xa2\xa3\xa4\xa5", 6), 0);

    struct Case {
        const char* name;
        deviceCommand command;
        uint32_t registerID, count;
        std::string header;  // hex of the first bytes sent
        size_t length;       // bytes transferred
    } const cases[] = {
        {"read 3 from 0x0123", deviceRead, 0x0123, 3, "81230003", 10},
        {"read 0x123 from 0x3FFF", deviceRead, 0x3FFF, 0x123, "bfff0123", 4 + 2 * 0x123},
        {"register cut to 14 bits", deviceRead, 0x4010, 1, "80100001", 6},
        {"repeat read", deviceReadRepeat, 0x20, 2, "c0200002", 8},
        {"write 2 to 0x20", deviceWrite, 0x20, 2, "0020beefcafe", 6},
        {"repeat write 2 to 0x20", deviceWriteRepeat, 0x20, 2, "4020beefcafe", 6},
        {"short read of 0x1ABC", deviceReadShort, 0x1ABC, 1, "8abc", 4},
    };
    std::vector<uint16_t> data(0x123);
    m_model.control("bus log clear");
    for (const Case& c : cases) {
        memcpy(data.data(), "\xbe\xef\xca\xfe", 4);
        EXPECT_EQ(fpgaIOSync(&devFpga, c.command, c.registerID, PRIORITY_QUEUE_MED_IDX, c.count, data.data()), OK)
            << c.name;
    }
    EXPECT_EQ(fpgaIOSync(&devFpga, deviceReadDirect, 0, PRIORITY_QUEUE_HIGH_IDX, 1, data.data()), OK);
    EXPECT_EQ(fpgaIOSync(&devFpga, deviceWriteDirect, 0, PRIORITY_QUEUE_HIGH_IDX, 1, data.data()), OK);
    std::vector<std::string> frames = sent();
    ASSERT_EQ(frames.size(), std::size(cases)); // the direct commands transfer nothing
    for (size_t i = 0; i < frames.size(); i++) {
        EXPECT_EQ(frames[i].substr(0, cases[i].header.size()), cases[i].header) << cases[i].name;
        EXPECT_EQ(frames[i].size(), 2 * cases[i].length) << cases[i].name;
    }
    // Active low: 0 before and 1 after every command, the direct ones too.
    Bytes expected = {1};
    for (size_t i = 0; i < std::size(cases) + 1 + 2; i++)
        expected.insert(expected.end(), {0, 1});
    EXPECT_EQ(chipSelect(), expected);

    // Refused without a transfer: counts past the buffers, a fourth queue.
    EXPECT_EQ(fpgaIOSync(&devFpga, deviceRead, 0, 0, RYN_SPI_MAX_READ_REGISTERS + 1, data.data()), invalidParam);
    EXPECT_EQ(fpgaIOSync(&devFpga, deviceWrite, 0, 0, RYN_SPI_MAX_WRITE_REGISTERS + 1, data.data()), invalidParam);
    EXPECT_EQ(fpgaIOSync(&devFpga, deviceRead, 0, 3, 1, data.data()), invalidParam);
    EXPECT_EQ(sent().size(), std::size(cases));
}

// Holds the worker inside the first request's listener until released.
struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    bool inside = false, open = false;
    std::vector<std::pair<uintptr_t, status>> completed;

    static Gate* of;
    static void hold(device_t*, uintptr_t context, status result)
    {
        std::unique_lock<std::mutex> guard(of->lock);
        of->completed.emplace_back(context, result);
        of->inside = true;
        of->changed.notify_all();
        of->changed.wait(guard, [] { return of->open; });
    }
    static void record(device_t*, uintptr_t context, status result)
    {
        std::lock_guard<std::mutex> guard(of->lock);
        of->completed.emplace_back(context, result);
        of->changed.notify_all();
    }
    void waitInside()
    {
        std::unique_lock<std::mutex> guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(10), [this] { return inside; }));
    }
    void release()
    {
        std::lock_guard<std::mutex> guard(lock);
        open = true;
        changed.notify_all();
    }
    size_t waitCompleted(size_t n)
    {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait_for(guard, std::chrono::seconds(30), [this, n] { return completed.size() >= n; });
        return completed.size();
    }
};
Gate* Gate::of = nullptr;

TEST_F(FpgaHandler, servesTheHighestQueueFirstAndRefusesPastThePool)
{
    Gate gate;
    Gate::of = &gate;
    uint16_t words[MAX_FPGA_REQUESTS][1];
    ASSERT_EQ(fpgaIOAsync(&devFpga, deviceRead, 0x100, 0, 1, words[0], 0, Gate::hold), OK);
    gate.waitInside();
    // The worker is held: one request in hand, the rest queued.
    ASSERT_EQ(fpgaIOAsync(&devFpga, deviceRead, 0x200, PRIORITY_QUEUE_LOW_IDX, 1, words[1], 1, Gate::record), OK);
    ASSERT_EQ(fpgaIOAsync(&devFpga, deviceRead, 0x300, PRIORITY_QUEUE_HIGH_IDX, 1, words[2], 2, Gate::record), OK);
    ASSERT_EQ(fpgaIOAsync(&devFpga, deviceRead, 0x400, PRIORITY_QUEUE_MED_IDX, 1, words[3], 3, Gate::record), OK);
    for (uintptr_t i = 4; i < MAX_FPGA_REQUESTS; i++)
        ASSERT_EQ(fpgaIOAsync(&devFpga, deviceReadDirect, 0, 0, 1, words[i], i, Gate::record), OK) << i;
    // The pool's 2501st request, while none has gone back: refused, and its
    // listener told at once.
    EXPECT_EQ(fpgaIOAsync(&devFpga, deviceRead, 0, 0, 1, words[0], 9999, Gate::record), noResources);
    EXPECT_EQ(gate.completed.back(), std::make_pair(uintptr_t(9999), noResources));
    EXPECT_EQ(getMaxPendingFpgaIOAsync(&devFpga), static_cast<uint32_t>(MAX_FPGA_REQUESTS));
    gate.release();
    ASSERT_EQ(gate.waitCompleted(MAX_FPGA_REQUESTS + 1), MAX_FPGA_REQUESTS + 1u);
    std::vector<std::string> frames = sent();
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0].substr(0, 8), "81000001");
    EXPECT_EQ(frames[1].substr(0, 8), "83000001"); // high
    EXPECT_EQ(frames[2].substr(0, 8), "84000001"); // medium
    EXPECT_EQ(frames[3].substr(0, 8), "82000001"); // low
    for (const auto& [context, result] : gate.completed)
        EXPECT_EQ(result, context == 9999 ? noResources : OK) << context;
}

TEST_F(FpgaHandler, closingCompletesWhatIsQueuedAndFailedTransfersReachTheCaller)
{
    Gate gate;
    Gate::of = &gate;
    uint16_t word = 0;
    // A bus that does not answer: the waiting caller learns the failure.
    m_model.control("stall on");
    EXPECT_EQ(fpgaIOSync(&devFpga, deviceRead, 0x10, 0, 1, &word), seeErrno);
    m_model.control("stall off");

    ASSERT_EQ(fpgaIOAsync(&devFpga, deviceRead, 0x100, 0, 1, &word, 0, Gate::hold), OK);
    gate.waitInside();
    for (uintptr_t i = 1; i <= 3; i++)
        ASSERT_EQ(fpgaIOAsync(&devFpga, deviceRead, 0x100, i - 1, 1, &word, i, Gate::record), OK);
    std::atomic<bool> syncDone{false};
    status syncResult = OK;
    std::thread waiting([&] {
        syncResult = fpgaIOSync(&devFpga, deviceRead, 0x100, 0, 1, &word);
        syncDone = true;
    });
    // The synchronous request queued behind the three, then the close under
    // way, before the held request ends: waited for, not slept on.
    ASSERT_TRUE(deviceQueuesReach(&devFpga, [](const deviceRequests_t& r) { return deviceQueuedCount(r) == 4; }));
    std::thread closing([] { deviceClose(&devFpga); });
    EXPECT_TRUE(deviceQueuesReach(&devFpga, [](const deviceRequests_t& r) { return r.closing; }));
    gate.release();
    closing.join();
    waiting.join();
    EXPECT_EQ(syncResult, seeErrno);
    // Highest queue first: the requests queued at priorities 2, 1, 0.
    EXPECT_EQ(gate.completed, (std::vector<std::pair<uintptr_t, status>>{
                                  {0, OK}, {3, seeErrno}, {2, seeErrno}, {1, seeErrno}}));
    EXPECT_EQ(fpgaIOSync(&devFpga, deviceRead, 0x100, 0, 1, &word), noEntity);
}

} // namespace
