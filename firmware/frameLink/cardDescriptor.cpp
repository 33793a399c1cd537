/*
 * Describes the card to the frame link and carries out the operations on its settings block that
 * the link and the command handler share. The descriptor starts with the 6294 identity; cardInit
 * overwrites type, id and model on the sister board, then registers the listeners for block and
 * Ethernet changes. A changed block flows through settingsBackupPush into the backup buffer and on
 * to the controller. In the other direction, a restore or factory reset changes the block first,
 * then re-applies it to the platform and publishes the parameters. The filters at the end tell the
 * link which frames belong to the card.
 */
#include "cardDescriptor.h"

#include "cardCommandHandler.h"
#include "codecControl/codecJobs.h"
#include "frameLink.h"
#include "frameParameters.h"
#include "menu/menuTree.h"
#include "parameters/parameterValidation.h"
#include "parameters/presets.h"
#include "target/arm/88F6281/qrd6294/platform.h"
#include "target/arm/88F6281/qrd6294/platformFpga.h"

#include <cstdio>
#include <cstring>

namespace {

#define CARD_ETH_CHANGES 0x0Eu // link, speed, duplex
#define CARD_LEGACY_UPGRADE_START 17

const char* cardLogger = "";

// Looks up the table entry at call time, so a replaced cardServices entry is used even though the
// descriptor holds this fixed pointer.
void menuTreeInitHook(const char* logger, void* root)
{
    cardServices.menuTreeInit(logger, root);
}

} // namespace

std::mutex cardBackupLock;

cardDescriptor_t cardDescriptor = {
    CARD_TYPE_6294,
    CARD_ID_6294,
    {CARD_VERSION_MAJOR, CARD_VERSION_MINOR, CARD_VERSION_PATCH},
    CARD_MODEL_6294,
    "0",
    CARD_PORT_SERIAL,
    CARD_BAUD_115200,
    nullptr,
    0,
    cardCommandHandler,
    CARD_RETRY_COUNT,
    1,
    menuTreeInitHook,
    menuTreeNodes,
    0,
    isCardOwnedCommand,
    isCardCommand,
    cardFirstFragmentHook,
    cardLinkInit,
    cardInit,
};

uint16_t cardDescriptorId()
{
    return static_cast<uint16_t>(cardDescriptor.cardId);
}

size_t settingsBackupCopy(uint8_t* buffer, size_t size)
{
    if (buffer == nullptr || size < PARAMETER_BLOCK_SIZE || parameterBlockSize() < PARAMETER_BLOCK_SIZE)
        return 0;
    if (parameterBlockGetRange(0, buffer, PARAMETER_BLOCK_SIZE) != 0)
        return 0;
    return PARAMETER_BLOCK_SIZE;
}

void settingsBackupPush(const uint8_t* block, size_t length)
{
    // The lock stays held through the send, because frameLinkSend is handed the shared buffer
    // itself.
    std::lock_guard<std::mutex> lock(cardBackupLock);
    if (cardDescriptor.backupBuffer == nullptr || block == nullptr)
        return;
    size_t size = length < cardDescriptor.backupSize ? length : cardDescriptor.backupSize;
    memcpy(cardDescriptor.backupBuffer, block, size);
    frameLinkSend(FRAME_KIND_CONTROLLER, FRAME_LINK_CONTROLLER_ADDRESS, FRAME_CMD_BACKUP_DATA,
                  cardDescriptor.backupBuffer, size);
}

int settingsRestore(uint8_t* data, size_t length)
{
    if (settingsRestoreWrite(data, length) == 0)
        return 0;
    settingsRestoreApply();
    return 1;
}

int settingsRestoreWrite(uint8_t* data, size_t length)
{
    return data != nullptr && presetWrite(PRESETS_LIVE, data, length) >= 0 ? 1 : 0;
}

void settingsRestoreApply()
{
    platformApplyAll();
    publishAllParameters(FRAME_LINK_NOTIFY_ADDRESS);
}

int factoryDefaultApply()
{
    int result = parameterBlockFactoryReset();
    // Read before it is cleared below: a pattern that was on forces the re-apply and a result of
    // 1, whatever the reset returned.
    bool patternWasOn = fpgaTestPatternMode() != 0;
    if (patternWasOn) {
        // In memory only: the FPGA follows with the re-apply below.
        fpgaSetTestPatternMode(0);
        codecQueueInputMode();
    }
    if (result == 1 || patternWasOn) {
        platformApplyAll();
        publishAllParameters(FRAME_LINK_NOTIFY_ADDRESS);
    }
    return patternWasOn ? 1 : result;
}

int cardInit()
{
    if (getBoardVariant() == PLATFORM_VARIANT_QRD6394) {
        cardDescriptor.cardType = CARD_TYPE_6394;
        cardDescriptor.cardId = CARD_ID_6394;
        // Eight characters and the closing zero fill the nine-byte model field exactly.
        memcpy(cardDescriptor.model, CARD_MODEL_6394, sizeof CARD_MODEL_6394);
    }
    if (parameterBlockSetListener(settingsBackupPush) < 0)
        printf("frame link: the parameter block is unavailable; settings are not pushed to the controller\n");
    ethRegisterListener(ethLinkChangeNotify);
    return 0;
}

void ethLinkChangeNotify(const ethLinkStatus_t* record, size_t, uint32_t changes)
{
    // A record whose only change is bit 0 is not published.
    if (record != nullptr && (changes & CARD_ETH_CHANGES))
        publishParameter(FRAME_PARAMETER_ETH_LINK, FRAME_LINK_NOTIFY_ADDRESS, record);
}

void cardLinkInit(const char* logger)
{
    cardLogger = logger != nullptr ? logger : "";
    cardServices.legacyUpgradeInit();
}

int cardFirstFragmentHook(uint8_t address, uint16_t, const uint8_t*, uint16_t)
{
    frameLinkAck(address);
    return 0;
}

int isCardOwnedCommand(const frameView_t* frame)
{
    switch (frame->command) {
    case 10:
    case 30:
    case 259:
    case 261:
    case 292:
        return 1;
    case FRAME_CMD_UPGRADE:
        if (frame->length < 1)
            return 0;
        // Sub-command 17 is the card's at any time, but 0 only while a legacy upgrade is active;
        // otherwise the filter returns 0.
        return frame->payload[0] == CARD_LEGACY_UPGRADE_START ||
                       (frame->payload[0] == 0 && cardServices.legacyUpgradeActive())
                   ? 1
                   : 0;
    case FRAME_CMD_UPGRADE_DATA:
        return cardServices.legacyUpgradeActive() ? 1 : 0;
    case FRAME_CMD_ADDRESS_REQUEST:
        return platformSettings.updateMode == 2 ? 1 : 0;
    default:
        return 0;
    }
}

int isCardCommand(const frameView_t* frame)
{
    return cardCommandKnown(frame->command);
}
