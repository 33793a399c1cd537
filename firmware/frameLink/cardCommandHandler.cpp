#include "cardCommandHandler.h"

#include "bootEnv/bootEnv.h"
#include "cardDescriptor.h"
#include "cardServices.h"
#include "cardSnapshot.h"
#include "codecControl/codecJobs.h"
#include "codecControl/platformCodec.h"
#include "deviceManager/deviceManager.h"
#include "frameLink.h"
#include "frameLinkInternal.h"
#include "frameParameters.h"
#include "parameters/parameterValidation.h"
#include "parameters/presets.h"
#include "qrdBytes.h"
#include "qrdRoot.h"
#include "qrdTime.h"
#include "target/arm/88F6281/qrd6294/inputSelection.h"
#include "target/arm/88F6281/qrd6294/platform.h"
#include "target/arm/88F6281/qrd6294/platformEth.h"
#include "target/arm/88F6281/qrd6294/platformFpga.h"
#include "target/arm/88F6281/qrd6294/platformLed.h"
#include "target/arm/88F6281/qrd6294/platformRegisterAccess.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

#define CARD_NOTIFY FRAME_LINK_NOTIFY_ADDRESS
#define CARD_FPGA_CONTROL_REGISTER 0x3017u
#define CARD_FPGA_REPEAT 0x40000000u // register id bit 30: keep the address
#define CARD_HOSTNAME_MAX 8
#define CARD_LED_COLOURS 4
#define CARD_REAR_IDS 32

// ---- Answers ----

void ack(uint8_t address)
{
    frameLinkAck(address);
}

// A NAK 2 without a reason is a value out of range.
void nak(uint8_t address, uint8_t code = FRAME_NAK_INVALID, const char* reason = nullptr)
{
    frameLinkNakBecause(address, code, reason);
}

void nakLength(uint8_t address, uint16_t length, size_t needed)
{
    char reason[64];
    snprintf(reason, sizeof reason, "wrong length: %u payload bytes, %zu needed", length, needed);
    frameLinkNakBecause(address, FRAME_NAK_INVALID, reason);
}

void notify(uint16_t id)
{
    publishParameter(id, CARD_NOTIFY, nullptr);
}

void replyParameter(uint16_t id, uint8_t address, const void* argument)
{
    publishParameter(id, static_cast<uint16_t>(FRAME_LINK_REPLY_FLAG | address), argument);
}

// ---- Writes into the parameter block: the new bytes are built on a copy,
// checked against the block's rules, and only then answered and stored ----

struct blockEdit {
    uint8_t before[PARAMETER_BLOCK_SIZE];
    uint8_t after[PARAMETER_BLOCK_SIZE];
};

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
    for (unsigned offset = 0; offset < PARAMETER_BLOCK_SIZE; ++offset) {
        if (!editChanged(edit, offset))
            continue;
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
    ack(address);
    return editCommit(edit);
}

typedef void (*setHandler_t)(uint8_t address, const uint8_t* p, uint16_t length);

// ---- SET commands ----

void setNetwork(uint8_t address, const uint8_t* p, uint16_t)
{
    static const char* const names[3] = {"ipaddr", "netmask", "gatewayip"};
    uint8_t* fields[3] = {platformSettings.ipAddress, platformSettings.netmask, platformSettings.gateway};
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
    if (7u + length > PARAMETER_BLOCK_SIZE)
        return nak(address);
    memcpy(edit.after + 7, p, length);
    edit.after[7] |= 0x0F;
    if (editFinish(address, edit))
        notify(FRAME_PARAMETER_ALARM_LEVELS);
}

void setAlarmReports(uint8_t address, const uint8_t* p, uint16_t length)
{
    blockEdit edit;
    if (!editBegin(edit))
        return nak(address, FRAME_NAK_NOT_NOW);
    if (23u + length > PARAMETER_BLOCK_SIZE)
        return nak(address);
    memcpy(edit.after + 23, p, length);
    if (editFinish(address, edit))
        notify(FRAME_PARAMETER_ALARM_REPORTS);
}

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
    char digit[2] = {static_cast<char>('0' + p[0]), '\0'};
    envSet("ethcfg", digit);
    ethSetLinkMode(PLATFORM_ETH_INTERFACE, p[0]);
    notify(FRAME_PARAMETER_ETH_CONFIG);
}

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
    cardSetTestPattern(p[0]);
}

