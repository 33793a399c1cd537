#pragma once
// The device manager: the card's table of devices, addressed by a small
// device index, and the two entry points through which all device I/O of
// the firmware goes. Each hardware device brings its own request handler
// (I2C: i2c/i2cHandler.h; SPI: spiFpga/spiHandler.h) with a worker thread
// and its own framing of a register access (spiFpga/spiDeviceProtocols.h).
//
// Device index (register access, probes, debug protocol):
//   0 SharedMemory  1 FPGA_PRB_CH_1  2 I2C-POWSEQ  3 FwVersion  4 Pcode
//   5 PcodeServer   6 I2C-SFP        7 GS2960      8 MODULE-SIMM72
//   9 Parameters   10 GS2986
// Host-data devices (0, 3, 4, 5, 9) have no operations: register access
// serves them itself.
//
// registerID is device-specific: I2C devices carry the 7-bit slave address
// in bits 8-15 and the register in bits 0-7; the FPGA channel the 24-bit
// register address with bit 30 as the repeat-access flag; the SDI chips the
// chip's register address. count counts 16-bit words on the FPGA channel and
// the GS2960, bytes on I2C devices and on MODULE-SIMM72; the GS2986 always
// moves one word. Words in callers' buffers are host-order 16-bit values.
//
// Threads: deviceManagerInit and deviceManagerStop run on the main thread
// (service init and stop). deviceIOAsync and deviceIOSync may be called from
// any thread once the devices are open; IOSync blocks the caller until its
// own request has completed (at most one bus transfer behind the requests
// queued before it). Listeners run on the device's worker thread and must
// not block.

#include "common/service.h"
#include "common/status.h"

#include <atomic>
#include <cstdint>

typedef enum deviceCommand : uint32_t {
    deviceRead = 0,
    deviceWrite = 1,
    deviceReadRepeat = 2,   // FPGA channel: repeat access is bit 30 of the registerID
    deviceWriteRepeat = 3,
    deviceReadShort = 4,    // FPGA channel: read without the register header
    deviceReadDirect = 5,   // no register first (I2C), no register header (FPGA channel)
    deviceWriteDirect = 6,  // no register byte (I2C), no register header (FPGA channel)
} deviceCommand;
#define DEVICE_COMMAND_COUNT 7

// Commands 1, 3 and 6 write; 0, 2, 4 and 5 read.
#define DEVICE_COMMAND_IS_WRITE(command) \
    ((command) == deviceWrite || (command) == deviceWriteRepeat || (command) == deviceWriteDirect)

typedef enum deviceState {
    deviceClosed = 0,
    deviceOpened = 1,
    deviceClosing = 2,
} deviceState;

typedef enum bypassPolarityEnum {
    BYPASS_ACTIVE_LOW = 0,
    BYPASS_ACTIVE_HIGH = 1,
} bypassPolarityEnum;

typedef enum endianessEnum {
    DEVICE_BIG_ENDIAN = 0,
    DEVICE_LITTLE_ENDIAN = 1,
} endianessEnum;

typedef struct deviceProperties {
    int deviceByteAligned;
    endianessEnum deviceEndianess;
} deviceProperties;

typedef struct device device_t;

// Completion of an asynchronous request: (device, the caller's context, the
// request's status). Runs once, on the device's worker (or at once on the
// caller's thread when the pool is exhausted).
typedef void (*deviceListener_t)(device_t* device, uintptr_t context, status result);

typedef status (*deviceIOAsync_t)(device_t* device, deviceCommand command, uint32_t registerID,
                                  uint32_t accessPriority, uint32_t count, void* data, uintptr_t context,
                                  deviceListener_t listener);
typedef status (*deviceIOSync_t)(device_t* device, deviceCommand command, uint32_t registerID,
                                 uint32_t accessPriority, uint32_t count, void* data);
typedef status (*deviceOpenClose_t)(device_t* device);

struct device {
    uint8_t assignedId;            // the device index
    const char* name;              // e.g. "FPGA_PRB_CH_1"
    const char* osResource;        // device file the handler opens, or null
    const char* bypassOsResource;  // file of a bypass (chip-select) line, or null
    deviceIOAsync_t IOAsync;
    deviceIOSync_t IOSync;
    deviceOpenClose_t open;        // creates the request handler
    deviceOpenClose_t close;       // tears it down
    bypassPolarityEnum bypassPolarity;
    deviceProperties* properties;  // byte alignment and endianness; none on this card
    std::atomic<int> state;        // deviceState
    void* privateData;             // the request handler's own state, made by open
    device_t* parent;              // a device whose handler this one shares; none on this card
    int handleBypass;              // descriptor of the opened bypass line, 0 when none
    const char* logger;            // set by open; log calls are compiled out
    int priority;                  // SCHED_FIFO priority of the device's worker
    // Callers inside the device's I/O operations; closing waits for none to
    // be left before the handler's memory is released.
    std::atomic<int> users;
};

#define DEVICE_INDEX_SHARED_MEMORY 0
#define DEVICE_INDEX_FPGA 1
#define DEVICE_INDEX_POWSEQ 2
#define DEVICE_INDEX_FW_VERSION 3
#define DEVICE_INDEX_PCODE 4
#define DEVICE_INDEX_PCODE_SERVER 5
#define DEVICE_INDEX_SFP 6
#define DEVICE_INDEX_GS2960 7
#define DEVICE_INDEX_MODULE 8
#define DEVICE_INDEX_PARAMETERS 9
#define DEVICE_INDEX_GS2986 10
#define DEVICE_MAX_COUNT 11

// The platform device list, walked in list order (deviceTable.cpp).
extern device_t* const devices[];
extern const int deviceCount;

// Opens one device: its open operation, then deviceOpened whatever it
// returned. A device whose open failed has no handler, so its requests fail
// at once. The status of open (OK for a device without one).
status deviceOpen(device_t* device);
// Closes one device (its close operation), leaving it deviceClosed.
void deviceClose(device_t* device);

// For the handlers' I/O operations: counts the caller in and answers whether
// the device takes requests (opened, with a handler). Every deviceEnter must
// be paired with deviceLeave.
bool deviceEnter(device_t* device);
void deviceLeave(device_t* device);
// For the handlers' close: waits until no caller is inside the device's I/O
// operations (after the state became deviceClosing and the queued requests
// were completed).
void deviceWaitUnused(device_t* device);

// The device with that index, or null for 11 or more.
device_t* getDevice(unsigned index);

// Picks the device by index (taken as a byte) and calls its IOAsync / IOSync
// with the other arguments unchanged. noEntity, and no listener call, for an
// index without a device or a device without the operation.
status deviceIOAsync(deviceCommand command, uint32_t deviceIndex, uint32_t registerID, uint32_t accessPriority,
                     uint32_t count, void* data, uintptr_t context, deviceListener_t listener);
status deviceIOSync(deviceCommand command, uint32_t deviceIndex, uint32_t registerID, uint32_t accessPriority,
                    uint32_t count, void* data);

// Service hooks of deviceManager: init opens every device of the list that
// has an open operation (filling the index table); stop closes them in list
// order.
status deviceManagerInit(service_t* service);
status deviceManagerStop(service_t* service);
