#pragma once
// The go29xxHandler service: watches the SFP module of the optical input on
// the I2C bus (device 6, "I2C-SFP"; page A0 at slave 0x50, page A2 at 0x51,
// SFF-8472 layout). It detects insertion and removal, identifies the module
// from its identifier byte (0x80-0x85 are supported), reads the
// identification page and the alarm thresholds once, then polls the
// digital diagnostics, and tells up to three listeners what changed through
// a bit mask:
//
//   0x001  a supported module identified, a new identifier, or the first absence
//   0x002  receiver side: power or receiver alarms (not while loss of signal)
//   0x004  transmitter side: bias, power or transmitter alarms (not while in fault)
//   0x008  temperature or supply voltage
//   0x1F0  identification page and thresholds read
//   0x200  identifier seen (with 0x001), or receiver loss of signal changed
//   0x400  transmitter fault changed
//   all    the poller reset its state (a failed read or a new identifier)
//
// Pauses (scaled by the card's time scale): 5 s while no module answers and
// after a reset, 3 s after identification, then 3 s between diagnostics
// while the receive or transmit state keeps changing, else 8 s.
//
// Threads: the run hook and the listeners run on the service thread
// (SCHED_FIFO 10); listeners must not block. sfpPollerSnapshot may be called
// from any thread. sfpRegisterChangeCallback during the platform start-up.

#include "common/service.h"
#include "deviceManager/deviceManager.h"

#include <cstdint>

#define SFP_SLAVE_A0 0x50
#define SFP_SLAVE_A2 0x51
#define SFP_REGISTER_A0 0x5000u   // slave address x 256 + offset
#define SFP_REGISTER_A2 0x5100u
#define SFP_DIAGNOSTICS_OFFSET 96
#define SFP_ACCESS_PRIORITY 2
#define SFP_MAX_LISTENERS 3

#define SFP_A0_SIZE 128
#define SFP_A0_READ 96
#define SFP_THRESHOLDS_SIZE 40
#define SFP_DIAGNOSTICS_SIZE 22   // A2 offsets 96-117
#define SFP_REPORTED_SIZE 32

#define SFP_CHANGE_MODULE 0x001u
#define SFP_CHANGE_RECEIVER 0x002u
#define SFP_CHANGE_TRANSMITTER 0x004u
#define SFP_CHANGE_ENVIRONMENT 0x008u
#define SFP_CHANGE_IDENTIFICATION 0x1F0u
#define SFP_CHANGE_LOSS_OF_SIGNAL 0x200u
#define SFP_CHANGE_TX_FAULT 0x400u
#define SFP_CHANGE_RESET 0xFFFFFFFFu

// Offsets inside sfpDiagnostics / sfpReported (A2 offset - 96).
#define SFP_DIAG_TEMPERATURE 0
#define SFP_DIAG_VCC 2
#define SFP_DIAG_TX_BIAS 4
#define SFP_DIAG_TX_POWER 6
#define SFP_DIAG_RX_POWER 8
#define SFP_DIAG_STATUS 14   // A2 110: bit 1 receiver loss of signal, bit 2 transmitter fault
#define SFP_DIAG_ALARMS 16   // A2 112-113
#define SFP_DIAG_WARNINGS 20 // A2 116-117
#define SFP_STATUS_LOS 0x02
#define SFP_STATUS_TX_FAULT 0x04

// A listener gets the change mask; the poller clears it after every listener ran.
typedef int (*sfpChangeCallback_t)(uint32_t* changes);

// What the poller knows, as last updated.
typedef struct sfpState_t {
    uint8_t sfpA0[SFP_A0_SIZE];               // bytes 0-95 filled
    uint8_t sfpThresholds[SFP_THRESHOLDS_SIZE];
    uint8_t sfpDiagnostics[SFP_DIAGNOSTICS_SIZE];
    uint8_t sfpReported[SFP_REPORTED_SIZE];   // the values last reported to listeners
    int sfpAnswering;                         // the module answers at 0x50
    int sfpSupported;                         // identifier 0x80-0x85
    int sfpHasReceiver;                       // 0x80, 0x82, 0x84, 0x85
    int sfpHasTransmitter;                    // 0x80, 0x81, 0x83, 0x85
    int sfpFirstReported;
} sfpState_t;

// noResources when three listeners are registered; a null callback is
// accepted and not registered.
status sfpRegisterChangeCallback(sfpChangeCallback_t callback);
// Calls every listener with the mask when it is not 0, then clears it.
void sfpNotify();
// A consistent copy of the poller's state.
void sfpPollerSnapshot(sfpState_t* out);

// Operations of the "I2C-SFP" device: the I2C handler's, except that the
// synchronous one reports the transfer's status. invalidParam without a device.
status sfpI2cIOAsync(device_t* device, deviceCommand command, uint32_t registerID, uint32_t accessPriority,
                     uint32_t count, void* data, uintptr_t context, deviceListener_t listener);
status sfpI2cIOSync(device_t* device, deviceCommand command, uint32_t registerID, uint32_t accessPriority,
                    uint32_t count, void* data);

status sfpPollerInit(service_t* service);
status sfpPollerRun(service_t* service);
// Cuts the poller's pauses short so that the run hook returns.
status sfpPollerStop(service_t* service);