// A host name as the boot loader and the network scripts take it: up to 8
// letters, digits or hyphens; none at all (a leading zero byte) clears it.
// Bytes after the first zero are ignored.
bool hostnameFrom(const uint8_t* p, char out[CARD_HOSTNAME_MAX + 1])
{
    size_t length = 0;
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
    memset(platformSettings.hostname, 0, sizeof platformSettings.hostname);
    memcpy(platformSettings.hostname, name, strlen(name));
    if (name[0] == '\0')
        envUnset("hostname");
    else
        envSet("hostname", name);
    notify(FRAME_PARAMETER_HOSTNAME);
}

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
    if (p[0] <= 1 && frameParameterSetFlag(p[0]))
        notify(FRAME_PARAMETER_FLAG);
}

void setTeletext(uint8_t address, const uint8_t* p, uint16_t)
{
    blockEdit edit;
    if (!editBegin(edit))
        return nak(address, FRAME_NAK_NOT_NOW);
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
    edit.after[43] = static_cast<uint8_t>((edit.after[43] & ~1u) | (~p[1] & 1u));
    if (editFinish(address, edit))
        notify(FRAME_PARAMETER_INVERTED_FLAG);
}

void setBypass(uint8_t address, const uint8_t* p, uint16_t)
{
    blockEdit edit;
    if (!editBegin(edit))
        return nak(address, FRAME_NAK_NOT_NOW);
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
    edit.after[65] = p[0] & 1;
    edit.after[63] = p[1] & 0x1F;
    edit.after[64] = p[2] & 0x0F;
    if (!editFinish(address, edit))
        return;
    fpgaApplyMetadataSource();
    notify(FRAME_PARAMETER_METADATA);
}

void setEncoder(uint8_t address, const uint8_t* p, uint16_t)
{
    blockEdit edit;
    if (!editBegin(edit))
        return nak(address, FRAME_NAK_NOT_NOW);
    uint8_t* b = edit.after;
    for (unsigned k = 0; k < 3; ++k) {
        b[66 + 2 * k] = p[k] & 0x0F;
        b[67 + 2 * k] = p[k] >> 4;
        b[73 + 2 * k] = p[4 + k] & 0x0F;
        b[74 + 2 * k] = p[4 + k] >> 4;
    }
    uint8_t flags = p[3];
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
    if (((oldFlags ^ newFlags) & 0x01) || ((flags & 0x01) && editChanged(edit, 79)))
        codecQueueVideoBitrate(CODEC_RELAY_MAIN);
    if (((oldFlags ^ newFlags) & 0x02) || ((flags & 0x02) && editChanged(edit, 80)))
        codecQueueVideoBitrate(CODEC_RELAY_PROXY);
    if (editChanged(edit, 81))
        codecQueueFrameRate();
    if ((oldFlags ^ newFlags) & 0x20)
        codecQueueFrameStructure();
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
    if (length >= 13) {
        uint8_t wanted = p[12];
        uint8_t flags = edit.before[87];
        for (uint8_t bit : {0x01, 0x02, 0x04})
            if ((wanted ^ flags) & bit)
                flags = static_cast<uint8_t>((flags & ~bit) | (wanted & bit));
        // A new transport protocol comes from bits 3-4; bit 5 is cleared with it.
        if ((wanted ^ edit.before[87]) & 0x18)
            flags = static_cast<uint8_t>((flags & ~0x38u) | (wanted & 0x18u));
        edit.after[87] = flags;
    }
    if (!editValid(edit))
        return nak(address);
    ack(address);

    bool mainChanged = false;
    bool proxyChanged = false;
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
    uint8_t difference = static_cast<uint8_t>(edit.before[87] ^ edit.after[87]);
    bool transportChanged = flagsChanged && (difference & 0x38);
    if (mainChanged)
        codecSetRelayDestination(CODEC_RELAY_MAIN, CODEC_RELAY_NAMES[CODEC_RELAY_MAIN], platformSettings.streamHqIp,
                                 platformSettings.streamHqPort);
    if (proxyChanged)
        codecSetRelayDestination(CODEC_RELAY_PROXY, CODEC_RELAY_NAMES[CODEC_RELAY_PROXY],
                                 platformSettings.streamLqIp, platformSettings.streamLqPort);
    if (transportChanged)
        codecSetTransport((edit.after[87] >> 3) & 7);
    if (mainChanged || proxyChanged || transportChanged)
        codecQueueStreamChanges();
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
    if (!editFinish(address, edit))
        return;
    uint16_t word = p[0];
    if (platformRegisterWrite(DEVICE_INDEX_FPGA, CARD_FPGA_CONTROL_REGISTER, 1, reinterpret_cast<uint8_t*>(&word)) != 1)
        printf("card: FPGA register 0x%04X not written\n", CARD_FPGA_CONTROL_REGISTER);
    frameLinkSend(FRAME_KIND_NOTIFICATION, CARD_NOTIFY, 65529, p, 1);
}

