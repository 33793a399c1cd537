// pcode dispatch through the pcodeProcessor service's mailbox.
#include "configManager/configManager.h"
#include "firmwareTestRoot.h"
#include "pcodeProcessor/pcodeProcessor.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// The handlers record on the service thread while the test body reads, so both sides take this
// lock.
std::mutex callsLock;
std::vector<std::string> calls;

void record(const std::string& call)
{
    std::lock_guard<std::mutex> lock(callsLock);
    calls.push_back(call);
}

// Returns a copy made under the lock, so a test can compare it while the service thread is still
// running.
std::vector<std::string> recorded()
{
    std::lock_guard<std::mutex> lock(callsLock);
    return calls;
}

// Records the id byte and the whole length, header included: the pcode {10, 13, 0, 2, 0xAB, 0xCD}
// gives "first 13/6".
status firstHandler(const uint8_t* pcode, uint32_t length)
{
    record("first " + std::to_string(pcode[1]) + "/" + std::to_string(length));
    return OK;
}

status secondHandler(const uint8_t* pcode, uint32_t length)
{
    record("second " + std::to_string(pcode[1]) + "/" + std::to_string(length));
    return OK;
}

// The payload length is 12 because the 4 header bytes are not counted in the 16. The shifts put
// the high byte first, so the value 0x01020304 fills bytes 9 to 12 as 1, 2, 3, 4.
std::vector<uint8_t> setDevicePcode(uint8_t device, uint16_t setId, uint16_t subId, uint32_t value)
{
    return {10,
            1,
            0,
            12,
            device,
            static_cast<uint8_t>(setId >> 8),
            static_cast<uint8_t>(setId),
            static_cast<uint8_t>(subId >> 8),
            static_cast<uint8_t>(subId),
            static_cast<uint8_t>(value >> 24),
            static_cast<uint8_t>(value >> 16),
            static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(value),
            0,
            0,
            0};
}

