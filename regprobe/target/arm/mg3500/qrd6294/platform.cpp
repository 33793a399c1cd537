// The tool's device table: only the assigned ids and names are used (the
// usage text); the FPGA entry also binds the FPGA handler.
#include "platform.h"

#include "spiFpga/fpgaHandler.h"

// Values are positional and follow the member order of device_t, so a member added or moved there
// must be matched here and in devFpga. Entries made this way start in deviceClosed and carry no
// node names or operations.
#define TOOL_DEVICE(id, name)                                                                                    \
    {static_cast<uint8_t>(id), name, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, BYPASS_ACTIVE_LOW, \
     nullptr, {deviceClosed}, nullptr, nullptr, 0, nullptr, 0, {0}}

// Not static, unlike the entries below, because platform.h declares it for other sources.
device_t devFpga = {static_cast<uint8_t>(platform_DEVID_FPGA),
                    "SPARTAN-FPGA",
                    platform_SpiDevNode_FPGA,
                    platform_GpioDevNode_FPGA_Spare3_FpgaChipSelect,
                    fpgaIOAsync,
                    fpgaIOSync,
                    createFpgaHandler,
                    deleteFpgaHandler,
                    BYPASS_ACTIVE_LOW,
                    nullptr,
                    {deviceClosed},
                    nullptr,
                    nullptr,
                    0,
                    nullptr,
                    platform_PRIORITY_DEV_FPGA,
                    {0}};

static device_t devGpios = TOOL_DEVICE(platform_DEVID_GPIOs, "GPIOs");
static device_t devMemory = TOOL_DEVICE(platform_DEVID_MEMORY, "S06-Mem");
static device_t devDiags = TOOL_DEVICE(platform_DEVID_MG3500_DIAGS, "MG-Diags");
static device_t devVersion = TOOL_DEVICE(platform_DEVID_VERSION, "Version");
static device_t devPcode = TOOL_DEVICE(platform_DEVID_PCODE, "Pcode");

// Ordered for the usage text, not by id: devices[1] is GPIOs, whose id is 4. Look an entry up by
// its id field, never by using the id as index.
device_t* const devices[] = {&devFpga, &devGpios, &devMemory, &devDiags, &devVersion, &devPcode};
const int deviceCount = sizeof devices / sizeof devices[0];

// Raising platform_DEVID_LIST_END for a new id stops the build until the table gains an entry;
// only the count is compared, 6 with 6.
static_assert(sizeof devices / sizeof devices[0] == platform_DEVID_LIST_END, "one entry per device id");

void platformGpioSet(uint8_t pin)
{
    (void)pin;
}

void platformGpioClear(uint8_t pin)
{
    (void)pin;
}
