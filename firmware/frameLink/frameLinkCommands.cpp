// The commands the frame link answers itself (receive thread).
#include "bootEnv/bootEnv.h"
#include "cardServices.h"
#include "frameLinkInternal.h"
#include "frameParameters.h"
#include "parameters/parameterValidation.h"
#include "qrdBytes.h"
#include "target/arm/88F6281/qrd6294/platformFpga.h"

#include <cstdio>
#include <vector>

namespace {

#define FRAME_NAK_NO_CODE 0xFE // a NAK without its code byte: taken as "send again"

void reply(uint8_t source, uint16_t command, const uint8_t* data, size_t length)
{
    frameLinkSend(FRAME_KIND_REPLY, source, command, data, length);
}

void publishReply(uint16_t id, uint8_t source)
{
    publishParameter(id, static_cast<uint16_t>(FRAME_LINK_REPLY_FLAG | source), nullptr);
}

void menuCommandOf(uint8_t source, uint16_t command, const uint8_t* payload, uint16_t length)
{
    cardDescriptor_t* descriptor = frameLinkDescriptor();
    if (descriptor != nullptr && descriptor->menuPresent) {
        if (cardServices.menuCommand(source, command, payload, length) == 0)
            frameLinkNak(source, FRAME_NAK_OVERFLOW);
        return;
    }
    frameLinkNak(source, descriptor != nullptr && descriptor->dropFlag ? FRAME_NAK_OVERFLOW : FRAME_NAK_NOT_NOW);
}

void linkState(uint8_t source, const uint8_t* payload, uint16_t length)
{
    // The link knows states 0-3 only: a larger one would allow neither
    // notifications nor messages, yet let the menu keys through.
    if (length < 1 || payload[0] > 3) {
        frameLinkNak(source, FRAME_NAK_INVALID);
        return;
    }
    frameLinkAck(source);
    frameLinkSetState(payload[0]);
    if (payload[0] == 3)
        frameLinkRequestTime(0);
}

void fpgaVersion(uint8_t source, const uint8_t* payload, uint16_t length)
{
    if (length < 1) {
        frameLinkNak(source, FRAME_NAK_INVALID);
        return;
    }
    frameLinkAck(source);
    uint8_t answer[3] = {payload[0], 0, 0};
    if (payload[0] == 0)
        getFpgaVersion(0, answer + 1);
    reply(source, FRAME_CMD_FPGA_VERSION_REPLY, answer, sizeof answer);
}

void settingsBackup(uint8_t source)
{
    uint8_t block[PARAMETER_BLOCK_SIZE];
    size_t size = 0;
    {
        std::lock_guard<std::mutex> lock(cardBackupLock);
        if (cardDescriptor.backupBuffer != nullptr)
            size = settingsBackupCopy(block, sizeof block);
    }
    if (size == 0) {
        frameLinkNak(source, FRAME_NAK_NOT_NOW);
        return;
    }
    frameLinkAck(source);
    reply(source, FRAME_CMD_BACKUP_DATA, block, size);
}

// payload: card id (16 bits), then the block. The id is checked on the whole
// message, whatever its length, before anything is written.
void settingsRestoreCommand(uint8_t source, const uint8_t* payload, uint16_t length)
{
    if (length < 2) {
        frameLinkNak(source, FRAME_NAK_INVALID);
        return;
    }
    if (getBe16(payload) != cardDescriptorId()) {
        frameLinkNak(source, FRAME_NAK_WRONG_CARD);
        return;
    }
    // The whole block, as the backup gives it: anything else is a fragment
    // taken for a message (a resent last one) or two restores run together,
    // and would land at the block's first bytes.
    if (length != FRAME_RESTORE_SIZE) {
        char reason[96];
        snprintf(reason, sizeof reason, "wrong length: %u payload bytes, the card id and the %u-byte block needed",
                 length, PARAMETER_BLOCK_SIZE);
        frameLinkNakBecause(source, FRAME_NAK_INVALID, reason);
        return;
    }
    std::vector<uint8_t> block(payload + 2, payload + length);
    // Departs from the protocol's usual answer (ACK, then the restore)
    // because nothing was written: the parameter block is unavailable, and an
    // ACK would tell the controller its settings are on the card.
    if (settingsRestoreWrite(block.data(), block.size()) == 0) {
        frameLinkNakBecause(source, FRAME_NAK_NOT_NOW, "the parameter block refused the restore");
        return;
    }
    // The answer goes before the re-apply, which may take longer than the
    // controller waits for it: a resent last fragment would no longer belong
    // to a reassembly.
    frameLinkAck(source);
    settingsRestoreApply();
}

void cardName(uint8_t source, const uint8_t* payload, uint16_t length)
{
    if (length > 8) {
        frameLinkNak(source, FRAME_NAK_NOT_NOW);
        return;
    }
    frameLinkAck(source);
    frameLinkSetCardName(payload, length);
}

void addressRequest(uint8_t source)
{
    frameLinkAck(source);
    uint8_t answer[7] = {0, 0, 0, 0, 0, 0, 0};
    envGetIpv4("ipaddr", answer + 1);
    reply(source, FRAME_CMD_ADDRESS_REPLY, answer, sizeof answer);
}

} // namespace

