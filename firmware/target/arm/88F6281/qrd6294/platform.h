#pragma once
// The host board's platform layer: the one-time platform start-up, the
// board's identity (variant, rear module, build), the settings read from the
// boot loader's environment, the card's status bits and the reboots.
//
// Threads: platformInit, pollRearModule, platformReady and platformExit run
// on the main thread. rearId and boardVariant are written on the main thread
// and read by any thread. statusBits is guarded by its own mutex (watchdog
// threads write it, frame-parameter getters read it). platformSettings is
// filled at start-up and changed by the card command handler on the frame
// link thread. The reboot functions block the caller until the started
// program ends.

#include "platformGpio.h"

#include <cstddef>
#include <cstdint>
#include <semaphore.h>

#define PLATFORM_BUILD_NUMBER_FILE "/etc/buildnumber"
#define PLATFORM_BUILD_ID_FILE "/etc/buildid"
#define PLATFORM_SYSRESTART "/usr/sbin/sysrestart"
#define PLATFORM_INIT "/sbin/init"
#define PLATFORM_ETH_INTERFACE "wan"

// GPIO lines of the board identity.
#define PLATFORM_GPIO_VARIANT_LOW 16u
#define PLATFORM_GPIO_VARIANT_HIGH 17u
#define PLATFORM_GPIO_REAR_FIRST 24u // rear identity bits 0-4 on GPIO 24-28
#define PLATFORM_REAR_BITS 5u

#define PLATFORM_VARIANT_QRD6394 3u // both variant lines low
#define PLATFORM_REAR_NONE 31u      // no rear module fitted
#define PLATFORM_REAR_CLASS_UNSUPPORTED 3u

// Frame parameters published by the platform, and the notification address.
#define PLATFORM_PUBLISH_ADDRESS 24u
#define PLATFORM_PARAMETER_REAR 9u
#define PLATFORM_PARAMETER_STATUS_BITS 0x1127u
#define PLATFORM_PARAMETER_REBOOT_REQUESTED 0x1158u
#define PLATFORM_PARAMETER_REAR_CLASS 0x121Du
#define PLATFORM_PARAMETER_INPUT_SELECTION 0x120Fu

#define PLATFORM_STATUS_CODEC_SILENT 0u    // status bit: the codec does not answer its ping
#define PLATFORM_STATUS_STREAMING_BUSY 1u  // status bit: the streaming service is overloaded; bits 2-7 are 0

// The settings of the boot loader's environment. Addresses are in network
// order, ports big-endian.
struct platformSettings_t {
    uint8_t serialBytes[8];  // serialFirst, serialSecond, big-endian
    uint32_t serialFirst;    // "serial#" = "%u_%u"
    uint32_t serialSecond;
    uint8_t macAddress[6];   // "ethaddr"
    uint8_t ipAddress[4];    // "ipaddr"
    uint8_t netmask[4];      // "netmask"
    uint8_t gateway[4];      // "gatewayip"
    uint8_t dhcp;            // "dhcp" starts with 1
    uint8_t ethcfg;          // "ethcfg" 0-4, link mode
    char hostname[10];       // "hostname", first 9 characters
    uint8_t streamHqIp[4];   // "streamhqip", main stream destination
    uint8_t streamLqIp[4];   // "streamlqip", proxy stream destination
    uint8_t streamHqPort[2]; // "streamhqport"
    uint8_t streamLqPort[2]; // "streamlqport"
    uint8_t updateMode;      // "updmode" 0-2
    uint8_t updateNoReboot;  // "updnoreboot" starts with 1
};

extern platformSettings_t platformSettings;

// The platform start-up: board identity, build files, settings of the boot
// loader's environment, Ethernet link mode, presets, then the devices. 0; -1
// when it stopped early (no semaphore for register access, or presets that
// cannot be loaded); the program goes on to start its services either way.
int platformInit(const char* log, void* sharedMemory);

// Reads the rear-module identity; calls rearModuleChanged when it differs
// from the previous poll's (0 before the first). Once a second from main.
void pollRearModule();

// 1 on this card.
int platformReady();

// Shutdown: writes a pending parameter-block change at once. Main calls it
// after its loop ends (SIGINT or SIGTERM), before stopping the services.
void platformExit();

// Stores the rear identity, re-applies the input selection and the LED, and
// publishes frame parameters 9, 0x121D and 0x120F.
void rearModuleChanged(uint8_t rearId);

uint8_t getRearId();
uint8_t getBoardVariant();
uint8_t getRearClass();      // 0, 2, or 3 (not supported by this card)
int rearUnsupported();       // not "no rear" and class 3
int rearHasFiber();          // the rear carries the optical (SFP) input

// The build number text (leading digits of the first 4 characters of
// /etc/buildnumber) and its value; the build id (first 19 characters of
// /etc/buildid). Empty and 0 when missing.
const char* platformBuildNumberText();
unsigned platformBuildNumber();
const char* platformBuildId();

// The host frame shared memory handed in by main (register space 0), and
// the semaphore the asynchronous register access waits on.
void* platformSharedMemory();
sem_t* platformRegisterSemaphore();

// Steps of the start-up that the card command handler repeats after a
// network factory reset: the network settings (ipaddr, netmask, gatewayip,
// dhcp, ethcfg, hostname) and the stream settings (ports and addresses).
void platformReadNetworkSettings();
void platformReadStreamSettings();

// Re-applies every hardware setting of the parameter block: input selection,
// LED, FPGA settings, and the full codec configuration.
void platformApplyAll();

// Sets or clears status bit 0 or 1; publishes 0x1127 when it changed.
// 1 when the bit changed, else 0 (always 0 for bits 2 and above).
int setStatusBit(unsigned bit, int value);
void getStatusBits(uint8_t* out);
int getStatusBit(unsigned n); // 0 for n of 8 or more

// Reboots. Each first writes a pending parameter-block change, marks the
// reboot pending, then runs the program in a child and waits for it:
// "/usr/sbin/sysrestart" (as "sysrestart", no arguments), or "/sbin/init"
// (as "init", argument "6").
void rebootWithSysrestart();
void rebootWithInit();
// rebootWithInit, unless "updnoreboot" is 1: then the reboot is only marked
// requested and 0x1158 is published.
void rebootIfAllowed();
int platformRebootPending();
int platformRebootRequested();

// Publishes frame parameter `id` to every listener (address 24); nothing
// while the frame link is closed. Any thread.
void platformPublish(uint16_t id);

// Frame parameter 7, a probe's register id on the host, and the identity.
int platformZero();
uint32_t platformRegisterId(uint8_t device, uint32_t address);
uint32_t platformIdentity(uint32_t value);
