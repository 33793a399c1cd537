#pragma once
// The worker thread of a device's request handler (I2C and SPI): joinable,
// 1 MB stack, SCHED_FIFO at the device's priority.
//
// Threads: deviceWorkerStart on the thread that opens the device;
// deviceWorkerPriority on the worker itself.

#include "deviceManager.h"

#include <pthread.h>

#define DEVICE_WORKER_STACK_SIZE 1048576

// Creates the worker with the device as its argument. False (nothing
// created) when the thread cannot be made.
bool deviceWorkerStart(pthread_t* thread, void* (*worker)(void*), device_t* device);

// Puts the calling worker at SCHED_FIFO at the device's priority. A worker
// that cannot have it (no privilege) runs at normal priority and says so:
// "<kind> <device>: cannot run at SCHED_FIFO priority <n> (<reason>), running
// at normal priority". With QRD_NO_SCHED_FIFO=1 it keeps the normal policy.
void deviceWorkerPriority(device_t* device, const char* kind);
