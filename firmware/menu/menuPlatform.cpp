/*
 * Adapts the card's platform services to the function table that the panel menu calls. Thin
 * wrappers copy status words and snapshots into the menu's own view types, and the actions forward
 * to the card command, input selection and Ethernet services. Services whose signatures already
 * fit stand in the table directly. The writable table starts as a copy of the constant one, so
 * entries can be replaced and the defaults assigned back later.
 */
#include "menuPlatform.h"

#include "deviceManager/sfp/sfpPoller.h"
#include "frameLink/cardCommandHandler.h"
#include "target/arm/88F6281/qrd6294/inputSelection.h"
#include "target/arm/88F6281/qrd6294/platform.h"
#include "target/arm/88F6281/qrd6294/platformEth.h"
#include "target/arm/88F6281/qrd6294/platformFpga.h"
#include "target/arm/88F6281/qrd6294/platformGs2960.h"
#include "target/arm/88F6281/qrd6294/platformLed.h"

namespace {

void videoStatus(uint16_t* status, uint16_t* receiver)
{
    uint16_t words[FPGA_STATUS_WORDS];
    fpgaGetVideoStatus(words);
    *status = words[FPGA_STATUS_VIDEO];
    *receiver = words[FPGA_STATUS_RECEIVER];
}

uint8_t programConfig()
{
    uint8_t config[2];
    fpgaGetProgramConfig(config);
    return config[0];
}

bool ethStatus(menuEthView_t* out)
{
    ethLinkStatus_t status;
    // On failure nothing is written to the view, so a caller has to test the result before it
    // reads a field.
    if (ethGetStatus(PLATFORM_ETH_INTERFACE, &status) != 0)
        return false;
    out->up = status.link != 0;
    out->speed = status.speed;
    out->fullDuplex = status.duplex != 0;
    out->autoneg = status.autoneg != 0;
    return true;
}

void fpgaVersion(uint16_t* version, uint16_t* build)
{
    uint16_t words[FPGA_VERSION_WORDS];
    fpgaGetVersionWords(words);
    *version = words[0];
    *build = words[1];
}

void sfp(menuSfpView_t* out)
{
    sfpState_t state;
    sfpPollerSnapshot(&state);
    out->present = state.sfpAnswering != 0;
    // The flags count only while the module answers: a snapshot with sfpSupported set but
    // sfpAnswering zero gives supported false. Loss of signal depends in the same way on the
    // receiver flag.
    out->supported = out->present && state.sfpSupported != 0;
    out->receiver = out->present && state.sfpHasReceiver != 0;
    out->transmitter = out->present && state.sfpHasTransmitter != 0;
    out->lossOfSignal = out->receiver && (state.sfpReported[SFP_DIAG_STATUS] & SFP_STATUS_LOS) != 0;
}

void setTestPattern(uint8_t mode)
{
    cardSetTestPattern(mode);
}

void inputSelection()
{
    applyInputSelection();
}

void bypass()
{
    applyBypass();
}

void setNetworkAddress(const uint8_t address[4], const uint8_t netmask[4], const uint8_t gateway[4])
{
    ethSetAddress(PLATFORM_ETH_INTERFACE, address, netmask, gateway);
}

} // namespace

const menuPlatform_t menuPlatformDefaults = {
    videoStatus,    gs2960StatusByte, gs2960Level3g,       fpgaDolbyMetadataValid, programConfig,
    ethStatus,      fpgaVersion,      fpgaTestPatternMode, sfp,                    setTestPattern,
    inputSelection, bypass,           setNetworkAddress,   ledSetPanelMenuOpen,
};

menuPlatform_t menuPlatform = menuPlatformDefaults;
