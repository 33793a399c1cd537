// The four SPI framings as the bus sees them: the hardware model logs each
// transfer part by part (w: sent, r: received, x: sent/received in one
// duplex part), and answers from its register images.
#include "modelCard.h"
#include "spiFpga/spiDeviceProtocols.h"

#include <cstring>

namespace {

class SpiFraming : public ModelCard {};

// Nothing here clears this list. The refusal test, which expects it empty, is declared before the
// test that adds an entry.
Completions completions;
uint16_t asyncWords[3];
uint16_t wordsAtCompletion[3];

// Listener of the asynchronous calls. It keeps what the buffer held at that moment, so a test can
// tell words that arrived in time from words that arrived later.
void copyAtCompletion(device_t*, uintptr_t context, status result)
{
    // The copy comes before the completion is recorded: once the entry exists the waiting test may
    // go on, and it then reads the copy.
    memcpy(wordsAtCompletion, asyncWords, sizeof asyncWords);
    completions.add(context, result);
}

struct Access {
    const char* name;
    uint32_t device;
    deviceCommand command;
    uint32_t registerID;
    std::vector<uint16_t> words; // written, or the count of words read (their expected values)
    const char* bus;             // the transfer on the bus
};

TEST_F(SpiFraming, framesEachRegisterAccessOnTheBus)
{
    // Values that reads in the table expect. 0x3014 is one past the register the table writes, for
    // the read that continues without a header.
    control("reg set fpga 0x26 0xbeef");
    control("reg set fpga 0x3014 0x0001 0x0203 0x0405");
    control("video level b"); // GS2960 register 0x22: 0xA000
    control("video rate 1001");
    // The order of the rows matters, as some build on earlier ones. Writing one word to 0x3013
    // leaves the FPGA at 0x3014, so the short read gets 0001 0203 0405. A GS2986 header is the
    // register shifted left by 7, plus 0x1000 unless register bit 15 is set, plus 0x8000 for a
    // read: register 5 gives 1280 and 9280, 0x8005 gives 0280 and 8280.
    const Access accesses[] = {
        {"FPGA read, repeat bit", 1, deviceRead, 0x40000026, {0xBEEF}, "fpga w:40000026 r:beef"},
        {"FPGA write", 1, deviceWrite, 0x3013, {0x0001}, "fpga w:80003013 w:0001"},
        {"FPGA read short: no header, continues", 1, deviceReadShort, 0x3013, {0x0001, 0x0203, 0x0405},
         "fpga r:000102030405"},
        {"FPGA write repeat", 1, deviceWriteRepeat, 0x40001000, {0x1111, 0x2222}, "fpga w:c0001000 w:11112222"},
        {"FPGA read repeat", 1, deviceReadRepeat, 0x40001000, {0x2222}, "fpga w:40001000 r:2222"},
        {"FPGA write direct", 1, deviceWriteDirect, 0x2000, {0x3333}, "fpga w:3333"},
        {"FPGA read direct", 1, deviceReadDirect, 0x2000, {0x0000}, "fpga r:0000"},
        {"GS2960 read", 7, deviceRead, 0x022, {0xA000}, "gs2960 w:9022 r:a000"},
        {"GS2960 write", 7, deviceWrite, 0x000, {0x5A1F, 0x141F}, "gs2960 w:1000 w:5a1f141f"},
        {"GS2960 read repeat: a plain read", 7, deviceReadRepeat, 0x000, {0x5A1F, 0x141F},
         "gs2960 w:9000 r:5a1f141f"},
        {"GS2960 write direct: a plain write", 7, deviceWriteDirect, 0xABC, {0x0102}, "gs2960 w:1abc w:0102"},
        {"GS2986 write", 10, deviceWrite, 5, {0x1234}, "gs2986 w:1280 w:1234ffffffff"},
        {"GS2986 write, register bit 15", 10, deviceWrite, 0x8005, {0xABCD}, "gs2986 w:0280 w:abcdffffffff"},
        {"GS2986 read: duplex", 10, deviceRead, 5, {0x1234}, "gs2986 w:9280 x:ffffffffffff/ffffffff1234"},
        {"GS2986 read, register bit 15", 10, deviceRead, 0x8005, {0xABCD},
         "gs2986 w:8280 x:ffffffffffff/ffffffffabcd"},
    };
    for (const Access& access : accesses) {
        bool write = DEVICE_COMMAND_IS_WRITE(access.command);
        // No row expects 0x5555, so a read that reports OK without filling the buffer fails the
        // comparison below.
        std::vector<uint16_t> data = write ? access.words : std::vector<uint16_t>(access.words.size(), 0x5555);
        control("bus log clear");
        EXPECT_EQ(deviceIOSync(access.command, access.device, access.registerID, 0,
                               static_cast<uint32_t>(data.size()), data.data()),
                  OK)
            << access.name;
        // The whole log is compared, so an extra transfer fails the row as well as a wrong one.
        EXPECT_EQ(busLog(), std::vector<std::string>{access.bus}) << access.name;
        if (!write) {
            EXPECT_EQ(data, access.words) << access.name;
        }
    }
    // The repeat write kept its address; the direct write went on from there.
    EXPECT_EQ(control("reg get fpga 0x1000 2"), "3333 0000\n");
    EXPECT_EQ(control("reg get gs2986 0x8005"), "abcd\n");

    // The module: bytes as they are, with an empty header part (which the
    // log leaves out: it moves no byte).
    control("reg set module 0 0x5a 0xa5");
    control("bus log clear");
    uint8_t bytes[2] = {0x82, 0x81};
    EXPECT_EQ(deviceIOSync(deviceWrite, DEVICE_INDEX_MODULE, 0, 1, 2, bytes), OK);
    EXPECT_EQ(deviceIOSync(deviceRead, DEVICE_INDEX_MODULE, 0, 1, 2, bytes), OK);
    // The buffer held 82 81 from the write, so these values can only have come from the read.
    EXPECT_EQ(bytes[0], 0x5A);
    EXPECT_EQ(bytes[1], 0xA5);
    EXPECT_EQ(busLog(), (std::vector<std::string>{"module w:8281", "module r:5aa5"}));
}

TEST_F(SpiFraming, refusesCommandsAFramingDoesNotHave)
{
    uint16_t word = 0;
    for (uint32_t device : {1u, 7u, 8u, 10u})
        EXPECT_EQ(deviceIOSync(static_cast<deviceCommand>(7), device, 0, 0, 1, &word), invalidParam) << device;
    // The GS2986 framing takes the plain read and write alone; these five are refused by both the
    // synchronous and the asynchronous call.
    for (deviceCommand command : {deviceReadRepeat, deviceWriteRepeat, deviceReadShort, deviceReadDirect,
                                  deviceWriteDirect}) {
        EXPECT_EQ(deviceIOSync(command, DEVICE_INDEX_GS2986, 5, 0, 1, &word), invalidParam) << command;
        EXPECT_EQ(deviceIOAsync(command, DEVICE_INDEX_GS2986, 5, 0, 1, &word, 1, copyAtCompletion), invalidParam);
    }
    // A refusal comes before any bus traffic, and the return value is its only report: the
    // listener is not called.
    EXPECT_TRUE(busLog().empty());
    EXPECT_TRUE(completions.list().empty());
}

TEST_F(SpiFraming, anAsynchronousReadFillsTheBufferBeforeItsListenerRuns)
{
    ASSERT_EQ(deviceIOAsync(deviceRead, DEVICE_INDEX_FPGA, 0x0000, 2, 3, asyncWords, 7, copyAtCompletion), OK);
    ASSERT_TRUE(completions.waitCount(1));
    EXPECT_EQ(completions.list()[0], std::make_pair(uintptr_t(7), OK));
    // 1024 + 64 + 3, that is 0x0443.
    EXPECT_EQ(wordsAtCompletion[0], 1 << 10 | 2 << 5 | 3); // the model's FPGA version
    EXPECT_EQ(wordsAtCompletion[1], 0x0017);
    EXPECT_EQ(wordsAtCompletion[2], 0x0001);
}

TEST_F(SpiFraming, aReadThatFailsSaysSoAndLeavesTheBufferAlone)
{
    control("stall on"); // the model stops answering
    uint16_t words[2] = {0x1111, 0x2222};
    EXPECT_EQ(deviceIOSync(deviceRead, DEVICE_INDEX_FPGA, 0x0000, 0, 2, words), seeErrno);
    // The old words must survive, so a caller never takes half an answer for a reading.
    EXPECT_EQ(words[0], 0x1111);
    EXPECT_EQ(words[1], 0x2222);
    control("stall off");
    // The same call works once the model answers again: the failed transfer does not block the
    // next one.
    EXPECT_EQ(deviceIOSync(deviceRead, DEVICE_INDEX_FPGA, 0x0000, 0, 2, words), OK);
    EXPECT_EQ(words[1], 0x0017);
}

} // namespace
