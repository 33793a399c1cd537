// The platform device list of the QRD-6294 host board, in list order. The
// device index of each entry is its assignedId. The two I2C devices share
// the bus file, each with its own handler, descriptor and worker.
#include "deviceManager.h"

#include "i2c/i2cHandler.h"
#include "sfp/sfpPoller.h"
#include "spiFpga/spiDeviceProtocols.h"
#include "spiFpga/spiHandler.h"

// Defines the static record of every device and the list that init and stop walk. DEVICE_RECORD
// fills struct device by position, so its values must stay in the order of the members. Each
// record starts closed, with no bypass line, properties, parent, handler or users; the entries
// differ in device file, operations and worker priority.
#define DEVICE_RECORD(id, name, resource, ioAsync, ioSync, openOp, closeOp, priority)                        \
    {static_cast<uint8_t>(id), name, resource, nullptr, ioAsync, ioSync, openOp, closeOp, BYPASS_ACTIVE_LOW, \
     nullptr, {deviceClosed}, nullptr, nullptr, 0, nullptr, priority, {0}}

// Without an open operation deviceOpen returns before touching the state, so this record stays
// deviceClosed, and its null I/O operations make requests to it return noEntity.
static device_t sharedMemoryDevice =
    DEVICE_RECORD(DEVICE_INDEX_SHARED_MEMORY, "SharedMemory", nullptr, nullptr, nullptr, nullptr, nullptr, 0);
static device_t fpgaDevice = DEVICE_RECORD(DEVICE_INDEX_FPGA, "FPGA_PRB_CH_1", "/dev/spidev0.0", fpgaPrbIOAsync,
                                           fpgaPrbIOSync, createSpiHandler, deleteSpiHandler, 98);
static device_t powseqDevice = DEVICE_RECORD(DEVICE_INDEX_POWSEQ, "I2C-POWSEQ", "/dev/i2c-0", i2cIOAsync,
                                             i2cIOSync, createI2cHandler, deleteI2cHandler, 5);
static device_t fwVersionDevice =
    DEVICE_RECORD(DEVICE_INDEX_FW_VERSION, "FwVersion", nullptr, nullptr, nullptr, nullptr, nullptr, 0);
static device_t pcodeDevice = DEVICE_RECORD(DEVICE_INDEX_PCODE, "Pcode", nullptr, nullptr, nullptr, nullptr, nullptr, 0);
static device_t pcodeServerDevice =
    DEVICE_RECORD(DEVICE_INDEX_PCODE_SERVER, "PcodeServer", nullptr, nullptr, nullptr, nullptr, nullptr, 0);
// Same bus file and open operation as I2C-POWSEQ but its own I/O operations; priority 10 against 5
// puts this worker ahead when both compete for a processor.
static device_t sfpDevice = DEVICE_RECORD(DEVICE_INDEX_SFP, "I2C-SFP", "/dev/i2c-0", sfpI2cIOAsync, sfpI2cIOSync,
                                          createI2cHandler, deleteI2cHandler, 10);
static device_t gs2960Device = DEVICE_RECORD(DEVICE_INDEX_GS2960, "GS2960", "/dev/spidev0.2", gs2960IOAsync,
                                             gs2960IOSync, gs2960Open, deleteSpiHandler, 90);
static device_t moduleDevice = DEVICE_RECORD(DEVICE_INDEX_MODULE, "MODULE-SIMM72", "/dev/spidev0.1", simm72IOAsync,
                                             simm72IOSync, simm72Open, deleteSpiHandler, 49);
static device_t parametersDevice =
    DEVICE_RECORD(DEVICE_INDEX_PARAMETERS, "Parameters", nullptr, nullptr, nullptr, nullptr, nullptr, 0);
static device_t gs2986Device = DEVICE_RECORD(DEVICE_INDEX_GS2986, "GS2986", "/dev/spidev0.3", gs2986IOAsync,
                                             gs2986IOSync, gs2986Open, deleteSpiHandler, 54);

// The position sets only the order of opening and closing; lookup goes by assignedId. If two
// entries had the same id, the later one would replace the earlier in the index table.
device_t* const devices[] = {
    &sharedMemoryDevice, &fpgaDevice,  &powseqDevice, &fwVersionDevice,  &pcodeDevice, &pcodeServerDevice,
    &sfpDevice,          &gs2960Device, &moduleDevice, &parametersDevice, &gs2986Device,
};
const int deviceCount = sizeof devices / sizeof devices[0];