bool isSystemCommand(uint16_t c)
{
    return c <= 2 || c == 5 || c == 6 || c == 8 || c == 10 || (c >= 12 && c <= 14) || c == 16 ||
           (c >= 18 && c <= 25) || c == 28 || c == 30 || (c >= 32 && c <= 39) || c == 43 || c == 259 || c == 261 ||
           (c >= 288 && c <= 292) || c == 294 || c == 295 || c == 297 || c == 336 || c == 338;
}

void frameLinkSystemCommand(uint8_t source, uint16_t command, const uint8_t* payload, uint16_t length)
{
    switch (command) {
    case FRAME_CMD_ACK:
        frameLinkAnswerReceived(0xFF);
        return;
    case FRAME_CMD_NAK:
        frameLinkAnswerReceived(length > 0 ? payload[0] : FRAME_NAK_NO_CODE);
        return;
    case FRAME_CMD_ECHO:
        frameLinkSend(FRAME_KIND_MESSAGE, source, FRAME_CMD_ECHO, nullptr, 0);
        return;
    case FRAME_CMD_MENU_TOGGLE:
    case 32:
    case 33:
    case 34:
    case 35:
    case 36:
    case 37:
    case 38:
    case 39:
        if (frameLinkState() == 0) {
            frameLinkNak(source, FRAME_NAK_NOT_NOW);
            return;
        }
        menuCommandOf(source, command, payload, length);
        return;
    case FRAME_CMD_MENU:
        menuCommandOf(source, command, payload, length);
        return;
    case FRAME_CMD_CARD_STATUS:
        frameLinkAck(source);
        publishReply(FRAME_PARAMETER_CARD_STATUS, source);
        return;
    case 21:
    case FRAME_CMD_UPGRADE_DATA:
    case FRAME_CMD_IDENTITY:
        frameLinkAck(source);
        return;
    case FRAME_CMD_LINK_STATE:
        linkState(source, payload, length);
        return;
    case FRAME_CMD_ALARM_STATE:
        frameLinkAck(source);
        publishReply(FRAME_PARAMETER_ALARM_STATE, source);
        return;
    case FRAME_CMD_FPGA_VERSION:
        fpgaVersion(source, payload, length);
        return;
    case FRAME_CMD_PROBE: {
        frameLinkAck(source);
        const uint8_t answer[3] = {0xFF, 0x55, 0xAA};
        reply(source, FRAME_CMD_PROBE_REPLY, answer, sizeof answer);
        return;
    }
    case FRAME_CMD_IDENTITY_REQUEST:
        frameLinkAck(source);
        frameLinkSendIdentity(FRAME_KIND_REPLY, source);
        return;
    case FRAME_CMD_BACKUP:
        settingsBackup(source);
        return;
    case FRAME_CMD_RESTORE:
        settingsRestoreCommand(source, payload, length);
        return;
    case FRAME_CMD_UPGRADE:
        cardServices.upgradeCommand(source, payload, length);
        return;
    case FRAME_CMD_CARD_NAME:
        cardName(source, payload, length);
        return;
    case FRAME_CMD_FACTORY_DEFAULTS:
        frameLinkAck(source);
        factoryDefaultApply();
        return;
    case FRAME_CMD_ADDRESS_REQUEST:
        addressRequest(source);
        return;
    case FRAME_CMD_UPGRADE_STATUS: {
        frameLinkAck(source);
        uint8_t status = cardServices.upgradeStatus();
        reply(source, FRAME_CMD_UPGRADE_STATUS_REPLY, &status, 1);
        return;
    }
    default: // 288-291 and the ids the card handler owns
        frameLinkNak(source, FRAME_NAK_INVALID);
        return;
    }
}
