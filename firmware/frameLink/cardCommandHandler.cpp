/*
 * Answers the commands sent to the card by looking their id up in tables: GETs first, then the
 * sets found by cardSetFind, the actions, the register accesses and last the two upgrade ids. The
 * chosen handler sends the ack or nak itself, and arguments are checked before the ack because a
 * later failure can no longer be refused. Answers follow as replies or published parameters.
 * Reboots and the boot-loader upgrade are handed to a detached thread, so the caller is not held
 * up. cardCommandKnown searches the same four tables and has to be kept in step with them.
 */
#include "cardCommandHandler.h"

#include "bootEnv/bootEnv.h"
#include "cardCommandInternal.h"
#include "cardDescriptor.h"
#include "cardServices.h"
#include "cardSnapshot.h"
#include "codecControl/codecJobs.h"
#include "codecControl/platformCodec.h"
#include "deviceManager/deviceManager.h"
#include "frameLink.h"
#include "frameLinkInternal.h"
#include "frameParameters.h"
#include "parameters/presets.h"
#include "qrdBytes.h"
#include "qrdRoot.h"
#include "qrdTime.h"
#include "target/arm/88F6281/qrd6294/platform.h"
#include "target/arm/88F6281/qrd6294/platformEth.h"
#include "target/arm/88F6281/qrd6294/platformFpga.h"
#include "target/arm/88F6281/qrd6294/platformRegisterAccess.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace cardAnswers;

#define CARD_FPGA_REPEAT 0x40000000u // register id bit 30: keep the address

// ---- GET commands ----

enum { CARD_GET_PLAIN, CARD_GET_PRESET, CARD_GET_PROGRAM, CARD_GET_ACK_ONLY, CARD_GET_SERIAL };

// `parameter` is the id of the reply and `kind` selects the argument check in get(). An ack-only
// entry sends no reply, so its parameter is 0.
struct cardGet_t {
    uint16_t command;
    uint16_t parameter;
    uint8_t kind;
};

// Apart from the ack-only 4112, the reply id is the command plus one. The search takes the first
// match and this table comes first, so an id listed here hides the same id in the later tables.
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

