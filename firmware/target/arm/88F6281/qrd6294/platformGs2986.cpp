/*
 * Writes the SDI chip's start-up word once, and on request rebuilds its whole control word from
 * the stored input selection and the caller's reclocker flag.
 */
#include "platformGs2986.h"

#include "common/status.h"
#include "deviceManager/deviceManager.h"
#include "parameters/presets.h"
#include "platformRegisterAccess.h"

#include <cstdio>

namespace {

void* gs2986Memory = nullptr;
const char* gs2986Log = nullptr;

// Returns 1 on success and 0 on failure; the public functions turn this round into 0 and 1.
int writeRegister(uint32_t address, uint16_t word)
{
    return platformRegisterWrite(DEVICE_INDEX_GS2986, address, 1, reinterpret_cast<const uint8_t*>(&word));
}

} // namespace

int platformGs2986Init(void* mem, const char* log)
{
    FIRMWARE_ASSERT(mem, "target/arm/88F6281/qrd6294/platformGs2986");
    FIRMWARE_ASSERT(log, "target/arm/88F6281/qrd6294/platformGs2986");
    gs2986Memory = mem;
    gs2986Log = log;
    return 0;
}

int gs2986Startup()
{
    if (!writeRegister(GS2986_REGISTER_STARTUP, GS2986_STARTUP_WORD)) {
        printf("GS2986: start-up write of register 2 failed; the chip keeps its reset settings\n");
        return 1;
    }
    return 0;
}

int gs2986ApplyControl(int reclockerOn)
{
    uint8_t selection = 0;
    // Without the selection nothing is written, so the chip keeps its previous control word.
    if (parameterBlockGetByte(41, &selection) != 0)
        return 1;
    // Bits 2 and 3 are clear in the base, so optical input with bypass gives 0x1E2F.
    uint16_t word = GS2986_CONTROL_BASE;
    if (selection & 1)
        word |= GS2986_CONTROL_OPTICAL;
    if (reclockerOn == 0)
        word |= GS2986_CONTROL_BYPASS;
    return writeRegister(GS2986_REGISTER_CONTROL, word) ? 0 : 1;
}