void presetLoadCommand(uint8_t address, const uint8_t* p, uint16_t)
{
    if (p[0] >= PRESETS_USER_COUNT)
        return nak(address);
    if (presetLoad(p[0]) != 0) {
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
    if (presetSave(p[0]) != 0) {
        printf("card: preset user%u cannot be saved\n", p[0] + 1u);
        return nak(address);
    }
    ack(address);
}

// byte 0: preset 0-4 or 255, then at most one block.
void presetWriteCommand(uint8_t address, const uint8_t* p, uint16_t length)
{
    unsigned n = p[0];
    size_t size = length - 1u;
    if ((n >= PRESETS_USER_COUNT && n != PRESETS_LIVE) || size > PARAMETER_BLOCK_SIZE)
        return nak(address);
    uint8_t block[PARAMETER_BLOCK_SIZE];
    memcpy(block, p + 1, size);
    // Bytes that break their rule are repaired with their factory values
    // (by presetWrite), as a restore does; only a failed write is refused.
    uint8_t checked[PARAMETER_BLOCK_SIZE];
    memcpy(checked, block, size);
    int repaired = parameterBlockValidate(checked, size);
    if (repaired > 0 && n == PRESETS_LIVE)
        printf("card: live block: %d byte(s) out of their rules, written with their factory values\n", repaired);
    else if (repaired > 0)
        printf("card: preset user%u: %d byte(s) out of their rules, written with their factory values\n", n + 1,
               repaired);
    if (presetWrite(n, block, size) < 0)
        return nak(address);
    ack(address);
    if (n == PRESETS_LIVE) {
        platformApplyAll();
        publishAllParameters(CARD_NOTIFY);
    }
}

void setSerial(uint8_t address, const uint8_t* p, uint16_t)
{
    ack(address);
    uint32_t first = getBe32(p + 4);
    uint32_t second = getBe32(p + 8);
    if (first == platformSettings.serialFirst && second == platformSettings.serialSecond)
        return;
    platformSettings.serialFirst = first;
    platformSettings.serialSecond = second;
    memcpy(platformSettings.serialBytes, p + 4, 8);
    char text[24];
    snprintf(text, sizeof text, "%u_%u", first, second);
    envSet("serial#", text);
    frameLinkSend(FRAME_KIND_NOTIFICATION, CARD_NOTIFY, 260, platformSettings.serialBytes, 8);
}

void setMac(uint8_t address, const uint8_t* p, uint16_t)
{
    ack(address);
    memcpy(platformSettings.macAddress, p + 6, 6);
    envSetMac("ethaddr", platformSettings.macAddress);
    notify(FRAME_PARAMETER_NETWORK);
    if (p[12] != 0)
        rebootWithInit();
}

void setBootMode(uint8_t address, const uint8_t* p, uint16_t)
{
    ack(address);
    char text[4];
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
    struct timeval now = {static_cast<time_t>(seconds), 0};
    if (settimeofday(&now, nullptr) != 0)
        printf("card: cannot set the clock to %u: %s\n", seconds, strerror(errno));
}

void encoderControl(uint8_t address, const uint8_t* p, uint16_t)
{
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

struct cardSet_t {
    uint16_t command;
    uint16_t minimum; // shortest payload accepted
    setHandler_t handler;
};

const cardSet_t cardSets[] = {
    {70, 12, setNetwork},         {4130, 4, setAlarmLevels},      {4133, 2, setAlarmReports},
    {4155, 1, setLedColour},      {4175, 1, setEthConfig},        {4231, 14, setDownmix},
    {4354, 1, setTestPattern},    {4418, 8, setHostname},         {4438, 2, setUpdate},
    {4443, 1, setFlag},           {4600, 4, setTeletext},         {4624, 1, setInputSelection},
    {4627, 2, setInvertedFlag},   {4630, 2, setBypass},           {4855, 3, setMetadata},
    {4898, 10, setEncoder},       {4903, 4, setAudio},            {4914, 12, setStream},
    {65530, 1, setFpgaControl},   {4403, 1, presetLoadCommand},   {4404, 1, presetSaveCommand},
    {4407, 1, presetWriteCommand}, {261, 12, setSerial},          {267, 13, setMac},
    {274, 1, setBootMode},        {302, 4, setClock},             {62242, 2, encoderControl},
    {65312, 1, rearModule},
};

// ---- GET commands ----

enum { CARD_GET_PLAIN, CARD_GET_PRESET, CARD_GET_PROGRAM, CARD_GET_ACK_ONLY, CARD_GET_SERIAL };

struct cardGet_t {
    uint16_t command;
    uint16_t parameter;
    uint8_t kind;
};

const cardGet_t cardGets[] = {
    {68, 69, CARD_GET_PLAIN},         {4112, 0, CARD_GET_ACK_ONLY},      {4114, 4115, CARD_GET_PLAIN},
    {4128, 4129, CARD_GET_PLAIN},     {4131, 4132, CARD_GET_PLAIN},      {4134, 4135, CARD_GET_PLAIN},
    {4137, 4138, CARD_GET_PLAIN},     {4146, 4147, CARD_GET_PLAIN},      {4173, 4174, CARD_GET_PLAIN},
    {4227, 4228, CARD_GET_PLAIN},     {4229, 4230, CARD_GET_PLAIN},      {4352, 4353, CARD_GET_PLAIN},
    {4390, 4391, CARD_GET_PLAIN},     {4405, 4406, CARD_GET_PRESET},     {4416, 4417, CARD_GET_PLAIN},
    {4436, 4437, CARD_GET_PLAIN},     {4439, 4440, CARD_GET_PLAIN},      {4441, 4442, CARD_GET_PLAIN},
    {4594, 4595, CARD_GET_PLAIN},     {4596, 4597, CARD_GET_PLAIN},      {4598, 4599, CARD_GET_PLAIN},
    {4601, 4602, CARD_GET_PLAIN},     {4620, 4621, CARD_GET_PLAIN},      {4622, 4623, CARD_GET_PLAIN},
    {4625, 4626, CARD_GET_PLAIN},     {4628, 4629, CARD_GET_PLAIN},      {4631, 4632, CARD_GET_PLAIN},
    {4636, 4637, CARD_GET_PLAIN},     {4638, 4639, CARD_GET_PLAIN},      {4640, 4641, CARD_GET_PLAIN},
    {4643, 4644, CARD_GET_PLAIN},     {4646, 4647, CARD_GET_PLAIN},      {4652, 4653, CARD_GET_PLAIN},
    {4851, 4852, CARD_GET_PLAIN},     {4853, 4854, CARD_GET_PLAIN},      {4856, 4857, CARD_GET_PLAIN},
    {4859, 4860, CARD_GET_PROGRAM},   {4896, 4897, CARD_GET_PLAIN},      {4899, 4900, CARD_GET_PLAIN},
    {4901, 4902, CARD_GET_PLAIN},     {4912, 4913, CARD_GET_PLAIN},      {65408, 65409, CARD_GET_PLAIN},
    {65410, 65411, CARD_GET_PLAIN},   {65472, 65473, CARD_GET_PLAIN},    {259, 260, CARD_GET_SERIAL},
};

void get(uint8_t address, const cardGet_t& entry, const uint8_t* p, uint16_t length)
{
    switch (entry.kind) {
    case CARD_GET_PRESET:
        if (length < 1)
            return nakLength(address, length, 1);
        if (p[0] >= PRESETS_USER_COUNT && p[0] != PRESETS_LIVE)
            return nak(address);
        ack(address);
        return replyParameter(entry.parameter, address, p);
    case CARD_GET_PROGRAM:
        if (length < 1)
            return nakLength(address, length, 1);
        if (p[0] >= FPGA_DOLBY_PROGRAMS)
            return nak(address);
        ack(address);
        return replyParameter(entry.parameter, address, p);
    case CARD_GET_ACK_ONLY:
        return ack(address);
    case CARD_GET_SERIAL:
        ack(address);
        frameLinkSend(FRAME_KIND_REPLY, address, entry.parameter, platformSettings.serialBytes, 8);
        return;
    default:
        ack(address);
        return replyParameter(entry.parameter, address, nullptr);
    }
}

// ---- Actions ----

void statusDump(uint8_t address, const uint8_t*, uint16_t)
{
    ack(address);
    publishParameter(FRAME_PARAMETER_ALARM_STATE, address, nullptr);
    publishParameter(FRAME_PARAMETER_CARD_STATUS, address, nullptr);
    uint8_t version[3] = {0, 0, 0};
    getFpgaVersion(0, version + 1);
    frameLinkSend(FRAME_KIND_MESSAGE, address, FRAME_CMD_FPGA_VERSION_REPLY, version, sizeof version);
    static const uint16_t status[] = {
        FRAME_PARAMETER_BUILD_NUMBER, FRAME_PARAMETER_ALARM_STATES, FRAME_PARAMETER_ETH_LINK,
        FRAME_PARAMETER_VIDEO_STATUS, FRAME_PARAMETER_AUDIO_STATUS, FRAME_PARAMETER_INPUT_STATES,
        FRAME_PARAMETER_SFP_STATUS,   FRAME_PARAMETER_REAR,         FRAME_PARAMETER_SFP_IDENTITY,
        FRAME_PARAMETER_SFP_TEMPERATURE, FRAME_PARAMETER_SFP_VOLTAGE, FRAME_PARAMETER_SFP_POWER,
        FRAME_PARAMETER_SFP_BIAS,     FRAME_PARAMETER_ASPECT_RATIO, FRAME_PARAMETER_CAPTIONS,
        FRAME_PARAMETER_TIME_CODE,    FRAME_PARAMETER_METADATA_STATUS, FRAME_PARAMETER_PROGRAM_CONFIG,
    };
    for (uint16_t id : status)
        publishParameter(id, address, nullptr);
    for (uint8_t n = 0; n < FPGA_DOLBY_PROGRAMS; ++n)
        publishParameter(FRAME_PARAMETER_PROGRAM, address, &n);
    publishParameter(FRAME_PARAMETER_ZEROS, address, nullptr);
    publishParameter(FRAME_PARAMETER_REBOOT_REQUESTED, address, nullptr);
    publishParameter(FRAME_PARAMETER_STATUS_BITS, address, nullptr);
    frameLinkSend(FRAME_KIND_MESSAGE, address, FRAME_CMD_ECHO, nullptr, 0);
}

void settingsDump(uint8_t address, const uint8_t*, uint16_t)
{
    ack(address);
    publishAllParameters(address);
    frameLinkSend(FRAME_KIND_MESSAGE, address, FRAME_CMD_ECHO, nullptr, 0);
}

// byte 0: the wanted rate code; the reply goes to the sender, recorded as
// the requester of the switch.
void baudRequest(uint8_t address, const uint8_t* p, uint16_t length)
{
    if (frameLinkState() != 0)
        return nak(address, FRAME_NAK_NOT_NOW);
    if (length < 1)
        return nakLength(address, length, 1);
    ack(address);
    uint8_t request[2] = {p[0], address};
    replyParameter(FRAME_PARAMETER_BAUD_ANSWER, address, request);
}

void addressRequest(uint8_t address, const uint8_t*, uint16_t)
{
    nak(address, FRAME_NAK_INVALID, "address request refused in update mode 2");
}

void networkFactoryReset(uint8_t address, const uint8_t*, uint16_t)
{
    if (envSetFromScript(CARD_FACTORY_RESET_SCRIPT) != 0)
        printf("card: network factory reset through %s failed\n", CARD_FACTORY_RESET_SCRIPT);
    ack(address);
    platformReadNetworkSettings();
    ethSetAddress(PLATFORM_ETH_INTERFACE, platformSettings.ipAddress, platformSettings.netmask,
                               platformSettings.gateway);
    platformReadStreamSettings();
    codecSetRelayDestination(CODEC_RELAY_MAIN, CODEC_RELAY_NAMES[CODEC_RELAY_MAIN], platformSettings.streamHqIp,
                             platformSettings.streamHqPort);
    codecSetRelayDestination(CODEC_RELAY_PROXY, CODEC_RELAY_NAMES[CODEC_RELAY_PROXY], platformSettings.streamLqIp,
                             platformSettings.streamLqPort);
    codecQueueStreamChanges();
    notify(FRAME_PARAMETER_NETWORK);
    notify(FRAME_PARAMETER_STREAM);
}

// The delayed actions run on a helper thread: the receive thread goes on
// answering while the card reboots or the boot loader is upgraded.
void later(void (*action)())
{
    try {
        std::thread([action] {
            pthread_setname_np(pthread_self(), "cardAction");
            qrdSleepMs(CARD_ACTION_DELAY_MS);
            action();
        }).detach();
    } catch (const std::exception& error) {
        printf("card: cannot start the delayed action: %s\n", error.what());
    }
}

void upgradeBootLoader()
{
    int rc = cardRunProgram(CARD_UBOOT_UPGRADE_SCRIPT, "upgradeUBoot-standalone.sh", nullptr);
    printf("card: boot-loader upgrade ended with %d\n", rc);
}

void rebootCommand(uint8_t address, const uint8_t*, uint16_t)
{
    ack(address);
    later(rebootWithInit);
}

void restartCommand(uint8_t address, const uint8_t* p, uint16_t length)
{
    ack(address);
    later(length == 1 && p[0] == 1 ? rebootWithSysrestart : rebootWithInit);
}

void bootLoaderCommand(uint8_t address, const uint8_t*, uint16_t)
{
    ack(address);
    later(upgradeBootLoader);
}

void legacyUpgrade(uint8_t address, const uint8_t* p, uint16_t length, uint16_t command)
{
    cardServices.legacyUpgradeCommand(address, command, p, length);
}

// ---- Register access ----

enum { CARD_REG_READ, CARD_REG_WRITE, CARD_REG_READ_BLOCK, CARD_REG_WRITE_BLOCK };

struct cardRegister_t {
    uint16_t command;
    uint8_t device;
    uint8_t operation;
    uint8_t addressBytes; // 1 for the SDI chips, 2 for the FPGA
};

const cardRegister_t cardRegisters[] = {
    {65504, DEVICE_INDEX_GS2960, CARD_REG_READ, 1},   {65506, DEVICE_INDEX_GS2960, CARD_REG_WRITE, 1},
    {65512, DEVICE_INDEX_GS2986, CARD_REG_READ, 1},   {65514, DEVICE_INDEX_GS2986, CARD_REG_WRITE, 1},
    {65520, DEVICE_INDEX_FPGA, CARD_REG_READ, 2},     {65522, DEVICE_INDEX_FPGA, CARD_REG_WRITE, 2},
    {65523, DEVICE_INDEX_FPGA, CARD_REG_READ_BLOCK, 2}, {65525, DEVICE_INDEX_FPGA, CARD_REG_WRITE_BLOCK, 2},
};

// The GS2986 has registers 0-31 (5 bits of its command word).
#define CARD_GS2986_LAST_REGISTER 31u

void registerAccess(uint8_t address, const cardRegister_t& entry, const uint8_t* p, uint16_t length)
{
    unsigned at = entry.addressBytes;
    if (length < at)
        return nakLength(address, length, at);
    uint32_t reg = at == 1 ? p[0] : getBe16(p);
    if (entry.device == DEVICE_INDEX_GS2986 && reg > CARD_GS2986_LAST_REGISTER)
        return nak(address);
    unsigned count = 1;
    size_t needed = at;
    if (entry.operation == CARD_REG_WRITE)
        needed = at + 2;
    else if (entry.operation == CARD_REG_READ_BLOCK)
        needed = at + 1;
    else if (entry.operation == CARD_REG_WRITE_BLOCK)
        needed = length > at ? at + 1 + 2u * p[at] : at + 1;
    if (length < needed)
        return nakLength(address, length, needed);
    if (entry.operation == CARD_REG_READ_BLOCK || entry.operation == CARD_REG_WRITE_BLOCK)
        count = p[at];
    ack(address);
    bool fpga = entry.device == DEVICE_INDEX_FPGA;
    uint16_t words[256];
    if (entry.operation == CARD_REG_WRITE || entry.operation == CARD_REG_WRITE_BLOCK) {
        const uint8_t* values = p + at + (entry.operation == CARD_REG_WRITE_BLOCK ? 1 : 0);
        for (unsigned i = 0; i < count; ++i)
            words[i] = getBe16(values + 2 * i);
        uint32_t id = reg | (fpga && entry.operation == CARD_REG_WRITE ? CARD_FPGA_REPEAT : 0);
        if (count > 0 && platformRegisterWrite(entry.device, id, count, reinterpret_cast<uint8_t*>(words)) != 1)
            printf("card: register 0x%04X of device %u not written\n", reg, entry.device);
        return;
    }
    uint32_t id = reg | (fpga && entry.operation == CARD_REG_READ ? CARD_FPGA_REPEAT : 0);
    if (count > 0 && platformRegisterRead(entry.device, id, count, reinterpret_cast<uint8_t*>(words)) != 1) {
        printf("card: register 0x%04X of device %u cannot be read; no reply\n", reg, entry.device);
        return;
    }
    uint8_t answer[2 + 1 + 2 * 255];
    size_t size = 0;
    if (at == 1)
        answer[size++] = static_cast<uint8_t>(reg);
    else {
        answer[size++] = static_cast<uint8_t>(reg >> 8);
        answer[size++] = static_cast<uint8_t>(reg);
    }
    if (entry.operation == CARD_REG_READ_BLOCK)
        answer[size++] = static_cast<uint8_t>(count);
    for (unsigned i = 0; i < count; ++i) {
        answer[size++] = static_cast<uint8_t>(words[i] >> 8);
        answer[size++] = static_cast<uint8_t>(words[i]);
    }
    frameLinkSend(FRAME_KIND_REPLY, address, static_cast<uint16_t>(entry.command + 1), answer, size);
}

void parameterByte(uint8_t address, const uint8_t*, uint16_t)
{
    uint8_t value = 0;
    if (parameterBlockGetByte(3, &value) != 0)
        return nak(address, FRAME_NAK_BUSY);
    ack(address);
    frameLinkSend(FRAME_KIND_REPLY, address, 65529, &value, 1);
}

struct cardAction_t {
    uint16_t command;
    setHandler_t handler;
};

const cardAction_t cardActions[] = {
    {10, statusDump},          {30, settingsDump},        {292, baudRequest},
    {336, addressRequest},     {4105, networkFactoryReset}, {4904, rebootCommand},
    {65440, restartCommand},   {65456, bootLoaderCommand}, {57353, cardSnapshotStart},
    {65528, parameterByte},
};

} // namespace

int cardSetTestPattern(uint8_t mode)
{
    if (mode > CARD_TEST_PATTERN_MAX || fpgaTestPatternMode() == mode)
        return 0;
    fpgaSetTestPatternMode(mode);
    fpgaApplyNonPcmBypass();
    fpgaApplyTestPattern();
    codecQueuePcmBypass();
    codecQueueInputMode();
    notify(FRAME_PARAMETER_TEST_PATTERN);
    return 1;
}

int cardRunProgram(const char* path, const char* name, const char* argument)
{
    std::string program = qrdPath(path);
    pid_t child = fork();
    if (child < 0) {
        printf("card: cannot start %s: %s\n", program.c_str(), strerror(errno));
        return 127;
    }
    if (child == 0) {
        execl(program.c_str(), name, argument, static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int cardCommandHandler(uint8_t address, const uint8_t* payload, uint16_t length, uint16_t command)
{
    for (const cardGet_t& entry : cardGets)
        if (entry.command == command) {
            get(address, entry, payload, length);
            return 1;
        }
    for (const cardSet_t& entry : cardSets)
        if (entry.command == command) {
            if (length < entry.minimum)
                nakLength(address, length, entry.minimum);
            else
                entry.handler(address, payload, length);
            return 1;
        }
    for (const cardAction_t& entry : cardActions)
        if (entry.command == command) {
            entry.handler(address, payload, length);
            return 1;
        }
    for (const cardRegister_t& entry : cardRegisters)
        if (entry.command == command) {
            registerAccess(address, entry, payload, length);
            return 1;
        }
    if (command == FRAME_CMD_UPGRADE || command == FRAME_CMD_UPGRADE_DATA) {
        legacyUpgrade(address, payload, length, command);
        return 1;
    }
    nak(address, FRAME_NAK_INVALID, "unknown id");
    return 1;
}

int cardCommandKnown(uint16_t command)
{
    // The system ids among them (10, 30, 259, 261, 292, 336) reach the
    // handler only through isCardOwnedCommand.
    if (isSystemCommand(command))
        return 0;
    for (const cardGet_t& entry : cardGets)
        if (entry.command == command)
            return 1;
    for (const cardSet_t& entry : cardSets)
        if (entry.command == command)
            return 1;
    for (const cardAction_t& entry : cardActions)
        if (entry.command == command)
            return 1;
    for (const cardRegister_t& entry : cardRegisters)
        if (entry.command == command)
            return 1;
    return 0;
}
