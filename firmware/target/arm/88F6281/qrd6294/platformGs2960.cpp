/*
 * Sets up the SDI receiver, pulses its reset line and turns polled register blocks into the status
 * byte and 3G level that other threads read. Start-up binds the decoder to the probe table. A
 * probe run compares the fresh block with the stored copy, passes a rate change on to the FPGA,
 * replaces the copy under the mutex and publishes when the rate or the level changed.
 */
#include "platformGs2960.h"

#include "common/status.h"
#include "deviceManager/deviceManager.h"
#include "frameLink/frameParameters.h"
#include "platform.h"
#include "platformFpga.h"
#include "platformGpio.h"
#include "platformRegisterAccess.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unistd.h>

#define GS2960_STANDARD_SHIFT 8u
#define GS2960_STANDARD_MASK 0x3Fu
#define GS2960_MAPPING_MASK 0xC000u
#define GS2960_MAPPING_LEVEL_B 0x8000u
#define GS2960_NOT_LEVEL_B_1 60u // standards of register 7 that are never level B
#define GS2960_NOT_LEVEL_B_2 29u

namespace {

void* gs2960Memory = nullptr;
const char* gs2960Log = nullptr;

// The probe's enable flag: written by the reset pulse and read by the
// probing loop, both on the probing thread (and by the start-up before it).
int gs2960ProbeEnabled = 0;

std::mutex gs2960Lock; // guards the copies and the condition
uint16_t gs2960Status[GS2960_REGISTERS];
uint16_t gs2960Previous[GS2960_REGISTERS];
int gs2960Condition = 0;

// With status 0xA000 the mapping bits give 0x8000, so standard 0x0500 (code 5) yields true, while
// 0x3C00 (code 60) yields false.
bool levelB(uint16_t status, uint16_t standard)
{
    unsigned code = (standard >> GS2960_STANDARD_SHIFT) & GS2960_STANDARD_MASK;
    return (status & GS2960_MAPPING_MASK) == GS2960_MAPPING_LEVEL_B && code != GS2960_NOT_LEVEL_B_1 &&
           code != GS2960_NOT_LEVEL_B_2;
}

} // namespace

int platformGs2960Init(void* mem, const char* log)
{
    FIRMWARE_ASSERT(mem, "target/arm/88F6281/qrd6294/platformGs2960");
    FIRMWARE_ASSERT(log, "target/arm/88F6281/qrd6294/platformGs2960");
    gs2960Memory = mem;
    gs2960Log = log;
    {
        std::lock_guard<std::mutex> guard(gs2960Lock);
        memset(gs2960Status, 0, sizeof gs2960Status);
        memset(gs2960Previous, 0, sizeof gs2960Previous);
        gs2960Condition = 0;
    }
    gs2960ProbeEnabled = 1;
    probeTable[PROBE_GS2960_STATUS].decoder = gs2960StatusProbe;
    // The table holds the flag's address, so the reset pulse can switch the probe off and on
    // without touching the table.
    probeTable[PROBE_GS2960_STATUS].enable = &gs2960ProbeEnabled;
    return 0;
}

int gs2960Setup()
{
    int written;
    {
        std::lock_guard<std::mutex> guard(gs2960Lock);
        const uint16_t words[2] = {GS2960_SETUP_0, GS2960_SETUP_1};
        written = platformRegisterWrite(DEVICE_INDEX_GS2960, 0, 2, reinterpret_cast<const uint8_t*>(words));
    }
    // Runs even when the register write failed, and only after the lock is released.
    fpgaSetDeserializer(0);
    if (!written) {
        printf("GS2960: set-up of registers 0 and 1 failed; the receiver keeps its reset settings\n");
        return 1;
    }
    return 0;
}

// Writes no registers, so the set-up has to be run again afterwards. The status copies are not
// cleared either: the getters keep returning the last stored values until the probe stores a new
// block.
int gs2960ResetPulse()
{
    gs2960ProbeEnabled = 0;
    std::string line = gpioValuePath(GS2960_RESET_GPIO);
    setGpio(line.c_str(), 0);
    usleep(GS2960_RESET_LOW_MS * 1000);
    setGpio(line.c_str(), 1);
    gs2960ProbeEnabled = 1;
    return 0;
}

void gs2960StatusProbe(probe_t* probe)
{
    const uint16_t* words = probe->buffer;
    unsigned changes = 0;
    uint16_t stored[GS2960_REGISTERS];
    int condition;
    {
        std::lock_guard<std::mutex> guard(gs2960Lock);
        memcpy(stored, gs2960Status, sizeof stored);
        condition = gs2960Condition;
    }
    uint16_t status = words[GS2960_REGISTER_STATUS];
    if (words[GS2960_REGISTER_FORMAT] != stored[GS2960_REGISTER_FORMAT])
        changes |= 1;
    if (status != stored[GS2960_REGISTER_STATUS]) {
        if ((status ^ stored[GS2960_REGISTER_STATUS]) & GS2960_STATUS_RATE_1001) {
            // The FPGA needs the integer rate flag of the received signal.
            uint16_t integerRate = (status & GS2960_STATUS_RATE_1001) ? 0 : 1;
            platformRegisterWrite(DEVICE_INDEX_FPGA, FPGA_CTRL_GS2960_RATE, 1,
                                  reinterpret_cast<const uint8_t*>(&integerRate));
            changes |= 4;
        }
        changes |= 2;
    }
    // Register 7 alone can flip this: with status 0x8000, a standard going from code 60 to 5 turns
    // 0 into 1.
    int now = levelB(status, words[GS2960_REGISTER_STANDARD]) ? 1 : 0;
    if (now != condition)
        changes |= 4;
    // A change confined to other registers, or to register 7 with the same condition, ends here
    // and leaves the stored copy as it was.
    if (changes == 0)
        return;
    {
        std::lock_guard<std::mutex> guard(gs2960Lock);
        memcpy(gs2960Previous, gs2960Status, sizeof gs2960Previous);
        memcpy(gs2960Status, words, sizeof gs2960Status);
        gs2960Condition = now;
    }
    // Published after the lock is released, because the mutex is not recursive and a getter called
    // on this thread would otherwise deadlock.
    if (changes & 4)
        platformPublish(FRAME_PARAMETER_VIDEO_STATUS);
}

uint8_t gs2960StatusByte()
{
    std::lock_guard<std::mutex> guard(gs2960Lock);
    return static_cast<uint8_t>(gs2960Status[GS2960_REGISTER_STATUS] >> 8);
}

uint8_t gs2960Level3g()
{
    std::lock_guard<std::mutex> guard(gs2960Lock);
    return gs2960Condition ? 1 : 0;
}

