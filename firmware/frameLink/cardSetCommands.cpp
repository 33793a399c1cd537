// The SET commands of the card command handler (cardCommandHandler.h): each
// checks its whole payload before it answers, then stores and follows up.
#include "cardCommandHandler.h"

#include "cardCommandInternal.h"
#include "bootEnv/bootEnv.h"
#include "codecControl/codecJobs.h"
#include "codecControl/platformCodec.h"
#include "deviceManager/deviceManager.h"
#include "parameters/parameterValidation.h"
#include "parameters/presets.h"
#include "qrdBytes.h"
#include "qrdRoot.h"
#include "target/arm/88F6281/qrd6294/addressRules.h"
#include "target/arm/88F6281/qrd6294/inputSelection.h"
#include "target/arm/88F6281/qrd6294/platform.h"
#include "target/arm/88F6281/qrd6294/platformEth.h"
#include "target/arm/88F6281/qrd6294/platformFpga.h"
#include "target/arm/88F6281/qrd6294/platformLed.h"
#include "target/arm/88F6281/qrd6294/platformRegisterAccess.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/time.h>

namespace {

using namespace cardAnswers;

#define CARD_FPGA_CONTROL_REGISTER 0x3017u
#define CARD_HOSTNAME_MAX 8
#define CARD_LED_COLOURS 4
#define CARD_REAR_IDS 32
#define CARD_PRESET_WRITE_SIZE (1 + PARAMETER_BLOCK_SIZE) // preset number, block

// ---- Writes into the parameter block: the new bytes are built on a copy,
// checked against the block's rules, and only then answered and stored ----

struct blockEdit {
    // The block as read at the start. It stays untouched, so handlers can still compare old and
    // new bytes after the commit to choose their follow-ups.
    uint8_t before[PARAMETER_BLOCK_SIZE];
    uint8_t after[PARAMETER_BLOCK_SIZE];
};

// Both copies start equal, so a byte the handler leaves alone counts as unchanged and is neither
// checked nor stored. On false the copies must not be used; the handlers answer "not now".
bool editBegin(blockEdit& edit)
{
    if (parameterBlockGetRange(0, edit.before, PARAMETER_BLOCK_SIZE) != 0)
        return false;
    memcpy(edit.after, edit.before, PARAMETER_BLOCK_SIZE);
    return true;
}

bool editChanged(const blockEdit& edit, unsigned offset)
{
    return edit.before[offset] != edit.after[offset];
}

// Every byte the command changes keeps its rule.
bool editValid(const blockEdit& edit)
{
    // Unchanged bytes are skipped, so a byte already stored against its rule does not block a
    // command that changes something else.
    for (unsigned offset = 0; offset < PARAMETER_BLOCK_SIZE; ++offset) {
        if (!editChanged(edit, offset))
            continue;
        // The validator gets a fresh copy for each offset, so nothing it does to the array reaches
        // edit.after or the check of the next offset.
        uint8_t candidate[PARAMETER_BLOCK_SIZE];
        memcpy(candidate, edit.after, sizeof candidate);
        if (parameterByteValidate(candidate, offset) != 0)
            return false;
    }
    return true;
}

// Stores the changed bytes; true when the block changed.
bool editCommit(const blockEdit& edit)
{
    bool changed = false;
    // Only changed bytes are written, one at a time, so bytes outside the command are not
    // overwritten with the older values read in editBegin. A byte counts as changed only when the
    // store returns 1.
    for (unsigned offset = 0; offset < PARAMETER_BLOCK_SIZE; ++offset)
        if (editChanged(edit, offset) && parameterBlockSetByte(offset, edit.after[offset]) == 1)
            changed = true;
    return changed;
}

// Checks, answers and stores; true when the block changed (follow-ups due).
bool editFinish(uint8_t address, const blockEdit& edit)
{
    if (!editValid(edit)) {
        nak(address);
        return false;
    }
    // The answer goes out before the store. An edit that changes nothing passes the check, is
    // acknowledged and returns false, so the caller skips its hardware calls and notifications.
    ack(address);
    return editCommit(edit);
}

// ---- Addresses that can only break the card (addressRules.h) ----

void nakAddress(uint8_t address, const char* what, const uint8_t* a)
{
    char reason[80];
    snprintf(reason, sizeof reason, "%s %u.%u.%u.%u unusable", what, a[0], a[1], a[2], a[3]);
    nak(address, FRAME_NAK_INVALID, reason);
}

// ---- SET commands ----

// Only a value that changes is checked: one the card holds already (an
// unset one reads 0.0.0.0) is sent back unchanged by a controller that
// changes another field.
void setNetwork(uint8_t address, const uint8_t* p, uint16_t)
{
    static const char* const names[3] = {"ipaddr", "netmask", "gatewayip"};
    uint8_t* fields[3] = {platformSettings.ipAddress, platformSettings.netmask, platformSettings.gateway};
    // The payload holds address, netmask and gateway at offsets 0, 4 and 8. All three are checked
    // before the second loop stores the first, so a refused gateway leaves the address and netmask
    // as they were.
    for (unsigned i = 0; i < 3; ++i) {
        const char* refused = networkValueRefused(static_cast<networkField>(i), p + 4 * i);
        if (refused != nullptr && memcmp(fields[i], p + 4 * i, 4) != 0)
            return nakAddress(address, refused, p + 4 * i);
    }
    bool changed = false;
    for (unsigned i = 0; i < 3; ++i) {
        if (memcmp(fields[i], p + 4 * i, 4) == 0)
            continue;
        memcpy(fields[i], p + 4 * i, 4);
        envSetIpv4(names[i], fields[i]);
        changed = true;
    }
    ack(address);
    if (!changed)
        return;
    // Reached only after the ACK and with all three fields in place, so the interface is set once
    // with the complete combination rather than once per changed field.
    ethSetAddress(PLATFORM_ETH_INTERFACE, platformSettings.ipAddress, platformSettings.netmask,
                               platformSettings.gateway);
    notify(FRAME_PARAMETER_NETWORK);
}

// Alarms 0 and 1 always have level 3.
void setAlarmLevels(uint8_t address, const uint8_t* p, uint16_t length)
{
    blockEdit edit;
    if (!editBegin(edit))
        return nak(address, FRAME_NAK_NOT_NOW);
    // The payload lands at offset 7 and may be longer than the table's minimum of 4. With a block
    // of 105 bytes, 98 payload bytes still fit and 99 are refused before the copy can run past the
    // array.
    if (7u + length > PARAMETER_BLOCK_SIZE)
        return nak(address);
    memcpy(edit.after + 7, p, length);
    // Applied after the copy so the payload cannot lower these levels: the low four bits hold two
    // levels of two bits each, and a received 0xA0 becomes 0xAF.
    edit.after[7] |= 0x0F;
    if (editFinish(address, edit))
        notify(FRAME_PARAMETER_ALARM_LEVELS);
}

void setAlarmReports(uint8_t address, const uint8_t* p, uint16_t length)
{
    blockEdit edit;
    if (!editBegin(edit))
        return nak(address, FRAME_NAK_NOT_NOW);
    // The same limit as for the levels, from offset 23: at most 82 bytes fit in the 105-byte
    // block.
    if (23u + length > PARAMETER_BLOCK_SIZE)
        return nak(address);
    memcpy(edit.after + 23, p, length);
    if (editFinish(address, edit))
        notify(FRAME_PARAMETER_ALARM_REPORTS);
}

// The leading :: on the last call selects the platform's function of the same name; without it the
// name would mean this handler.
void setLedColour(uint8_t address, const uint8_t* p, uint16_t)
{
    if (p[0] >= CARD_LED_COLOURS)
        return nak(address);
    ack(address);
    ::setLedColour(p[0]);
}

void setEthConfig(uint8_t address, const uint8_t* p, uint16_t)
{
    if (p[0] > 4)
        return nak(address);
    ack(address);
    if (platformSettings.ethcfg == p[0])
        return;
    platformSettings.ethcfg = p[0];
    // The environment keeps the mode as text. A single digit is enough because values above 4 were
    // refused, so 3 is stored as "3".
    char digit[2] = {static_cast<char>('0' + p[0]), '\0'};
    envSet("ethcfg", digit);
    ethSetLinkMode(PLATFORM_ETH_INTERFACE, p[0]);
    notify(FRAME_PARAMETER_ETH_CONFIG);
}

// Unpacks 14 packed bytes into one block byte per setting. Surplus bits are masked off, not
// refused, and the block's rules then judge the results. For example p[11] = 0x2B gives b[57] = 1
// from bit 0 and b[58] = 21 from the five bits above it. Bit 0 of p[0] is not used.
void setDownmix(uint8_t address, const uint8_t* p, uint16_t)
{
    blockEdit edit;
    if (!editBegin(edit))
        return nak(address, FRAME_NAK_NOT_NOW);
    uint8_t* b = edit.after;
    b[51] = (p[0] >> 1) & 1;
    b[52] = (p[0] >> 2) & 1;
    for (unsigned i = 0; i < 6; ++i)
        b[45 + i] = p[1 + i] & 0x1F;
    b[53] = p[7] & 7;
    b[54] = p[8] & 7;
    b[55] = p[9] & 0x0F;
    b[56] = p[10] & 7;
    b[57] = p[11] & 1;
    b[58] = (p[11] >> 1) & 0x1F;
    b[59] = p[12] & 1;
    b[60] = (p[12] >> 1) & 7;
    b[44] = p[13] & 3;
    if (!editFinish(address, edit))
        return;
    fpgaApplyDownmix();
    notify(FRAME_PARAMETER_DOWNMIX);
}

void setTestPattern(uint8_t address, const uint8_t* p, uint16_t)
{
    if (p[0] > CARD_TEST_PATTERN_MAX)
        return nak(address);
    ack(address);
    // The result is not needed: the command is already acknowledged, and a mode that is already
    // set causes no further work or notification.
    cardSetTestPattern(p[0]);
}

// A host name as the boot loader and the network scripts take it: up to 8
// letters, digits or hyphens; none at all (a leading zero byte) clears it.
// Bytes after the first zero are ignored.
bool hostnameFrom(const uint8_t* p, char out[CARD_HOSTNAME_MAX + 1])
{
    size_t length = 0;
    // Stops after eight bytes, so a full-length name needs no zero in the payload, and out always
    // has room for its terminator.
    while (length < CARD_HOSTNAME_MAX && p[length] != 0) {
        char c = static_cast<char>(p[length]);
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
            return false;
        out[length++] = c;
    }
    out[length] = '\0';
    return true;
}

void setHostname(uint8_t address, const uint8_t* p, uint16_t)
{
    char name[CARD_HOSTNAME_MAX + 1];
    if (!hostnameFrom(p, name)) {
        return nak(address, FRAME_NAK_INVALID, "host name: up to 8 letters, digits or hyphens (zeros clear it)");
    }
    ack(address);
    if (strcmp(platformSettings.hostname, name) == 0)
        return;
    // Clearing the whole field first removes the tail of a longer earlier name, which copying a
    // shorter one would leave behind.
    memset(platformSettings.hostname, 0, sizeof platformSettings.hostname);
    memcpy(platformSettings.hostname, name, strlen(name));
    if (name[0] == '\0')
        envUnset("hostname");
    else
        envSet("hostname", name);
    notify(FRAME_PARAMETER_HOSTNAME);
}

// The two bytes are taken independently, and the ACK does not depend on them. A byte out of range
// or equal to the stored value is passed over while the other still applies: 5, 1 keeps the mode
// and can still set the second value to 1.
void setUpdate(uint8_t address, const uint8_t* p, uint16_t)
{
    ack(address);
    bool changed = false;
    char digit[2] = {0, 0};
    if (p[0] != platformSettings.updateMode && p[0] <= 2) {
        platformSettings.updateMode = p[0];
        digit[0] = static_cast<char>('0' + p[0]);
        envSet("updmode", digit);
        changed = true;
    }
    if (p[1] != platformSettings.updateNoReboot && p[1] <= 1) {
        platformSettings.updateNoReboot = p[1];
        digit[0] = static_cast<char>('0' + p[1]);
        envSet("updnoreboot", digit);
        changed = true;
    }
    if (changed)
        notify(FRAME_PARAMETER_UPDATE);
}

void setFlag(uint8_t address, const uint8_t* p, uint16_t)
{
    ack(address);
    // A value above 1 is acknowledged but ignored. A notification follows only when
    // frameParameterSetFlag reports a nonzero result.
    if (p[0] <= 1 && frameParameterSetFlag(p[0]))
        notify(FRAME_PARAMETER_FLAG);
}

void setTeletext(uint8_t address, const uint8_t* p, uint16_t)
{
    blockEdit edit;
    if (!editBegin(edit))
        return nak(address, FRAME_NAK_NOT_NOW);
    // Two pairs of a low nibble and a full byte. The high nibble of the first byte of each pair is
    // dropped, so 0xF1 is stored as 0x01.
    edit.after[100] = p[0] & 0x0F;
    edit.after[101] = p[1];
    edit.after[102] = p[2] & 0x0F;
    edit.after[103] = p[3];
    if (!editFinish(address, edit))
        return;
    fpgaApplyTeletextPages();
    notify(FRAME_PARAMETER_TELETEXT);
}

void setInputSelection(uint8_t address, const uint8_t* p, uint16_t)
{
    blockEdit edit;
    if (!editBegin(edit))
        return nak(address, FRAME_NAK_NOT_NOW);
    // Only bit 0 of byte 41 comes from the command; its other bits are carried over from the
    // block.
    edit.after[41] = static_cast<uint8_t>((edit.after[41] & ~1u) | (p[0] & 1u));
    if (!editFinish(address, edit))
        return;
    applyInputSelection();
    notify(FRAME_PARAMETER_INPUT_SELECTION);
    notify(FRAME_PARAMETER_INPUT_STATES);
}

void setInvertedFlag(uint8_t address, const uint8_t* p, uint16_t)
{
    if (p[1] & 0x02)
        return nak(address);
    blockEdit edit;
    if (!editBegin(edit))
        return nak(address, FRAME_NAK_NOT_NOW);
    // Bit 0 is stored inverted: with byte 43 at 0x06, a payload bit of 0 gives 0x07 and a payload
    // bit of 1 gives 0x06. Byte 0 of the payload is not read.
    edit.after[43] = static_cast<uint8_t>((edit.after[43] & ~1u) | (~p[1] & 1u));
    if (editFinish(address, edit))
        notify(FRAME_PARAMETER_INVERTED_FLAG);
}

void setBypass(uint8_t address, const uint8_t* p, uint16_t)
{
    blockEdit edit;
    if (!editBegin(edit))
        return nak(address, FRAME_NAK_NOT_NOW);
    // Only bit 0 of the first payload byte is used, although the table asks for two bytes. The
    // other bits of byte 39 are kept.
    edit.after[39] = static_cast<uint8_t>((edit.after[39] & ~1u) | (p[0] & 1u));
    if (!editFinish(address, edit))
        return;
    applyBypass();
    notify(FRAME_PARAMETER_BYPASS);
}

void setMetadata(uint8_t address, const uint8_t* p, uint16_t)
{
    blockEdit edit;
    if (!editBegin(edit))
        return nak(address, FRAME_NAK_NOT_NOW);
    // The payload order differs from the block order: its first byte goes to offset 65, the next
    // two to 63 and 64.
    edit.after[65] = p[0] & 1;
    edit.after[63] = p[1] & 0x1F;
    edit.after[64] = p[2] & 0x0F;
    if (!editFinish(address, edit))
        return;
    fpgaApplyMetadataSource();
    notify(FRAME_PARAMETER_METADATA);
}

// Stores the packed encoder settings, then compares the old and new bytes to queue only the codec
// jobs that the change calls for. Nothing is queued when the block did not change.
void setEncoder(uint8_t address, const uint8_t* p, uint16_t)
{
    blockEdit edit;
    if (!editBegin(edit))
        return nak(address, FRAME_NAK_NOT_NOW);
    uint8_t* b = edit.after;
    // Each payload byte carries two values: the low nibble goes to the main stream and the high
    // nibble to the proxy. For k = 1, p[1] = 0x52 gives b[68] = 2 and b[69] = 5. Bytes p[4] to
    // p[6] are split the same way from offset 73 on.
    for (unsigned k = 0; k < 3; ++k) {
        b[66 + 2 * k] = p[k] & 0x0F;
        b[67 + 2 * k] = p[k] >> 4;
        b[73 + 2 * k] = p[4 + k] & 0x0F;
        b[74 + 2 * k] = p[4 + k] >> 4;
    }
    uint8_t flags = p[3];
    // The upper two bits of byte 72 are not the command's to change, so they are kept from the
    // block.
    b[72] = static_cast<uint8_t>((b[72] & 0xC0) | (flags & 0x3F));
    b[79] = p[7] & 0x0F;
    b[80] = p[7] >> 4;
    b[81] = p[8] & 0x3F;
    if (!editFinish(address, edit))
        return;
    uint8_t oldFlags = edit.before[72];
    uint8_t newFlags = edit.after[72];
    bool mainProfile = editChanged(edit, 66) || editChanged(edit, 68) || editChanged(edit, 70);
    bool proxyProfile = editChanged(edit, 67) || editChanged(edit, 69) || editChanged(edit, 71);
    if (mainProfile || proxyProfile)
        codecQueueProfiles();
    // The main bitrate job is due when flag bit 0 toggles, or when the value in byte 79 changes
    // while that bit is set. A new value with the bit clear and unchanged is stored without a job.
    // Bit 1 and byte 80 work alike for the proxy below.
    if (((oldFlags ^ newFlags) & 0x01) || ((flags & 0x01) && editChanged(edit, 79)))
        codecQueueVideoBitrate(CODEC_RELAY_MAIN);
    if (((oldFlags ^ newFlags) & 0x02) || ((flags & 0x02) && editChanged(edit, 80)))
        codecQueueVideoBitrate(CODEC_RELAY_PROXY);
    if (editChanged(edit, 81))
        codecQueueFrameRate();
    if ((oldFlags ^ newFlags) & 0x20)
        codecQueueFrameStructure();
    // Bits 2 to 4 of the flags form one number from 0 to 7: flags of 0x14 give 5. Both relays get
    // the same mode before the stream changes are queued.
    if ((oldFlags ^ newFlags) & 0x1C) {
        uint8_t rateControl = (newFlags >> 2) & 7;
        codecQueueRateControl();
        codecSetRelayMuxMode(CODEC_RELAY_MAIN, rateControl);
        codecSetRelayMuxMode(CODEC_RELAY_PROXY, rateControl);
        codecQueueStreamChanges();
    }
    notify(FRAME_PARAMETER_ENCODER);
}

void setAudio(uint8_t address, const uint8_t* p, uint16_t)
{
    blockEdit edit;
    if (!editBegin(edit))
        return nak(address, FRAME_NAK_NOT_NOW);
    uint8_t* b = edit.after;
    b[83] = p[0] & 0x1F;
    b[84] = p[1] & 0x1F;
    // A value above 1 becomes 0. The mask alone would not do that: it would turn 3 into 1.
    b[85] = (p[2] > 1 ? 0 : p[2]) & 1;
    b[86] = static_cast<uint8_t>((b[86] & ~0x04u) | (p[3] & 0x04u));
    if (!editFinish(address, edit))
        return;
    bool selection = editChanged(edit, 83) || editChanged(edit, 84);
    if (selection) {
        fpgaApplyAudioSelect();
        codecQueueAudioFormat(0);
    }
    if (editChanged(edit, 85))
        codecQueueAudioConfig();
    // The bypass is applied again after a new selection too, even if its own bit in byte 86 stayed
    // the same.
    if (selection || editChanged(edit, 86)) {
        fpgaApplyNonPcmBypass();
        codecQueuePcmBypass();
    }
    notify(FRAME_PARAMETER_AUDIO);
}

void setStream(uint8_t address, const uint8_t* p, uint16_t length)
{
    blockEdit edit;
    if (!editBegin(edit))
        return nak(address, FRAME_NAK_NOT_NOW);
    // The flags byte is optional, since the table's minimum is 12. Without it byte 87 stays equal
    // in both copies, and only the destinations can change.
    if (length >= 13) {
        uint8_t wanted = p[12];
        uint8_t flags = edit.before[87];
        for (uint8_t bit : {0x01, 0x02, 0x04})
            if ((wanted ^ flags) & bit)
                flags = static_cast<uint8_t>((flags & ~bit) | (wanted & bit));
        // A new transport protocol comes from bits 3-4; bit 5 is cleared with it.
        if ((wanted ^ edit.before[87]) & 0x18)
            flags = static_cast<uint8_t>((flags & ~0x38u) | (wanted & 0x18u));
        // With 0x29 stored and 0x11 wanted, bits 3-4 differ, so bits 3 to 5 are cleared and 0x10
        // is set, giving 0x11. With 0x09 wanted they match, and 0x29 stays, bit 5 included.
        edit.after[87] = flags;
    }
    // Checked here instead of through editFinish, because the destinations must pass as well
    // before the single ACK is sent. The commit follows further down.
    if (!editValid(edit))
        return nak(address);
    // As for the network: a destination is checked when it changes.
    for (unsigned at : {0u, 6u}) {
        // Each destination is four address bytes and two port bytes: the main one starts at offset
        // 0, the proxy at 6. Address and port are judged together, so changing just the port
        // checks the pair again.
        const uint8_t* ip = at == 0 ? platformSettings.streamHqIp : platformSettings.streamLqIp;
        const uint8_t* port = at == 0 ? platformSettings.streamHqPort : platformSettings.streamLqPort;
        bool changes = memcmp(ip, p + at, 4) != 0 || memcmp(port, p + at + 4, 2) != 0;
        if (changes && !streamDestinationUsable(p + at, p + at + 4)) {
            char reason[96];
            snprintf(reason, sizeof reason, "%s stream destination %u.%u.%u.%u:%u unusable",
                     at == 0 ? "main" : "proxy", p[at], p[at + 1], p[at + 2], p[at + 3], getBe16(p + at + 4));
            return nak(address, FRAME_NAK_INVALID, reason);
        }
    }
    ack(address);

    bool mainChanged = false;
    bool proxyChanged = false;
    // Address and port are separate environment variables, and each is written only when it
    // differs. Either one marks its stream as changed, so the relay later gets the new pair in one
    // call.
    if (memcmp(platformSettings.streamHqIp, p, 4) != 0) {
        memcpy(platformSettings.streamHqIp, p, 4);
        envSetIpv4("streamhqip", platformSettings.streamHqIp);
        mainChanged = true;
    }
    if (memcmp(platformSettings.streamHqPort, p + 4, 2) != 0) {
        memcpy(platformSettings.streamHqPort, p + 4, 2);
        envSetPort("streamhqport", platformSettings.streamHqPort);
        mainChanged = true;
    }
    if (memcmp(platformSettings.streamLqIp, p + 6, 4) != 0) {
        memcpy(platformSettings.streamLqIp, p + 6, 4);
        envSetIpv4("streamlqip", platformSettings.streamLqIp);
        proxyChanged = true;
    }
    if (memcmp(platformSettings.streamLqPort, p + 10, 2) != 0) {
        memcpy(platformSettings.streamLqPort, p + 10, 2);
        envSetPort("streamlqport", platformSettings.streamLqPort);
        proxyChanged = true;
    }
    bool flagsChanged = editCommit(edit);
    // This compares the wanted bytes, not what was stored, so the follow-ups below also require
    // flagsChanged.
    uint8_t difference = static_cast<uint8_t>(edit.before[87] ^ edit.after[87]);
    bool transportChanged = flagsChanged && (difference & 0x38);
    if (mainChanged)
        codecSetRelayDestination(CODEC_RELAY_MAIN, CODEC_RELAY_NAMES[CODEC_RELAY_MAIN], platformSettings.streamHqIp,
                                 platformSettings.streamHqPort);
    if (proxyChanged)
        codecSetRelayDestination(CODEC_RELAY_PROXY, CODEC_RELAY_NAMES[CODEC_RELAY_PROXY],
                                 platformSettings.streamLqIp, platformSettings.streamLqPort);
    // Bits 3 to 5 form the transport number: a stored 0x11 gives 2. It is set before the stream
    // changes are queued.
    if (transportChanged)
        codecSetTransport((edit.after[87] >> 3) & 7);
    if (mainChanged || proxyChanged || transportChanged)
        codecQueueStreamChanges();
    // Bits 1 and 2 affect the profiles, so a change of bit 0 alone leads only to the notification.
    if (flagsChanged && (difference & 0x06))
        codecQueueProfiles();
    if (mainChanged || proxyChanged || flagsChanged)
        notify(FRAME_PARAMETER_STREAM);
}

void setFpgaControl(uint8_t address, const uint8_t* p, uint16_t)
{
    blockEdit edit;
    if (!editBegin(edit))
        return nak(address, FRAME_NAK_NOT_NOW);
    edit.after[3] = p[0];
    // Sending the value the block already holds ends here, so it does not write the register
    // again.
    if (!editFinish(address, edit))
        return;
    uint16_t word = p[0];
    // The ACK has already gone out, so a failed write is only logged; the block keeps the new
    // value and the notification is still sent.
    if (platformRegisterWrite(DEVICE_INDEX_FPGA, CARD_FPGA_CONTROL_REGISTER, 1, reinterpret_cast<uint8_t*>(&word)) != 1)
        printf("card: FPGA register 0x%04X not written\n", CARD_FPGA_CONTROL_REGISTER);
    frameLinkSend(FRAME_KIND_NOTIFICATION, CARD_NOTIFY, 65529, p, 1);
}

void presetLoadCommand(uint8_t address, const uint8_t* p, uint16_t)
{
    if (p[0] >= PRESETS_USER_COUNT)
        return nak(address);
    // Departs from the protocol's usual answer (ACK and a re-apply whatever
    // the load did) because presetLoad refuses a bad preset whole: nothing
    // changed, and the controller is told so.
    if (presetLoad(p[0]) != 0) {
        // Presets are numbered from 0 in the command but from 1 in the log, so payload 0 is
        // reported as user1.
        printf("card: preset user%u cannot be loaded\n", p[0] + 1u);
        return nak(address);
    }
    ack(address);
    platformApplyAll();
    publishAllParameters(CARD_NOTIFY);
}

void presetSaveCommand(uint8_t address, const uint8_t* p, uint16_t)
{
    if (p[0] >= PRESETS_USER_COUNT)
        return nak(address);
    // Departs from the protocol's usual answer (ACK all the same) because
    // the preset file was not written, which the controller should know.
    if (presetSave(p[0]) != 0) {
        printf("card: preset user%u cannot be saved\n", p[0] + 1u);
        return nak(address);
    }
    ack(address);
}

// byte 0: preset 0-4 or 255, then the whole block (the table's minimum). A
// part would land on the block's first bytes; so would the last fragment of
// a write sent again, taken for a message of its own.
void presetWriteCommand(uint8_t address, const uint8_t* p, uint16_t length)
{
    unsigned n = p[0];
    size_t size = length - 1u;
    // The table's minimum of 106 bytes makes size at least 105, so with this upper limit exactly
    // one whole block gets through, and it fits both local arrays.
    if ((n >= PRESETS_USER_COUNT && n != PRESETS_LIVE) || size > PARAMETER_BLOCK_SIZE)
        return nak(address);
    uint8_t block[PARAMETER_BLOCK_SIZE];
    memcpy(block, p + 1, size);
    // Bytes that break their rule are repaired with their factory values
    // (by presetWrite), as a restore does; only a failed write is refused.
    uint8_t checked[PARAMETER_BLOCK_SIZE];
    memcpy(checked, block, size);
    // This run on a second copy only counts the repairs for the log. The block handed to
    // presetWrite is still the one received.
    int repaired = parameterBlockValidate(checked, size);
    if (repaired > 0 && n == PRESETS_LIVE)
        printf("card: live block: %d byte(s) out of their rules, written with their factory values\n", repaired);
    else if (repaired > 0)
        printf("card: preset user%u: %d byte(s) out of their rules, written with their factory values\n", n + 1,
               repaired);
    if (presetWrite(n, block, size) < 0)
        return nak(address);
    // Answered before the re-apply, which may take longer than the controller waits. A write to a
    // stored preset ends here, because it does not alter the live settings.
    ack(address);
    if (n == PRESETS_LIVE) {
        platformApplyAll();
        publishAllParameters(CARD_NOTIFY);
    }
}

void setSerial(uint8_t address, const uint8_t* p, uint16_t)
{
    ack(address);
    // The serial number is two 32-bit values at offsets 4 and 8; the first four payload bytes are
    // not read. An unchanged number writes nothing and sends no notification.
    uint32_t first = getBe32(p + 4);
    uint32_t second = getBe32(p + 8);
    if (first == platformSettings.serialFirst && second == platformSettings.serialSecond)
        return;
    platformSettings.serialFirst = first;
    platformSettings.serialSecond = second;
    memcpy(platformSettings.serialBytes, p + 4, 8);
    char text[24];
    // Two numbers of up to ten digits, the underscore and the closing zero need at most 22 of the
    // 24 bytes.
    snprintf(text, sizeof text, "%u_%u", first, second);
    envSet("serial#", text);
    frameLinkSend(FRAME_KIND_NOTIFICATION, CARD_NOTIFY, 260, platformSettings.serialBytes, 8);
}

void setMac(uint8_t address, const uint8_t* p, uint16_t)
{
    ack(address);
    // The address sits in bytes 6 to 11; the six bytes before it are not read. It is stored
    // without a comparison, so sending the same address again also writes the environment and
    // notifies.
    memcpy(platformSettings.macAddress, p + 6, 6);
    envSetMac("ethaddr", platformSettings.macAddress);
    notify(FRAME_PARAMETER_NETWORK);
    // A nonzero last byte asks for a reboot. It comes after the environment write and the
    // notification, so both are issued first.
    if (p[12] != 0)
        rebootWithInit();
}

void setBootMode(uint8_t address, const uint8_t* p, uint16_t)
{
    ack(address);
    char text[4];
    // Always at least two upper-case hex digits: 10 is stored as "0A". The largest value, "FF",
    // leaves room for the zero.
    snprintf(text, sizeof text, "%.2X", p[0]);
    envSet("bootmode", text);
}

// On the card the system clock follows the frame's. A simulated card runs
// on someone else's machine: it keeps the time in a file instead.
void setClock(uint8_t address, const uint8_t* p, uint16_t)
{
    ack(address);
    uint32_t seconds = getBe32(p);
    const char* root = getenv("QRD_ROOT");
    if (root != nullptr && *root != '\0') {
        std::string path = qrdPath(CARD_SIMULATED_CLOCK_FILE);
        FILE* file = fopen(path.c_str(), "w");
        if (file != nullptr) {
            fprintf(file, "%u\n", seconds);
            fclose(file);
        }
        printf("card: clock set to %u (simulated card: kept in %s)\n", seconds, path.c_str());
        return;
    }
    // The payload counts whole seconds since 1970, as settimeofday expects, so the microseconds
    // are set to 0. A refusal can only be logged, as the ACK has been sent.
    struct timeval now = {static_cast<time_t>(seconds), 0};
    if (settimeofday(&now, nullptr) != 0)
        printf("card: cannot set the clock to %u: %s\n", seconds, strerror(errno));
}

void encoderControl(uint8_t address, const uint8_t* p, uint16_t)
{
    // Both values must be 0 to 15; if either is larger, no job is queued.
    if (p[0] > 15 || p[1] > 15)
        return nak(address);
    ack(address);
    codecQueueEncoderControl(p[0], p[1]);
}

void rearModule(uint8_t address, const uint8_t* p, uint16_t)
{
    if (p[0] >= CARD_REAR_IDS)
        return nak(address);
    ack(address);
    rearModuleChanged(p[0]);
}

// Command id, shortest payload, handler. Handlers index their payload without checking its length,
// so the minimum must cover the highest byte read unconditionally: setMac reads p[12] and needs
// 13. setStream needs only 12 because it tests the length before reading p[12]. The order of the
// entries does not matter while the ids are unique.
const cardSet_t cardSets[] = {
    {70, 12, setNetwork},         {4130, 4, setAlarmLevels},      {4133, 2, setAlarmReports},
    {4155, 1, setLedColour},      {4175, 1, setEthConfig},        {4231, 14, setDownmix},
    {4354, 1, setTestPattern},    {4418, 8, setHostname},         {4438, 2, setUpdate},
    {4443, 1, setFlag},           {4600, 4, setTeletext},         {4624, 1, setInputSelection},
    {4627, 2, setInvertedFlag},   {4630, 2, setBypass},           {4855, 3, setMetadata},
    {4898, 10, setEncoder},       {4903, 4, setAudio},            {4914, 12, setStream},
    {65530, 1, setFpgaControl},   {4403, 1, presetLoadCommand},   {4404, 1, presetSaveCommand},
    {4407, CARD_PRESET_WRITE_SIZE, presetWriteCommand}, {261, 12, setSerial},     {267, 13, setMac},
    {274, 1, setBootMode},        {302, 4, setClock},             {62242, 2, encoderControl},
    {65312, 1, rearModule},
};

} // namespace

// A linear search that returns the first match. The entry lives in a static table, so the pointer
// stays valid and the caller must not free it.
const cardSet_t* cardSetFind(uint16_t command)
{
    for (const cardSet_t& entry : cardSets)
        if (entry.command == command)
            return &entry;
    return nullptr;
}

int cardSetTestPattern(uint8_t mode)
{
    if (mode > CARD_TEST_PATTERN_MAX || fpgaTestPatternMode() == mode)
        return 0;
    // The mode is stored before the apply and queue calls because they take no mode argument. The
    // notification comes last, after the new state is in place.
    fpgaSetTestPatternMode(mode);
    fpgaApplyNonPcmBypass();
    fpgaApplyTestPattern();
    codecQueuePcmBypass();
    codecQueueInputMode();
    notify(FRAME_PARAMETER_TEST_PATTERN);
    return 1;
}
