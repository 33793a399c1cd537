#pragma once
// The codec processor's platform as regprobe and the codec-side sources see
// it: the tool's device table, the thread priorities and the size of the
// status memory published to the host.
//
// The device table serves the tool's usage text; the device ids given with
// -i go to the register debug server unchanged. Only the FPGA entry
// (devFpga) carries a device node, a chip-select line and the FPGA handler's
// operations (spiFpga/fpgaHandler.h); no command of the tool opens it.
//
// Threads: the table is constant apart from the FPGA entry's state and
// private data, which belong to the FPGA handler.

#include "deviceManager/deviceManager.h"

#include <cstdint>

#define platform_DEVID_MEMORY 0
#define platform_DEVID_FPGA 1
#define platform_DEVID_VERSION 2
#define platform_DEVID_PCODE 3
#define platform_DEVID_GPIOs 4
#define platform_DEVID_MG3500_DIAGS 5
#define platform_DEVID_LIST_END 6

#define platform_PRIORITY_DEV_FPGA 83
#define platform_PRIORITY_PCODE_PROC 65

// The codec status memory published over the pcode link, in bytes.
#define platform_SHARED_MEM_SIZE 384

#define platform_SpiDevNode_FPGA "/dev/spidev0.1"
#define platform_GpioDevNode_FPGA_Spare3_FpgaChipSelect "/dev/gpio/native/gpio051"

extern device_t devFpga;

// The tool's devices in usage order: SPARTAN-FPGA, GPIOs, S06-Mem,
// MG-Diags, Version, Pcode.
extern device_t* const devices[];
extern const int deviceCount;

// Hooks the shared card-control sources call; on the codec processor they
// do nothing. Any thread.
void platformGpioSet(uint8_t pin);
void platformGpioClear(uint8_t pin);
