// The SPI request handler: pool sizes, queue counts and priorities per
// device, and closing, with the worker held still inside a listener.
#include "deviceQueueWait.h"
#include "modelCard.h"
#include "spiFpga/spiDeviceProtocols.h"
#include "spiFpga/spiHandler.h"

#include <thread>

namespace {

class SpiHandler : public ModelCard {};

// Lists contexts in the order their completions were recorded, without the holder's, so that tests
// can compare the order of service.
std::vector<uintptr_t> contextsAfterTheHolder()
{
    std::vector<uintptr_t> out;
    for (const auto& completion : completions.list())
        if (completion.first != HOLDING_CONTEXT)
            out.push_back(completion.first);
    return out;
}

// Holds the device's worker in the completion of a first request.
void holdWorker(uint32_t device, uint8_t* buffer)
{
    ASSERT_EQ(deviceIOAsync(deviceRead, device, 0, 0, 1, buffer, HOLDING_CONTEXT, recordCompletion), OK);
    // Waiting until the worker is inside the listener ensures that requests made afterwards pile
    // up in the queues. A failed assertion here ends only this helper, not the test that called
    // it.
    ASSERT_TRUE(latch.waitEntered());
}

TEST_F(SpiHandler, gs2960RefusesTheNinthOutstandingRequest)
{
    uint16_t words[10];
    // The holder counts against the pool: with the seven requests below it uses all 8 entries.
    holdWorker(DEVICE_INDEX_GS2960, reinterpret_cast<uint8_t*>(&words[9])); // still outstanding
    for (uintptr_t i = 0; i < 7; i++)
        ASSERT_EQ(deviceIOAsync(deviceRead, DEVICE_INDEX_GS2960, 0, 0, 1, &words[i], i, recordCompletion), OK);
    EXPECT_EQ(deviceIOAsync(deviceRead, DEVICE_INDEX_GS2960, 0, 0, 1, &words[7], 7, recordCompletion), noResources);
    // The synchronous refusal is only returned and records no completion. The 9 awaited below are
    // the holder, the seven queued requests and the refused asynchronous one.
    EXPECT_EQ(deviceIOSync(deviceRead, DEVICE_INDEX_GS2960, 0, 0, 1, &words[8]), noResources);
    EXPECT_EQ(getMaxPendingSpiIOAsync(getDevice(DEVICE_INDEX_GS2960)), 8u);
    latch.release();
    ASSERT_TRUE(completions.waitCount(9));
    // Context 7 comes first because its refusal reached the listener during the call, while the
    // worker was still held.
    EXPECT_EQ(contextsAfterTheHolder(), (std::vector<uintptr_t>{7, 0, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(completions.list()[1].second, noResources);
}

TEST_F(SpiHandler, prioritiesMapOntoTheDevicesQueues)
{
    uint8_t bytes[8];
    // The module has 2 queues: priorities 1 and 2 share the last one.
    holdWorker(DEVICE_INDEX_MODULE, &bytes[7]);
    // Each context equals the priority, so the recorded order can be read directly as priorities.
    ASSERT_EQ(deviceIOAsync(deviceRead, DEVICE_INDEX_MODULE, 0, 0, 1, &bytes[0], 0, recordCompletion), OK);
    ASSERT_EQ(deviceIOAsync(deviceRead, DEVICE_INDEX_MODULE, 0, 2, 1, &bytes[1], 2, recordCompletion), OK);
    ASSERT_EQ(deviceIOAsync(deviceRead, DEVICE_INDEX_MODULE, 0, 1, 1, &bytes[2], 1, recordCompletion), OK);
    // Priorities above 2 are refused without a listener call, which leaves 4 completions: the
    // holder and the three accepted requests.
    EXPECT_EQ(deviceIOAsync(deviceRead, DEVICE_INDEX_MODULE, 0, 3, 1, &bytes[3], 3, recordCompletion), invalidParam);
    EXPECT_EQ(deviceIOSync(deviceRead, DEVICE_INDEX_MODULE, 0, 5, 1, &bytes[3]), invalidParam);
    latch.release();
    ASSERT_TRUE(completions.waitCount(4));
    // 2 and 1 share the last queue and keep their arrival order; 0 waits in the lower queue until
    // that one is empty.
    EXPECT_EQ(contextsAfterTheHolder(), (std::vector<uintptr_t>{2, 1, 0}));
}

TEST_F(SpiHandler, aOneQueueDeviceServesEveryPriorityInArrivalOrder)
{
    uint16_t words[4];
    holdWorker(DEVICE_INDEX_GS2986, reinterpret_cast<uint8_t*>(&words[3]));
    ASSERT_EQ(deviceIOAsync(deviceRead, DEVICE_INDEX_GS2986, 5, 0, 1, &words[0], 0, recordCompletion), OK);
    ASSERT_EQ(deviceIOAsync(deviceRead, DEVICE_INDEX_GS2986, 5, 2, 1, &words[1], 2, recordCompletion), OK);
    ASSERT_EQ(deviceIOAsync(deviceRead, DEVICE_INDEX_GS2986, 5, 1, 1, &words[2], 1, recordCompletion), OK);
    latch.release();
    ASSERT_TRUE(completions.waitCount(4));
    // This is the arrival order; if the priorities had counted, 2 would have come first.
    EXPECT_EQ(contextsAfterTheHolder(), (std::vector<uintptr_t>{0, 2, 1}));
}

TEST_F(SpiHandler, closingCompletesPendingRequestsWithAnError)
{
    uint16_t words[8];
    holdWorker(DEVICE_INDEX_FPGA, reinterpret_cast<uint8_t*>(&words[7]));
    // The priorities run 0, 1, 2, 0, 1, 2, so each of the three queues holds two requests: 0 and
    // 3, 1 and 4, 2 and 5.
    for (uintptr_t i = 0; i < 6; i++)
        ASSERT_EQ(deviceIOAsync(deviceRead, DEVICE_INDEX_FPGA, 0, static_cast<uint32_t>(i % 3), 1, &words[i], i,
                                recordCompletion),
                  OK);
    device_t* fpga = getDevice(DEVICE_INDEX_FPGA);
    // The close blocks until the worker ends, and the worker is held by the latch, so closing on
    // the test's own thread would never return.
    std::thread closer([fpga] { deviceClose(fpga); });
    // The latch is released only once closing is set; otherwise the worker could perform some of
    // the queued requests and complete them with OK.
    EXPECT_TRUE(deviceQueuesReach(fpga, [](const deviceRequests_t& r) { return r.closing; }));
    latch.release();
    closer.join();
    ASSERT_TRUE(completions.waitCount(7));
    // Requests failed by the close still complete from the highest queue down, in arrival order
    // within each.
    EXPECT_EQ(contextsAfterTheHolder(), (std::vector<uintptr_t>{2, 5, 1, 4, 0, 3}));
    // The holder's transfer had finished before the close began, so it alone reports OK.
    for (const auto& completion : completions.list())
        EXPECT_EQ(completion.second, completion.first == HOLDING_CONTEXT ? OK : seeErrno);
    EXPECT_EQ(fpga->state.load(), deviceClosed);
    EXPECT_EQ(deviceIOSync(deviceRead, DEVICE_INDEX_FPGA, 0, 0, 1, words), noEntity);
}

TEST_F(SpiHandler, queueCountAndPoolSizeOutsideTheirRangesBecomeTheDefaults)
{
    // The rows cover both values too low, both too high, both inside their ranges, and one queue
    // with the largest pool.
    struct {
        uint8_t queueCount;
        uint32_t poolSize;
        uint8_t queuesMade;
        uint32_t poolMade;
    } cases[] = {{0, 0, 3, 50}, {4, 60, 3, 50}, {2, 8, 2, 8}, {1, 50, 1, 50}};
    for (const auto& c : cases) {
        // A device record of the test's own, so that a handler with chosen sizes can be in place
        // before the open.
        device_t device = {1, "FPGA_PRB_CH_1", "/dev/spidev0.0", nullptr, fpgaPrbIOAsync, fpgaPrbIOSync,
                           createSpiHandler, deleteSpiHandler, BYPASS_ACTIVE_LOW, nullptr, {deviceClosed}, nullptr,
                           nullptr, 0, nullptr, 98, {0}};
        // Owned by the device once stored in privateData: deviceClose deletes it, so the test must
        // not, nor read it afterwards.
        spiHandler_t* handler = new spiHandler_t;
        handler->queueCount = c.queueCount;
        handler->poolSize = c.poolSize;
        device.privateData = handler;
        ASSERT_EQ(deviceOpen(&device), OK);
        EXPECT_EQ(handler->queueCount, c.queuesMade);
        EXPECT_EQ(handler->poolSize, c.poolMade);
        EXPECT_EQ(handler->freeQueue.size(), c.poolMade);
        uint16_t version = 0;
        // Priority 2 is accepted for each row, even with a single queue, where it lands in queue
        // 0.
        EXPECT_EQ(fpgaPrbIOSync(&device, deviceRead, 0, 2, 1, &version), OK);
        // 1024 + 64 + 3 = 1091, or 0x0443. Without the byte swap a little-endian host would read
        // 0x4304.
        EXPECT_EQ(version, 1 << 10 | 2 << 5 | 3);
        deviceClose(&device);
        EXPECT_EQ(device.privateData, nullptr);
    }
}

} // namespace