// The preset and program kinds need one selector byte, checked before the ack and then passed on
// to replyParameter. The other kinds ignore the payload.
void get(uint8_t address, const cardGet_t& entry, const uint8_t* p, uint16_t length)
{
    switch (entry.kind) {
    case CARD_GET_PRESET:
        if (length < 1)
            return nakLength(address, length, 1);
        // Valid selectors are 0 to PRESETS_USER_COUNT - 1, and PRESETS_LIVE as the one value
        // outside that range.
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
    // The version is written from the second byte on, so the message is three bytes long with a
    // leading 0. The zeros also go out if getFpgaVersion stores nothing.
    uint8_t version[3] = {0, 0, 0};
    getFpgaVersion(0, version + 1);
    frameLinkSend(FRAME_KIND_MESSAGE, address, FRAME_CMD_FPGA_VERSION_REPLY, version, sizeof version);
    // The order of this list is the order in which the parameters are published.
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
    // The program parameter needs a selector, so it is published once for each program, with n as
    // the selector byte.
    for (uint8_t n = 0; n < FPGA_DOLBY_PROGRAMS; ++n)
        publishParameter(FRAME_PARAMETER_PROGRAM, address, &n);
    publishParameter(FRAME_PARAMETER_ZEROS, address, nullptr);
    publishParameter(FRAME_PARAMETER_REBOOT_REQUESTED, address, nullptr);
    publishParameter(FRAME_PARAMETER_STATUS_BITS, address, nullptr);
    // The empty echo goes out after all the publish calls, as it does at the end of settingsDump.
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
    // The link state is tested before the length, so even an empty request gets FRAME_NAK_NOT_NOW
    // while the state is not 0.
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
    // Order matters from here on: each read refreshes platformSettings, from which the calls after
    // it take their values. Setting the address before the read would apply the old one again.
    platformReadNetworkSettings();
    ethSetAddress(PLATFORM_ETH_INTERFACE, platformSettings.ipAddress, platformSettings.netmask,
                               platformSettings.gateway);
    platformReadStreamSettings();
    codecSetRelayDestination(CODEC_RELAY_MAIN, CODEC_RELAY_NAMES[CODEC_RELAY_MAIN], platformSettings.streamHqIp,
                             platformSettings.streamHqPort);
    codecSetRelayDestination(CODEC_RELAY_PROXY, CODEC_RELAY_NAMES[CODEC_RELAY_PROXY], platformSettings.streamLqIp,
                             platformSettings.streamLqPort);
    // Queued only after both relays have their new destinations.
    codecQueueStreamChanges();
    notify(FRAME_PARAMETER_NETWORK);
    notify(FRAME_PARAMETER_STREAM);
}

// The delayed actions run on a helper thread: the receive thread goes on
// answering while the card reboots or the boot loader is upgraded.
void later(void (*action)())
{
    // std::thread throws when no thread can be created; caught here, that costs the action but not
    // the receive thread. The function pointer is captured by value, so it stays valid after
    // later() returns.
    try {
        std::thread([action] {
            pthread_setname_np(pthread_self(), "cardAction");
            // The callers have already sent their ack; the pause leaves it time to go out before
            // the card restarts.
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
    // Only a payload of exactly one byte with the value 1 selects rebootWithSysrestart. An empty
    // payload, a longer one or another value falls back to rebootWithInit, and the length test
    // keeps p[0] from being read when there is none.
    later(length == 1 && p[0] == 1 ? rebootWithSysrestart : rebootWithInit);
}

void bootLoaderCommand(uint8_t address, const uint8_t*, uint16_t)
{
    ack(address);
    later(upgradeBootLoader);
}

// Sends no ack of its own. One function serves both upgrade ids and needs to know which one came,
// so it takes the command as well and does not fit the three-argument handlers of cardActions.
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

// A read answers with its command plus one, 65504 with 65505, so those ids must stay free. Writes
// send only the ack.
const cardRegister_t cardRegisters[] = {
    {65504, DEVICE_INDEX_GS2960, CARD_REG_READ, 1},   {65506, DEVICE_INDEX_GS2960, CARD_REG_WRITE, 1},
    {65512, DEVICE_INDEX_GS2986, CARD_REG_READ, 1},   {65514, DEVICE_INDEX_GS2986, CARD_REG_WRITE, 1},
    {65520, DEVICE_INDEX_FPGA, CARD_REG_READ, 2},     {65522, DEVICE_INDEX_FPGA, CARD_REG_WRITE, 2},
    {65523, DEVICE_INDEX_FPGA, CARD_REG_READ_BLOCK, 2}, {65525, DEVICE_INDEX_FPGA, CARD_REG_WRITE_BLOCK, 2},
};

// The GS2986 has registers 0-31 (5 bits of its command word).
#define CARD_GS2986_LAST_REGISTER 31u

// The payload is the register number in one or two bytes, then one 16-bit value for a write, a
// count byte for a block read, or a count byte and that many values for a block write. Numbers are
// big-endian. Once the ack is out, a failed transfer is only printed.
void registerAccess(uint8_t address, const cardRegister_t& entry, const uint8_t* p, uint16_t length)
{
    unsigned at = entry.addressBytes;
    if (length < at)
        return nakLength(address, length, at);
    uint32_t reg = at == 1 ? p[0] : getBe16(p);
    if (entry.device == DEVICE_INDEX_GS2986 && reg > CARD_GS2986_LAST_REGISTER)
        return nak(address);
    unsigned count = 1;
    // A block write of 3 words to the FPGA needs 2 + 1 + 2 * 3 = 9 bytes. The count byte is read
    // only if the payload reaches that far; otherwise the length up to the count is asked for, and
    // the check below refuses the request.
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
    // The count comes from one byte, so at most 255 words are used.
    uint16_t words[256];
    if (entry.operation == CARD_REG_WRITE || entry.operation == CARD_REG_WRITE_BLOCK) {
        // For the FPGA the values start at byte 2 in a single write and at byte 3, behind the
        // count, in a block write.
        const uint8_t* values = p + at + (entry.operation == CARD_REG_WRITE_BLOCK ? 1 : 0);
        for (unsigned i = 0; i < count; ++i)
            words[i] = getBe16(values + 2 * i);
        // A single FPGA access carries the repeat bit, so register 0x0120 becomes 0x40000120.
        // Block accesses leave it clear, because their words belong to successive addresses.
        uint32_t id = reg | (fpga && entry.operation == CARD_REG_WRITE ? CARD_FPGA_REPEAT : 0);
        if (count > 0 && platformRegisterWrite(entry.device, id, count, reinterpret_cast<uint8_t*>(words)) != 1)
            printf("card: register 0x%04X of device %u not written\n", reg, entry.device);
        return;
    }
    uint32_t id = reg | (fpga && entry.operation == CARD_REG_READ ? CARD_FPGA_REPEAT : 0);
    // A block read with count 0 skips the device and still gets its reply, holding the register
    // number and a zero count.
    if (count > 0 && platformRegisterRead(entry.device, id, count, reinterpret_cast<uint8_t*>(words)) != 1) {
        printf("card: register 0x%04X of device %u cannot be read; no reply\n", reg, entry.device);
        return;
    }
    // Sized for the largest block read: two register bytes, the count and 255 words, 513 bytes in
    // all.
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
    // Each word goes out high byte first, whatever the processor's byte order. A block read of
    // 0x1234 and 0xABCD at register 0x0120 answers 01 20 02 12 34 AB CD.
    for (unsigned i = 0; i < count; ++i) {
        answer[size++] = static_cast<uint8_t>(words[i] >> 8);
        answer[size++] = static_cast<uint8_t>(words[i]);
    }
    frameLinkSend(FRAME_KIND_REPLY, address, static_cast<uint16_t>(entry.command + 1), answer, size);
}

void parameterByte(uint8_t address, const uint8_t*, uint16_t)
{
    uint8_t value = 0;
    // Read before the ack, so a failure can still be answered with FRAME_NAK_BUSY.
    if (parameterBlockGetByte(3, &value) != 0)
        return nak(address, FRAME_NAK_BUSY);
    ack(address);
    frameLinkSend(FRAME_KIND_REPLY, address, 65529, &value, 1);
}

struct cardAction_t {
    uint16_t command;
    cardHandler_t handler;
};

// The dispatcher passes the length on unchecked, so a handler that reads its payload must test the
// length itself.
const cardAction_t cardActions[] = {
    {10, statusDump},          {30, settingsDump},        {292, baudRequest},
    {336, addressRequest},     {4105, networkFactoryReset}, {4904, rebootCommand},
    {65440, restartCommand},   {65456, bootLoaderCommand}, {57353, cardSnapshotStart},
    {65528, parameterByte},
};

} // namespace

// Runs a program and waits for it, so the calling thread is blocked until it ends. Returns its
// exit code, 127 if it could not be started, or -1 if a signal ended it or the wait failed. A
// program that itself exits with 127 looks the same as one not started.
int cardRunProgram(const char* path, const char* name, const char* argument)
{
    // Built before the fork: the process has several threads, and memory allocation in the child
    // could wait for a lock that another thread held at the fork.
    std::string program = qrdPath(path);
    pid_t child = fork();
    if (child < 0) {
        printf("card: cannot start %s: %s\n", program.c_str(), strerror(errno));
        return 127;
    }
    if (child == 0) {
        // execl stops at the first null pointer, so with a null argument the program gets only its
        // name.
        execl(program.c_str(), name, argument, static_cast<char*>(nullptr));
        // Reached only when execl fails. _exit skips the exit handlers and does not write out the
        // child's copy of the parent's buffered output.
        _exit(127);
    }
    int status = 0;
    // A signal can interrupt the wait while the child still runs, so EINTR means waiting again.
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Returns 1 on every path, also after a nak: the command has been answered, whether or not it
// succeeded.
int cardCommandHandler(uint8_t address, const uint8_t* payload, uint16_t length, uint16_t command)
{
    for (const cardGet_t& entry : cardGets)
        if (entry.command == command) {
            get(address, entry, payload, length);
            return 1;
        }
    // The minimum length of a set command is checked here for all of them, so their handlers can
    // count on that many bytes.
    if (const cardSet_t* entry = cardSetFind(command)) {
        if (length < entry->minimum)
            nakLength(address, length, entry->minimum);
        else
            entry->handler(address, payload, length);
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

// Returns 1 only for an id found in one of the four tables. A table added to cardCommandHandler
// has to be searched here too, or its commands stay unknown to callers of this function.
int cardCommandKnown(uint16_t command)
{
    // The system ids among them (10, 30, 259, 261, 292, 336) reach the
    // handler only through isCardOwnedCommand.
    if (isSystemCommand(command))
        return 0;
    for (const cardGet_t& entry : cardGets)
        if (entry.command == command)
            return 1;
    if (cardSetFind(command) != nullptr)
        return 1;
    for (const cardAction_t& entry : cardActions)
        if (entry.command == command)
            return 1;
    for (const cardRegister_t& entry : cardRegisters)
        if (entry.command == command)
            return 1;
    return 0;
}
