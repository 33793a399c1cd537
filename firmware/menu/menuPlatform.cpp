#include "menuPlatform.h"

#include "deviceManager/sfp/sfpPoller.h"
#include "frameLink/cardCommandHandler.h"
#include "frameLink/cardServices.h"
#include "target/arm/88F6281/qrd6294/platform.h"

namespace {

void videoStatus(uint16_t* status, uint16_t* receiver)
{
    uint16_t words[CARD_SERVICES_FPGA_STATUS_WORDS];
    cardServices.fpgaVideoStatus(words);
    *status = words[0];
    *receiver = words[1];
}

uint8_t gs2960StatusByte()
{
    return cardServices.gs2960StatusByte();
}

uint8_t gs2960Level3g()
{
    return cardServices.gs2960Level3g();
}

int metadataValid()
{
    return cardServices.fpgaMetadataValid();
}

uint8_t programConfig()
{
    uint8_t config[2];
    cardServices.dolbyProgramConfig(config);
    return config[0];
}

bool ethStatus(menuEthView_t* out)
{
    ethLinkStatus_t status;
    if (cardServices.ethGetStatus(PLATFORM_ETH_INTERFACE, &status) != 0)
        return false;
    out->up = status.link != 0;
    out->speed = status.speed;
    out->fullDuplex = status.duplex != 0;
    out->autoneg = status.autoneg != 0;
    return true;
}

// The build number is not kept by the FPGA service yet: 0.
void fpgaVersion(uint16_t* version, uint16_t* build)
{
    uint8_t word[2];
    cardServices.getFpgaVersion(word);
    *version = static_cast<uint16_t>(word[0] << 8 | word[1]);
    *build = 0;
}

uint8_t testPatternMode()
{
    return cardServices.testPatternMode();
}

void sfp(menuSfpView_t* out)
{
    sfpState_t state;
    sfpPollerSnapshot(&state);
    out->present = state.sfpAnswering != 0;
    out->supported = out->present && state.sfpSupported != 0;
    out->receiver = out->present && state.sfpHasReceiver != 0;
    out->transmitter = out->present && state.sfpHasTransmitter != 0;
    out->lossOfSignal = out->receiver && (state.sfpReported[SFP_DIAG_STATUS] & SFP_STATUS_LOS) != 0;
}

void setTestPattern(uint8_t mode)
{
    cardSetTestPattern(mode);
}

void applyInputSelection()
{
    platformHooks.applyInputSelection();
}

void applyBypass()
{
    cardServices.applyBypass();
}

void setNetworkAddress(const uint8_t address[4], const uint8_t netmask[4], const uint8_t gateway[4])
{
    cardServices.ethSetAddress(PLATFORM_ETH_INTERFACE, address, netmask, gateway);
}

// The LED service is not built yet; it reads menuIsOpen() meanwhile.
void panelOpen(int) {}

} // namespace

const menuPlatform_t menuPlatformDefaults = {
    videoStatus,     gs2960StatusByte, gs2960Level3g,  metadataValid, programConfig,
    ethStatus,       fpgaVersion,      testPatternMode, sfp,          setTestPattern,
    applyInputSelection, applyBypass,  setNetworkAddress, panelOpen,
};

menuPlatform_t menuPlatform = menuPlatformDefaults;
