/*
 * Binds each service name to its hooks, thread priority and optional record in one constant-size
 * array that the service framework walks. The hooks come from the individual modules, and a null
 * pointer marks a phase the service does not take part in. A row without a run hook gets no
 * thread, so the framework never applies its priority, as with the 99 of halvex. The two watchdog
 * rows share their run and stop hooks and differ in the name and the record passed as user data.
 */
#include "serviceTable.h"

#include "codecControl/codecStatusForwarder.h"
#include "codecControl/codecWatchdogs.h"
#include "codecControl/platformCodec.h"
#include "configManager/configManager.h"
#include "debug/debuger.h"
#include "deviceManager/deviceManager.h"
#include "deviceManager/sfp/sfpPoller.h"
#include "frameLink/halvex.h"
#include "pcodeProcessor/pcodeProcessor.h"
#include "pcodeServer/pcodeServer.h"
#include "probing/probing.h"
#include "spiFpga/cat55xHandler.h"
#include "target/arm/88F6281/qrd6294/platformAlarms.h"
#include "target/arm/88F6281/qrd6294/platformEth.h"
#include "target/arm/88F6281/qrd6294/platformLed.h"

// Rows must keep the order of the enumerators in serviceTable.h, which index this array:
// pcodeServer is row 8 because SRVC_PCODE_SERVER is 8. Names also form the configuration keys, so
// renaming one changes which keys are read.
service_t firmwareServices[FIRMWARE_SERVICE_COUNT] = {
    {"deviceManager", "ryn.firmware.deviceManager", deviceManagerInit, nullptr, nullptr, deviceManagerStop, 0,
     nullptr},
    {"probing", "ryn.firmware.probingSrvc", probingInit, probingStart, probingRun, probingStop, 99, nullptr},
    {"pcodeProcessor", "ryn.firmware.pcodeProcSrvc", pcodeProcessorInit, nullptr, pcodeProcessorRun,
     pcodeProcessorStop, 60, nullptr},
    {"debuger", "ryn.firmware.debugerSrvc", debugerInit, nullptr, debugerRun, debugerStop, 1, nullptr},
    {"platformLed", "ryn.firmware.platformLedSrvc", ledInit, nullptr, ledRun, ledStop, 15, nullptr},
    {"configManager", "ryn.firmware.configManagerSrvc", configManagerInit, nullptr, nullptr, configManagerStop,
     20, nullptr},
    {"MonitoringWatchDogMG1", "ryn.firmware.watchDogMonitoring", nullptr, nullptr, watchDogMonitoringRun,
     watchDogMonitoringStop, 99, &codecPingWatchDog},
    {"MonitoringWatchDogSM", "ryn.firmware.watchDogMonitoring", nullptr, nullptr, watchDogMonitoringRun,
     watchDogMonitoringStop, 99, &streamingCpuWatchDog},
    {"pcodeServer", "ryn.firmware.pcodeServerSrvc", pcodeServerInit, pcodeServerStart, pcodeServerRun,
     pcodeServerStop, 61, nullptr},
    {"cat55xHandler", "ryn.firmware.cat55xSrvc", cat55xInit, nullptr, cat55xRun, cat55xStop, 49, nullptr},
    {"go29xxHandler", "ryn.firmware.sfpSrvc", sfpPollerInit, nullptr, sfpPollerRun, sfpPollerStop, 10, nullptr},
    {"platformEth", "ryn.firmware.platformEthSrvc", ethInit, nullptr, ethNetlinkRun, ethStop, 40, nullptr},
    {"halvex", "ryn.firmware.halvexSrvc", halvexInit, halvexStart, nullptr, halvexStop, 99, nullptr},
    {"platformAlarms", "ryn.firmware.platformAlarmsSrvc", alarmsInit, nullptr, alarmsRun, alarmsStop, 21,
     nullptr},
    {"platformCodec", "ryn.firmware.platformCodecSrvc", platformCodecInit, platformCodecStart, platformCodecRun,
     platformCodecStop, 59, nullptr},
    {"platformCodecMonitor", "ryn.firmware.platformCodecMonitorSrvc", platformCodecMonitorInit,
     platformCodecMonitorStart, platformCodecMonitorRun, platformCodecMonitorStop, 55, nullptr},
};
