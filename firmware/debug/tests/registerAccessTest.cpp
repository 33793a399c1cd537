// Register access paths that the debug server's black-box test cannot see:
// a pcode submitted through device 4 reaching its handler, and concurrent
// callers of the asynchronous path (device 2) each getting their own answer.
#include "modelCard.h"
#include "pcodeProcessor/pcodeProcessor.h"
#include "target/arm/88F6281/qrd6294/platformRegisterAccess.h"

#include <thread>

namespace {

std::mutex handled;
std::condition_variable handledChanged;
std::vector<std::vector<uint8_t>> environmentBackups;

status onEnvironmentBackup(const uint8_t* pcode, uint32_t length)
{
    std::lock_guard<std::mutex> guard(handled);
    environmentBackups.emplace_back(pcode, pcode + length);
    handledChanged.notify_all();
    return OK;
}

TEST(RegisterAccess, pcodeWrittenToDevice4ReachesItsHandler)
{
    service_t processor{"pcodeProcessor", "ryn.firmware.pcodeProcSrvc", pcodeProcessorInit, nullptr,
                        pcodeProcessorRun, pcodeProcessorStop, 60, nullptr};
    srvcInit(&processor);
    pcodeHandlerInfo_t backup = {onEnvironmentBackup, 10, 13, nullptr};
    registerPcodeHandler(&backup);
    const uint8_t pcode[4] = {10, 13, 0, 0};
    // Not running yet: the processor drops the pcode; the write was taken.
    pcodeProcessorStats_t before, after;
    pcodeProcessorGetStats(&before);
    EXPECT_EQ(platformRegisterWrite(DEVICE_INDEX_PCODE, 0, 2, pcode), 1);
    pcodeProcessorGetStats(&after);
    EXPECT_EQ(after.received, before.received);

    processor.state.store(srvcRunning);
    std::thread thread([&processor] { pcodeProcessorRun(&processor); });
    // Running once a pcode without a handler is taken.
    const uint8_t unhandled[4] = {20, 0, 0, 0};
    for (int i = 0; i < 500 && pcodeProcessor(4, unhandled) != OK; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(platformRegisterWrite(DEVICE_INDEX_PCODE, 0, 2, pcode), 1);
    {
        std::unique_lock<std::mutex> guard(handled);
        ASSERT_TRUE(handledChanged.wait_for(guard, std::chrono::seconds(10), [] { return !environmentBackups.empty(); }));
        EXPECT_EQ(environmentBackups.size(), 1u);
        EXPECT_EQ(environmentBackups[0], (std::vector<uint8_t>{10, 13, 0, 0}));
    }
    EXPECT_EQ(platformRegisterWrite(DEVICE_INDEX_PCODE, 0, 1, pcode), 0); // shorter than a pcode header
    EXPECT_EQ(platformRegisterRead(DEVICE_INDEX_PCODE, 0, 2, const_cast<uint8_t*>(pcode)), 0);
    processor.state.store(srvcStopping);
    pcodeProcessorStop(&processor);
    thread.join();
}

class RegisterSpace : public ModelCard {};

TEST_F(RegisterSpace, concurrentAsynchronousCallersEachGetTheirOwnAnswer)
{
    control("reg set powseq 0 0x10 0x11 0x12 0x13 0x14 0x15 0x16 0x17");
    std::vector<std::thread> callers;
    std::vector<int> wrong(8, 0);
    for (int caller = 0; caller < 8; caller++) {
        callers.emplace_back([caller, &wrong] {
            for (int i = 0; i < 200; i++) {
                uint8_t buffer[2] = {0xEE, 0xEE};
                if (platformRegisterRead(DEVICE_INDEX_POWSEQ, static_cast<uint32_t>(caller), 1, buffer) != 1 ||
                    buffer[0] != 0x10 + caller)
                    wrong[caller]++;
            }
        });
    }
    for (std::thread& caller : callers)
        caller.join();
    EXPECT_EQ(wrong, std::vector<int>(8, 0));
    // A write takes its data from the second byte on, at address OR 0x6000.
    const uint8_t data[4] = {0x99, 0x42, 0x43, 0x00};
    control("bus log clear");
    EXPECT_EQ(platformRegisterWrite(DEVICE_INDEX_POWSEQ, 0x20, 2, data), 1);
    EXPECT_EQ(busLog(), std::vector<std::string>{"powseq w:204243"});
    // No module: the synchronous SFP read fails, the buffer untouched.
    control("sfp remove");
    uint8_t buffer[2] = {0xEE, 0xEE};
    EXPECT_EQ(platformRegisterRead(DEVICE_INDEX_SFP, 0x5000, 1, buffer), 0);
    EXPECT_EQ(buffer[0], 0xEE);
}

} // namespace
