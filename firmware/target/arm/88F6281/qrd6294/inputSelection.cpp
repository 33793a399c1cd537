/*
 * Reconciles the stored input choice with the fitted hardware, then drives the FPGA select bit and
 * the GS2986 from the result. resolveInputSelection decides and may rewrite the parameter byte;
 * applyInputSelection calls it, writes the register and ends in applyBypass. The SFP listener
 * takes the same path when a module change costs the optical input. The fallback is written to the
 * parameter byte, so refitting a module does not by itself bring the optical input back.
 */
#include "inputSelection.h"

#include "deviceManager/deviceManager.h"
#include "deviceManager/sfp/sfpPoller.h"
#include "frameLink/frameParameters.h"
#include "parameters/presets.h"
#include "platform.h"
#include "platformFpga.h"
#include "platformGs2986.h"
#include "platformRegisterAccess.h"
#include "platformSfp.h"

#include <cstdio>

namespace {

void* selectionMemory = nullptr;
const char* selectionLog = nullptr;

} // namespace

int inputSelectionInit(void* sharedMemory, const char* log)
{
    selectionMemory = sharedMemory;
    selectionLog = log;
    if (sfpRegisterChangeCallback(inputSelectionSfpListener) != OK)
        printf("input selection: no room for its SFP listener; a pulled SFP keeps the optical input selected\n");
    return 0;
}

int resolveInputSelection(int* out)
{
    uint8_t selection = 0;
    if (parameterBlockGetByte(41, &selection) != 0)
        return -1;
    // Until the poller has looked, the operator's choice stands.
    if (!sfpStateReported() || (sfpSupportedPresent() && rearHasFiber() && (sfpDirections() & 1))) {
        *out = selection & 1;
        return 0;
    }
    *out = 0;
    if (!(selection & 1))
        return 0;
    // Clears bit 0 alone: 0x03 becomes 0x02. *out is already 0, so the caller selects electrical
    // whatever this returns.
    int changed = parameterBlockSetByte(41, static_cast<uint8_t>(selection & ~1u));
    if (changed == 1)
        printf("input selection: the optical input is not usable (rear %u, SFP %s); electrical input selected\n",
               getRearId(), sfpModulePresent() ? "without a supported receiver" : "absent");
    return changed == 1 ? 1 : 0;
}

int applyInputSelection()
{
    int selected = 0;
    // On failure neither the FPGA nor the GS2986 is touched.
    if (resolveInputSelection(&selected) < 0)
        return 1;
    uint16_t potSel = 0;
    if (platformRegisterRead(DEVICE_INDEX_FPGA, FPGA_CTRL_POT_SEL, 1, reinterpret_cast<uint8_t*>(&potSel))) {
        // Read-modify-write keeps the other register bits: 0x0006 with optical selected becomes
        // 0x0007.
        potSel = static_cast<uint16_t>((potSel & ~1u) | (selected ? 1u : 0u));
        platformRegisterWrite(DEVICE_INDEX_FPGA, FPGA_CTRL_POT_SEL, 1, reinterpret_cast<const uint8_t*>(&potSel));
    } else {
        printf("input selection: FPGA register 0x3013 unreadable; FIBER_SEL left as it was\n");
    }
    applyBypass();
    return 0;
}

int applyBypass()
{
    uint8_t selection = 0, bypass = 0;
    if (parameterBlockGetByte(41, &selection) != 0)
        return 1;
    parameterBlockGetByte(39, &bypass);
    // The sense is inverted: bypass bit 1 passes 0, bit 0 passes 1.
    gs2986ApplyControl((bypass & 1) ? 0 : 1);
    return 0;
}

int inputSelectionSfpListener(uint32_t* changes)
{
    int selected = 0;
    if ((*changes & SFP_CHANGE_MODULE) && resolveInputSelection(&selected) == 1) {
        // Resolves again, but bit 0 is now clear, so the second pass yields 0 and changes nothing
        // more in byte 41.
        applyInputSelection();
        platformPublish(FRAME_PARAMETER_INPUT_SELECTION);
        platformPublish(FRAME_PARAMETER_INPUT_STATES);
    }
    return 0;
}
