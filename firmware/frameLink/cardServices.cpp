#include "cardServices.h"

#include "frameLink.h"
#include "frameParameters.h"
#include "legacyUpgrade.h"
#include "menu/menuEngine.h"
#include "menu/menuTree.h"
#include "upgradeControl.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

// Prints once per operation that a service is missing, so that a frame
// controller polling a parameter does not flood the log.
#define CARD_SERVICE_MISSING(service, operation)                                                       \
    do {                                                                                               \
        static std::atomic<bool> reported{false};                                                      \
        if (!reported.exchange(true))                                                                  \
            printf("frame link: %s service not built yet; %s answers as absent\n", service, operation); \
    } while (0)

std::atomic<uint8_t> ledColour{0};
std::atomic<uint8_t> testPattern{0};

void missingFpgaVersion(uint8_t out[2])
{
    CARD_SERVICE_MISSING("FPGA", "FPGA version");
    out[0] = out[1] = 0;
}

void missingVideoStatus(uint16_t out[CARD_SERVICES_FPGA_STATUS_WORDS])
{
    CARD_SERVICE_MISSING("FPGA", "video status");
    memset(out, 0, CARD_SERVICES_FPGA_STATUS_WORDS * sizeof out[0]);
}

uint8_t missingAudioType(unsigned)
{
    CARD_SERVICE_MISSING("FPGA", "audio data type");
    return 0;
}

uint16_t missingCaptionStatus()
{
    CARD_SERVICE_MISSING("FPGA", "caption status");
    return 0;
}

void missingAspectRatio(uint8_t codes[3], uint8_t* presence)
{
    CARD_SERVICE_MISSING("FPGA", "aspect ratio");
    codes[0] = codes[1] = codes[2] = 0;
    *presence = 0;
}

uint8_t missingTimeCode()
{
    CARD_SERVICE_MISSING("FPGA", "time-code presence");
    return 0;
}

int missingMetadataValid()
{
    CARD_SERVICE_MISSING("FPGA", "metadata presence");
    return 0;
}

uint16_t missingMetadataStatus()
{
    CARD_SERVICE_MISSING("FPGA", "metadata status");
    return 0;
}

void missingProgramConfig(uint8_t out[2])
{
    CARD_SERVICE_MISSING("FPGA", "metadata programme configuration");
    out[0] = out[1] = 0;
}

void missingProgram(unsigned, uint8_t out[CARD_SERVICES_DOLBY_PROGRAM_SIZE])
{
    CARD_SERVICE_MISSING("FPGA", "metadata programme");
    memset(out, 0, CARD_SERVICES_DOLBY_PROGRAM_SIZE);
}

uint8_t keptTestPattern()
{
    return testPattern.load();
}

void keepTestPattern(uint8_t mode)
{
    testPattern.store(mode);
}

void missingApplyTestPattern()
{
    CARD_SERVICE_MISSING("FPGA", "test pattern apply");
}

void missingApplyNonPcmBypass()
{
    CARD_SERVICE_MISSING("FPGA", "non-PCM bypass apply");
}

void missingApplyDownmix()
{
    CARD_SERVICE_MISSING("FPGA", "downmix apply");
}

void missingApplyTeletext()
{
    CARD_SERVICE_MISSING("FPGA", "teletext pages apply");
}

void missingApplyMetadataSource()
{
    CARD_SERVICE_MISSING("FPGA", "metadata source apply");
}

void missingApplyAudioSelect()
{
    CARD_SERVICE_MISSING("FPGA", "audio selection apply");
}

uint8_t missingGs2960Status()
{
    CARD_SERVICE_MISSING("GS2960", "GS2960 status");
    return 0;
}

uint8_t missingGs2960Level()
{
    CARD_SERVICE_MISSING("GS2960", "3G level");
    return 0;
}

void missingApplyBypass()
{
    CARD_SERVICE_MISSING("bypass control", "bypass apply");
}

int missingEthGetStatus(const char*, ethLinkStatus_t*)
{
    CARD_SERVICE_MISSING("Ethernet", "link status");
    return 1;
}

int missingEthSetAddress(const char* name, const uint8_t address[4], const uint8_t netmask[4],
                         const uint8_t gateway[4])
{
    printf("frame link: Ethernet service not built yet; %s not set to %u.%u.%u.%u/%u.%u.%u.%u via %u.%u.%u.%u\n", name,
           address[0], address[1], address[2], address[3], netmask[0], netmask[1], netmask[2], netmask[3],
           gateway[0], gateway[1], gateway[2], gateway[3]);
    return 0;
}

void missingEthRegisterListener(ethLinkListener_t)
{
    CARD_SERVICE_MISSING("Ethernet", "link listener");
}

uint8_t keptLedColour()
{
    return ledColour.load();
}

void keepLedColour(uint8_t colour)
{
    CARD_SERVICE_MISSING("LED", "LED output");
    if (ledColour.exchange(colour) != colour)
        publishParameter(FRAME_PARAMETER_CARD_STATUS, FRAME_LINK_NOTIFY_ADDRESS, nullptr);
}

uint8_t missingAlarmCardState()
{
    CARD_SERVICE_MISSING("alarms", "card alarm state");
    return 0;
}

void missingAlarmStates(uint8_t out[4])
{
    CARD_SERVICE_MISSING("alarms", "alarm states");
    out[0] = out[1] = out[2] = out[3] = 0;
}

} // namespace

const cardServices_t cardServicesDefaults = {
    missingFpgaVersion,
    missingVideoStatus,
    missingAudioType,
    missingCaptionStatus,
    missingAspectRatio,
    missingTimeCode,
    missingMetadataValid,
    missingMetadataStatus,
    missingProgramConfig,
    missingProgram,
    keptTestPattern,
    keepTestPattern,
    missingApplyTestPattern,
    missingApplyNonPcmBypass,
    missingApplyDownmix,
    missingApplyTeletext,
    missingApplyMetadataSource,
    missingApplyAudioSelect,
    missingGs2960Status,
    missingGs2960Level,
    missingApplyBypass,
    missingEthGetStatus,
    missingEthSetAddress,
    missingEthRegisterListener,
    keptLedColour,
    keepLedColour,
    missingAlarmCardState,
    missingAlarmStates,
    legacyUpgradeInit,
    legacyUpgradeActive,
    upgradeStatusGet,
    upgradeStatusWatcherStart,
    upgradeCommand,
    legacyUpgradeCommand,
    menuTreeInit,
    menuCommand,
};

cardServices_t cardServices = cardServicesDefaults;
