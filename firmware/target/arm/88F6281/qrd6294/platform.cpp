#include "platform.h"

#include "bootEnv/bootEnv.h"
#include "codecControl/codecJobs.h"
#include "frameLink/frameParameters.h"
#include "inputSelection.h"
#include "platformEth.h"
#include "platformFpga.h"
#include "platformGs2960.h"
#include "platformGs2986.h"
#include "platformLed.h"
#include "platformSfp.h"
#include "parameters/presets.h"
#include "qrdBytes.h"
#include "qrdRoot.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

platformSettings_t platformSettings;

namespace {

#define PLATFORM_BUILD_NUMBER_CHARS 4u
#define PLATFORM_BUILD_ID_CHARS 19u
#define PLATFORM_FIBER_REARS_6294 0x194692u // rears 1, 4, 7, 9, 10, 14, 16, 19, 20

const char* platformLog = "";
void* platformMemory = nullptr;
sem_t platformRegisterSem;
bool platformRegisterSemReady = false;

std::atomic<uint8_t> boardVariant{0};
std::atomic<uint8_t> rearId{0};
uint8_t rearLastPolled = 0;  // main thread only
bool rearUnreadable = false; // main thread only: the last poll could not read the rear lines

std::mutex statusMutex;
uint8_t statusBits = 0;

std::atomic<int> rebootPending{0};
std::atomic<int> rebootRequested{0};

char buildNumberText[PLATFORM_BUILD_NUMBER_CHARS + 1];
unsigned buildNumber = 0;
char buildId[PLATFORM_BUILD_ID_CHARS + 1];

uint8_t readLine(unsigned gpio)
{
    uint8_t value = 0;
    readGpioValue(gpioValuePath(gpio).c_str(), &value);
    return value;
}

// The rear identity from GPIO 24-28: 0, or -1 with the first line that is
// there but cannot be read (a read error, a stalled hardware model) in
// *unreadable. A missing line (its file cannot be opened) reads as 0, unsaid,
// as every missing GPIO file does. An unreadable line reads as 0 when `all`
// is set; otherwise the read stops there (a stalled line costs its time-out).
int readRearId(uint8_t* id, std::string* unreadable, bool all)
{
    *id = 0;
    int rc = 0;
    for (unsigned bit = 0; bit < PLATFORM_REAR_BITS; ++bit) {
        std::string path = gpioValuePath(PLATFORM_GPIO_REAR_FIRST + bit);
        uint8_t value = 0;
        if (readGpioLine(path.c_str(), &value) < 0 && rc == 0) {
            *unreadable = path;
            rc = -1;
            if (!all)
                break;
        }
        *id = static_cast<uint8_t>(*id | value << bit);
    }
    return rc;
}

// Up to `count` bytes of a file, terminated; empty when missing.
void readSmallFile(const char* path, char* out, size_t count)
{
    out[0] = '\0';
    int fd = open(qrdPath(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    ssize_t n = read(fd, out, count);
    close(fd);
    out[n > 0 ? n : 0] = '\0';
}

void readBuildIdentity()
{
    readSmallFile(PLATFORM_BUILD_NUMBER_FILE, buildNumberText, PLATFORM_BUILD_NUMBER_CHARS);
    size_t digits = 0;
    while (buildNumberText[digits] >= '0' && buildNumberText[digits] <= '9')
        ++digits;
    buildNumberText[digits] = '\0';
    buildNumber = static_cast<unsigned>(strtoul(buildNumberText, nullptr, 10));
    readSmallFile(PLATFORM_BUILD_ID_FILE, buildId, PLATFORM_BUILD_ID_CHARS);
}

// "%u_%u" with both numbers in 32 bits and nothing else, over the whole
// value: stricter than scanf, which takes "12" as a first half alone, stops
// at a stray character and misreads a number past 32 bits, so that a corrupt
// serial# would give the card a serial number no one set; it is left 0
// instead. Leading zeros are part of a number, as for "%u".
bool parseSerial(const char* text, uint32_t& first, uint32_t& second)
{
    uint32_t values[2];
    const char* p = text;
    for (int i = 0; i < 2; ++i) {
        if (*p < '0' || *p > '9')
            return false;
        unsigned long long value = 0;
        while (*p >= '0' && *p <= '9') {
            value = value * 10 + static_cast<unsigned>(*p - '0');
            if (value > 0xFFFFFFFFull)
                return false;
            ++p;
        }
        values[i] = static_cast<uint32_t>(value);
        if (i == 0 && *p++ != '_')
            return false;
    }
    if (*p != '\0')
        return false;
    first = values[0];
    second = values[1];
    return true;
}

void readSerial()
{
    std::string text;
    if (envGetString("serial#", text) != 0)
        return;
    uint32_t first, second;
    if (!parseSerial(text.c_str(), first, second)) {
        printf("platform: serial#=\"%s\" is not \"<number>_<number>\", serial number left 0\n",
               envPrintable(text).c_str());
        return;
    }
    platformSettings.serialFirst = first;
    platformSettings.serialSecond = second;
    putBe32(platformSettings.serialBytes, first);
    putBe32(platformSettings.serialBytes + 4, second);
}

// The first character of a variable, or 0 when absent or empty.
char firstCharacter(const char* name)
{
    char text[2];
    if (envGet(name, text, sizeof text) != 0)
        return '\0';
    return text[0];
}

void readUpdateSettings()
{
    char mode = firstCharacter("updmode");
    if (mode >= '0' && mode <= '2')
        platformSettings.updateMode = static_cast<uint8_t>(mode - '0');
    if (firstCharacter("updnoreboot") == '1')
        platformSettings.updateNoReboot = 1;
}

int runProgram(const char* path, const char* name, const char* argument)
{
    std::string program = qrdPath(path);
    pid_t child = fork();
    if (child < 0) {
        printf("platform: cannot start %s: %s\n", program.c_str(), strerror(errno));
        return -1;
    }
    if (child == 0) {
        execl(program.c_str(), name, argument, static_cast<char*>(nullptr));
        _exit(0);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return 0;
}

} // namespace

void platformPublish(uint16_t id)
{
    publishParameter(id, PLATFORM_PUBLISH_ADDRESS, nullptr);
}

int platformInit(const char* log, void* sharedMemory)
{
    // 1. Log handle, semaphore of the asynchronous register access.
    platformLog = log != nullptr ? log : "";
    if (!platformRegisterSemReady) {
        if (sem_init(&platformRegisterSem, 0, 0) != 0) {
            printf("platform: cannot create the register access semaphore: %s\n", strerror(errno));
            return -1;
        }
        platformRegisterSemReady = true;
    }
    // 2. Card state.
    rebootPending = 0;
    rebootRequested = 0;
    {
        std::lock_guard<std::mutex> lock(statusMutex);
        statusBits = 0;
    }
    platformMemory = sharedMemory;
    // 3-5. Board identity and build.
    uint8_t low = readLine(PLATFORM_GPIO_VARIANT_LOW);
    uint8_t high = readLine(PLATFORM_GPIO_VARIANT_HIGH);
    boardVariant = static_cast<uint8_t>(~((high << 1) | low) & 3u);
    readBuildIdentity();
    // A missing line reads as 0 and goes unsaid, as a missing build file or
    // environment variable does; so does one that cannot be read now, which
    // the one-second poll says.
    uint8_t rear = 0;
    std::string unreadable;
    readRearId(&rear, &unreadable, true);
    rearId = rear;
    // 6-10. Settings of the boot loader's environment.
    memset(&platformSettings, 0, sizeof platformSettings);
    readSerial();
    envGetMac("ethaddr", platformSettings.macAddress);
    readUpdateSettings();
    platformReadNetworkSettings();
    platformReadStreamSettings();
    // 11. Only the link mode is applied now; addresses take effect when changed.
    ethSetLinkMode(PLATFORM_ETH_INTERFACE, platformSettings.ethcfg);
    // 12. Presets.
    if (presetsInit() != 0) {
        printf("platform: the presets cannot be loaded, platform start-up stopped\n");
        return -1;
    }
    // 13-20. Devices.
    inputSelectionInit(sharedMemory, platformLog);
    platformGs2986Init(sharedMemory, platformLog);
    gs2986Startup();
    platformGs2960Init(sharedMemory, platformLog);
    gs2960Setup();
    platformSfpInit(sharedMemory, platformLog);
    platformFpgaInit(sharedMemory, platformLog);
    applyInputSelection();
    ledApply();
    fpgaReadVersion();
    fpgaApplyParameters();
    return 0;
}

void platformReadNetworkSettings()
{
    envGetIpv4("ipaddr", platformSettings.ipAddress);
    envGetIpv4("netmask", platformSettings.netmask);
    envGetIpv4("gatewayip", platformSettings.gateway);
    platformSettings.dhcp = firstCharacter("dhcp") == '1' ? 1 : 0;
    char ethcfg = firstCharacter("ethcfg");
    platformSettings.ethcfg = (ethcfg >= '0' && ethcfg <= '4') ? static_cast<uint8_t>(ethcfg - '0') : 0;
    envGet("hostname", platformSettings.hostname, sizeof platformSettings.hostname);
}

void platformReadStreamSettings()
{
    envGetPort("streamhqport", platformSettings.streamHqPort);
    envGetPort("streamlqport", platformSettings.streamLqPort);
    envGetIpv4("streamhqip", platformSettings.streamHqIp);
    envGetIpv4("streamlqip", platformSettings.streamLqIp);
}

void pollRearModule()
{
    uint8_t id = 0;
    std::string unreadable;
    if (readRearId(&id, &unreadable, false) != 0) {
        // A line that is there but stalls or fails is no new rear module:
        // keep the last one. (A missing line reads as 0, as at start.)
        if (!rearUnreadable)
            printf("platform: rear-module line %s unreadable; rear %u kept\n", unreadable.c_str(), rearId.load());
        rearUnreadable = true;
        return;
    }
    if (rearUnreadable)
        printf("platform: rear-module lines readable again (rear %u)\n", id);
    rearUnreadable = false;
    if (id != rearLastPolled) {
        rearLastPolled = id;
        rearModuleChanged(id);
    }
}

int platformReady()
{
    return 1;
}

void platformExit()
{
    presetsFlushNow();
}

void rearModuleChanged(uint8_t id)
{
    rearId = id;
    applyInputSelection();
    ledApply();
    platformPublish(PLATFORM_PARAMETER_REAR);
    platformPublish(PLATFORM_PARAMETER_REAR_CLASS);
    platformPublish(PLATFORM_PARAMETER_INPUT_SELECTION);
}

uint8_t getRearId()
{
    return rearId;
}

uint8_t getBoardVariant()
{
    return boardVariant;
}

uint8_t getRearClass()
{
    uint8_t id = rearId;
    if (boardVariant == PLATFORM_VARIANT_QRD6394) {
        if (id == 16 || id == 18)
            return 2;
        return id == 21 ? 0 : PLATFORM_REAR_CLASS_UNSUPPORTED;
    }
    if (id == 19 || id == 21)
        return 0;
    if (id == 16 || id == 17 || id == 18 || id == 20)
        return 2;
    return PLATFORM_REAR_CLASS_UNSUPPORTED;
}

int rearUnsupported()
{
    return rearId != PLATFORM_REAR_NONE && getRearClass() == PLATFORM_REAR_CLASS_UNSUPPORTED;
}

int rearHasFiber()
{
    uint8_t id = rearId;
    if (boardVariant == PLATFORM_VARIANT_QRD6394)
        return id == 16;
    return id <= 20 && ((PLATFORM_FIBER_REARS_6294 >> id) & 1u);
}

const char* platformBuildNumberText()
{
    return buildNumberText;
}

unsigned platformBuildNumber()
{
    return buildNumber;
}

const char* platformBuildId()
{
    return buildId;
}

void* platformSharedMemory()
{
    return platformMemory;
}

sem_t* platformRegisterSemaphore()
{
    return platformRegisterSemReady ? &platformRegisterSem : nullptr;
}

void platformApplyAll()
{
    applyInputSelection();
    ledApply();
    fpgaApplyParameters();
    codecRequestFullConfig(0);
}

int setStatusBit(unsigned bit, int value)
{
    if (bit > PLATFORM_STATUS_STREAMING_BUSY)
        return 0;
    {
        std::lock_guard<std::mutex> lock(statusMutex);
        uint8_t mask = static_cast<uint8_t>(1u << bit);
        bool set = (statusBits & mask) != 0;
        if (set == (value != 0))
            return 0;
        statusBits = static_cast<uint8_t>(value ? (statusBits | mask) : (statusBits & ~mask));
    }
    platformPublish(PLATFORM_PARAMETER_STATUS_BITS);
    return 1;
}

void getStatusBits(uint8_t* out)
{
    std::lock_guard<std::mutex> lock(statusMutex);
    *out = statusBits;
}

int getStatusBit(unsigned n)
{
    if (n >= 8)
        return 0;
    std::lock_guard<std::mutex> lock(statusMutex);
    return (statusBits >> n) & 1;
}

void rebootWithSysrestart()
{
    presetsFlushNow();
    rebootPending = 1;
    runProgram(PLATFORM_SYSRESTART, "sysrestart", nullptr);
}

void rebootWithInit()
{
    presetsFlushNow();
    rebootPending = 1;
    runProgram(PLATFORM_INIT, "init", "6");
}

void rebootIfAllowed()
{
    if (platformSettings.updateNoReboot == 0) {
        rebootWithInit();
        return;
    }
    rebootRequested = 1;
    platformPublish(PLATFORM_PARAMETER_REBOOT_REQUESTED);
}

int platformRebootPending()
{
    return rebootPending;
}

int platformRebootRequested()
{
    return rebootRequested;
}

int platformZero()
{
    return 0;
}

uint32_t platformRegisterId(uint8_t, uint32_t address)
{
    return address;
}

uint32_t platformIdentity(uint32_t value)
{
    return value;
}
