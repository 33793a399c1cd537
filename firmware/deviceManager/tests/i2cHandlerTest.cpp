// The I2C request handler against the hardware model's I2C bus: the bytes
// of each command on the bus, the refusals, the request pool, the priority
// queues and closing.
#include "deviceManager/i2c/i2cHandler.h"
#include "deviceQueueWait.h"
#include "modelCard.h"

#include <thread>

namespace {

class I2cHandler : public ModelCard {};

device_t* powseq()
{
    return getDevice(DEVICE_INDEX_POWSEQ);
}

// Each request is synchronous and ends before the next is queued, so the mixed priorities cannot
// reorder the log. Six requests give six log entries, because a read that first sends its register
// byte is logged as one entry.
TEST_F(I2cHandler, eachCommandPutsItsBytesOnTheBus)
{
    uint8_t written[3] = {0xAA, 0xBB, 0xCC};
    uint8_t read[3] = {};
    // Only the low byte of the address shows among the logged bytes: 0x6010 gives register byte
    // 10, which the write puts in front of its data.
    EXPECT_EQ(deviceIOSync(deviceWrite, DEVICE_INDEX_POWSEQ, 0x6010, 0, 3, written), OK);
    EXPECT_EQ(deviceIOSync(deviceRead, DEVICE_INDEX_POWSEQ, 0x6010, 2, 3, read), OK);
    EXPECT_EQ(memcmp(read, written, 3), 0);
    // The direct commands add no register byte, so the caller supplies it. The first write stores
    // 0x55 in register 0x20, the second sends 0x20 alone to set the register again, and the direct
    // read then returns 0x55.
    uint8_t direct[2] = {0x20, 0x55};
    EXPECT_EQ(deviceIOSync(deviceWriteDirect, DEVICE_INDEX_POWSEQ, 0x6000, 1, 2, direct), OK);
    EXPECT_EQ(deviceIOSync(deviceWriteDirect, DEVICE_INDEX_POWSEQ, 0x6000, 1, 1, direct), OK);
    EXPECT_EQ(deviceIOSync(deviceReadDirect, DEVICE_INDEX_POWSEQ, 0x6000, 1, 1, read), OK);
    EXPECT_EQ(read[0], 0x55);
    uint8_t identifier = 0;
    EXPECT_EQ(deviceIOSync(deviceRead, DEVICE_INDEX_SFP, 0x5000, 2, 1, &identifier), OK);
    EXPECT_EQ(identifier, 0x80);
    EXPECT_EQ(busLog(), (std::vector<std::string>{
                            "powseq w:10aabbcc",
                            "powseq w:10 powseq r:aabbcc",
                            "powseq w:2055",
                            "powseq w:20",
                            "powseq r:55",
                            "sfpa0 w:00 sfpa0 r:80",
                        }));
}

TEST_F(I2cHandler, refusesWhatTheBusCannotTakeAndReportsFailedTransfers)
{
    // 300 bytes cover both refused writes, but not the read of 65536 bytes. That case relies on
    // the refusal coming before the buffer is touched.
    std::vector<uint8_t> large(300, 0x11);
    struct {
        const char* name;
        deviceCommand command;
        uint32_t priority;
        uint32_t count;
        status expected;
    } cases[] = {
        {"priority 3", deviceRead, 3, 1, invalidParam},
        {"write of 257 bytes", deviceWrite, 0, 257, invalidParam},
        {"write direct of 300 bytes", deviceWriteDirect, 0, 300, invalidParam},
        {"read of 65536 bytes", deviceRead, 0, 65536, invalidParam},
        {"read repeat", deviceReadRepeat, 0, 1, invalidParam},
        {"read short", deviceReadShort, 0, 1, invalidParam},
        {"command 7", static_cast<deviceCommand>(7), 0, 1, invalidParam},
    };
    for (const auto& c : cases)
        EXPECT_EQ(deviceIOSync(c.command, DEVICE_INDEX_POWSEQ, 0x6000, c.priority, c.count, large.data()), c.expected)
            << c.name;
    EXPECT_TRUE(busLog().empty());
    // 256 bytes are written whole, after the register byte.
    EXPECT_EQ(deviceIOSync(deviceWrite, DEVICE_INDEX_POWSEQ, 0x6000, 0, 256, large.data()), OK);
    ASSERT_EQ(busLog().size(), 1u);
    // Two hex digits a byte: 256 data bytes and the register byte make 514 characters after the
    // prefix.
    EXPECT_EQ(busLog()[0].size(), std::string("powseq w:").size() + 2 * 257);
    // No module: the read fails and says so; the buffer is left alone.
    control("sfp remove");
    // 0x42 differs from the 0x80 the model's module returns, so an overwritten buffer would show.
    uint8_t identifier = 0x42;
    EXPECT_EQ(deviceIOSync(deviceRead, DEVICE_INDEX_SFP, 0x5000, 2, 1, &identifier), seeErrno);
    EXPECT_EQ(identifier, 0x42);
}

// The listener's `completions` and `latch` are shared by the whole process and are not reset, so
// the fixed positions below need a process in which no other test has used them.
TEST_F(I2cHandler, servesTheHighQueueFirstAndRefusesThe51stRequest)
{
    // One buffer a request, alive until the last completion: row 59 for the held request, 0 to 49
    // for the queued ones, 50 and 51 for the refused ones.
    uint8_t buffers[60][1];
    ASSERT_EQ(i2cIOAsync(powseq(), deviceRead, 0x6000, 0, 1, buffers[59], HOLDING_CONTEXT, recordCompletion), OK);
    ASSERT_TRUE(latch.waitEntered()); // the worker holds; its request is back in the pool
    // The low queue is filled first, so arrival order alone would give the opposite of the order
    // checked below. 25 low and 25 high requests use up the pool of 50.
    for (uintptr_t i = 0; i < 25; i++)
        ASSERT_EQ(i2cIOAsync(powseq(), deviceRead, 0x6000, PRIORITY_QUEUE_LOW_IDX, 1, buffers[i], i, recordCompletion),
                  OK);
    for (uintptr_t i = 25; i < 50; i++)
        ASSERT_EQ(i2cIOAsync(powseq(), deviceRead, 0x6000, PRIORITY_QUEUE_HIGH_IDX, 1, buffers[i], i, recordCompletion),
                  OK);
    EXPECT_EQ(i2cIOAsync(powseq(), deviceRead, 0x6000, PRIORITY_QUEUE_MED_IDX, 1, buffers[50], 50, recordCompletion),
              noResources);
    // The synchronous call reports the refusal through its return value only and adds no
    // completion.
    EXPECT_EQ(i2cIOSync(powseq(), deviceRead, 0x6000, PRIORITY_QUEUE_MED_IDX, 1, buffers[51]), noResources);
    EXPECT_EQ(getMaxPendingI2cIOAsync(powseq()), 50u);
    latch.release();
    // 52 completions are the held request, the asynchronous refusal and the 50 queued requests.
    ASSERT_TRUE(completions.waitCount(52));
    std::vector<std::pair<uintptr_t, status>> order = completions.list();
    EXPECT_EQ(order[0], std::make_pair(uintptr_t(HOLDING_CONTEXT), OK));
    EXPECT_EQ(order[1], std::make_pair(uintptr_t(50), noResources)); // at once, on the caller's thread
    for (uintptr_t i = 0; i < 50; i++) {
        // For i = 0 the context is 25, for i = 24 it is 49, then i = 25 starts the low queue at
        // context 0.
        uintptr_t expected = i < 25 ? 25 + i : i - 25; // the high queue first, each queue in order
        EXPECT_EQ(order[2 + i], std::make_pair(expected, OK)) << i;
    }
}

TEST_F(I2cHandler, closingCompletesPendingRequestsWithAnError)
{
    uint8_t buffers[8][1];
    ASSERT_EQ(i2cIOAsync(powseq(), deviceRead, 0x6000, 0, 1, buffers[7], HOLDING_CONTEXT, recordCompletion), OK);
    ASSERT_TRUE(latch.waitEntered());
    // i % 3 spreads the contexts over the queues: 0 and 3 in queue 0, 1 and 4 in queue 1, 2 and 5
    // in queue 2.
    for (uintptr_t i = 0; i < 6; i++)
        ASSERT_EQ(i2cIOAsync(powseq(), deviceRead, 0x6000, static_cast<uint32_t>(i % 3), 1, buffers[i], i,
                             recordCompletion),
                  OK);
    status waiterResult = OK;
    // The synchronous call blocks until its request ends, so it needs a thread of its own. Its
    // result starts as OK, so seeErrno can only come from the call.
    std::thread waiter([&] { waiterResult = i2cIOSync(powseq(), deviceRead, 0x6000, 0, 1, buffers[6]); });
    // The waiter's request queued behind the six, then the close under way,
    // before the held request ends.
    ASSERT_TRUE(deviceQueuesReach(powseq(), [](const deviceRequests_t& r) { return deviceQueuedCount(r) == 7; }));
    std::thread closer([] { deviceClose(getDevice(DEVICE_INDEX_POWSEQ)); });
    EXPECT_TRUE(deviceQueuesReach(powseq(), [](const deviceRequests_t& r) { return r.closing; }));
    // Released only once `closing` is set; earlier, the worker could still serve some of the seven
    // requests normally.
    latch.release();
    closer.join();
    waiter.join();
    EXPECT_EQ(waiterResult, seeErrno);
    ASSERT_TRUE(completions.waitCount(7));
    std::vector<std::pair<uintptr_t, status>> order = completions.list();
    std::vector<uintptr_t> contexts;
    // Entry 0 is the held request, recorded before its listener blocked. The waiter's request has
    // no listener and is not in the list.
    for (size_t i = 1; i < order.size(); i++) {
        EXPECT_EQ(order[i].second, seeErrno);
        contexts.push_back(order[i].first);
    }
    EXPECT_EQ(contexts, (std::vector<uintptr_t>{2, 5, 1, 4, 0, 3})); // highest queue first
    EXPECT_EQ(powseq()->state.load(), deviceClosed);
    EXPECT_EQ(i2cIOSync(powseq(), deviceRead, 0x6000, 0, 1, buffers[0]), noEntity);
}

} // namespace

namespace {

// A worker refused its real-time priority still serves, at normal priority.
TEST_F(I2cHandler, workerWithoutItsRealTimePriorityStillServes)
{
    device_t device = {42, "I2C-TEST", "/dev/i2c-0", nullptr, i2cIOAsync, i2cIOSync, createI2cHandler,
                       deleteI2cHandler, BYPASS_ACTIVE_LOW, nullptr, {deviceClosed}, nullptr, nullptr, 0, nullptr,
                       200 /* no such SCHED_FIFO priority */, {0}};
    // The capture starts before the open and is read after the close, so it holds the message
    // wherever in between it is printed. The comparison is exact: other output in that span fails
    // the test.
    testing::internal::CaptureStdout();
    ASSERT_EQ(deviceOpen(&device), OK);
    uint8_t value = 0;
    EXPECT_EQ(i2cIOSync(&device, deviceRead, 0x6000, 0, 1, &value), OK);
    EXPECT_EQ(value, 0x5A);
    deviceClose(&device);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "i2c I2C-TEST: cannot run at SCHED_FIFO priority 200 (Invalid argument), running at normal priority\n");
}

} // namespace