class PcodeProcessor : public ::testing::Test {
protected:
    void SetUp() override
    {
        service_t configService{"configManager", "", configManagerInit, nullptr, nullptr, nullptr, 0, nullptr};
        srvcInit(&configService);
        // Written before srvcInitAll, so the setting is in place by the time the service goes
        // through its hooks.
        configSetIntValue("service.pcodeProcessor.enable", 1);
        // The list is shared by the tests of this process, so entries of an earlier test would
        // otherwise show up in this one.
        calls.clear();
        // Stops short of srvcEnableAll: the tests register their handlers first, because
        // registration takes no lock and must not overlap with dispatch.
        srvcInitAll(m_table, 1);
        srvcStartAll(m_table, 1);
    }
    void TearDown() override
    {
        srvcPauseAll(m_table, 1);
        srvcStopAll(m_table, 1);
        EXPECT_EQ(m_table[0].state.load(), srvcStopped);
    }
    // Waits until the service takes pcodes (its run hook has started).
    void enable()
    {
        srvcEnableAll(m_table, 1);
        // Class 4, id 29 is the last slot of the 5 x 30 table and has no handler here, so the
        // probe calls nothing but does count as a pcode without handler. The loop sleeps for at
        // most 500 x 10 ms, about 5 s.
        const uint8_t probe[4] = {40, 29, 0, 0};
        for (int i = 0; i < 500 && pcodeProcessor(4, probe) != OK; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The mailbox holds one pcode until it is handled, so once a further
    // pcode has been taken every earlier one has been dispatched.
    void submitAndSettle(const std::vector<uint8_t>& pcode)
    {
        // A failed ASSERT leaves this helper only; the calling test goes on with its next
        // statement.
        ASSERT_EQ(pcodeProcessor(static_cast<int>(pcode.size()), pcode.data()), OK);
        const uint8_t barrier[4] = {40, 29, 0, 0};
        ASSERT_EQ(pcodeProcessor(4, barrier), OK);
    }

    FirmwareTestRoot m_root;
    service_t m_table[1] = {{"pcodeProcessor", "ryn.firmware.pcodeProcSrvc", pcodeProcessorInit, nullptr,
                             pcodeProcessorRun, pcodeProcessorStop, 60, nullptr}};
};

TEST_F(PcodeProcessor, dropsPcodesUntilItsRunHookHasStarted)
{
    const uint8_t apply[4] = {10, 3, 0, 0};
    EXPECT_EQ(pcodeProcessor(4, apply), noEntity);
    pcodeProcessorStats_t stats;
    pcodeProcessorGetStats(&stats);
    EXPECT_EQ(stats.received, 0u);
}

TEST_F(PcodeProcessor, callsEveryHandlerOfAClassAndIdInRegistrationOrder)
{
    // The chain links these records themselves, so they must outlive the dispatch of the pcodes
    // sent to them. The barrier in submitAndSettle makes sure of that.
    pcodeHandlerInfo_t first = {firstHandler, 10, 13, nullptr};
    pcodeHandlerInfo_t second = {secondHandler, 10, 13, nullptr};
    registerPcodeHandler(&first);
    registerPcodeHandler(&second);
    enable();
    pcodeProcessorStats_t before;
    pcodeProcessorGetStats(&before);

    submitAndSettle({10, 13, 0, 2, 0xAB, 0xCD});
    // Outside the 5 x 30 table, or without a handler: counted, nothing called.
    submitAndSettle({200, 13, 0, 0});
    // Id 30 is the first one past the table's ids 0 to 29, while id 14 below lies inside it with
    // an empty chain.
    submitAndSettle({10, 30, 0, 0});
    submitAndSettle({10, 14, 0, 0});

    EXPECT_EQ(recorded(), (std::vector<std::string>{"first 13/6", "second 13/6"}));
    pcodeProcessorStats_t after;
    pcodeProcessorGetStats(&after);
    // Two handlers ran, yet the count rises by one: it counts pcodes, not calls.
    EXPECT_EQ(after.handled - before.handled, 1u);
    // The three pcodes and at least the barriers behind the first three.
    EXPECT_GE(after.withoutHandler - before.withoutHandler, 3u + 3u);
}

TEST_F(PcodeProcessor, setDevicePcodesReachTheMatchingRegistrations)
{
    // Lambdas without captures convert to the plain function pointer of the record, which is why
    // they report through the shared list.
    setDevicePcodeHandlerInfo_t any = {[](uint16_t s, uint16_t u, uint32_t v) {
                                           record("any " + std::to_string(s) + " " + std::to_string(u) + " " +
                                                  std::to_string(v));
                                       },
                                       255, 0xFFFF, 0xFFFF, nullptr};
    // All three fields must match, so the second pcode below, with setId 0x1234, passes this one
    // by.
    setDevicePcodeHandlerInfo_t relayEcho = {[](uint16_t, uint16_t, uint32_t v) {
                                                 record("echo " + std::to_string(v));
                                             },
                                             0, PCODE_SET_DEVICE_HOST_SET_ID, PCODE_SET_DEVICE_ECHO_SM_RELAY_STATE,
                                             nullptr};
    setDevicePcodeHandlerInfo_t otherDevice = {[](uint16_t, uint16_t, uint32_t) { record("device 1"); }, 1,
                                               0xFFFF, 0xFFFF, nullptr};
    registerSetDevicePcodeHandler(&any);
    registerSetDevicePcodeHandler(&relayEcho);
    registerSetDevicePcodeHandler(&otherDevice);
    enable();

    submitAndSettle(setDevicePcode(0, 0x00EE, PCODE_SET_DEVICE_ECHO_SM_RELAY_STATE, 2));
    submitAndSettle(setDevicePcode(0, 0x1234, PCODE_SET_DEVICE_ENC_CTRL, 0x01020304));
    // Too short to hold the value: refused, nobody is called.
    std::vector<uint8_t> shortPcode = setDevicePcode(0, 0x00EE, PCODE_SET_DEVICE_ECHO_SM_RELAY_STATE, 1);
    // Leaves bytes 0 to 11, which cuts off the last value byte. The length field still says 12, so
    // the refusal has to come from the real size.
    shortPcode.resize(12);
    testing::internal::CaptureStdout();
    // The barrier also guarantees that the refusal has been logged before the capture ends.
    submitAndSettle(shortPcode);
    std::string log = testing::internal::GetCapturedStdout();

    // In decimal, 0x00EE is 238, 0x1234 is 4660 and 0x01020304 is 16909060.
    EXPECT_EQ(recorded(), (std::vector<std::string>{"any 238 290 2", "echo 2", "any 4660 300 16909060"}));
    EXPECT_NE(log.find("set-device pcode of 12 bytes refused"), std::string::npos) << log;
}

TEST_F(PcodeProcessor, refusesAPcodeShorterThanItsHeader)
{
    enable();
    const uint8_t two[2] = {10, 3};
    EXPECT_EQ(pcodeProcessor(2, two), invalidParam);
    EXPECT_EQ(pcodeProcessor(0, two), invalidParam);
}

}  // namespace
