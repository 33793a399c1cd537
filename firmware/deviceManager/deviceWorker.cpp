/*
 * Creates a device's worker thread and lets that worker raise its own scheduling:
 * deviceWorkerStart reduces the result of threadStart to a bool, and deviceWorkerPriority, run
 * later on the new thread, asks for real-time priority where that is allowed.
 */
#include "deviceWorker.h"
#include "common/threadStart.h"
#include "qrdRealtime.h"

#include <cstdio>
#include <cstring>
#include <sched.h>

bool deviceWorkerStart(pthread_t* thread, void* (*worker)(void*), device_t* device)
{
    int rc = threadStart(thread, DEVICE_WORKER_STACK_SIZE, threadJoinable, worker, device, device->name);
    if (rc != 0)
        printf("device %s: cannot create its worker (%s)\n", device->name, strerror(rc));
    return rc == 0;
}

void deviceWorkerPriority(device_t* device, const char* kind)
{
    if (!qrdRealtimeAllowed())
        return;
    sched_param parameters;
    memset(&parameters, 0, sizeof parameters);
    parameters.sched_priority = device->priority;
    // The pthread call returns its error code instead of setting errno, hence strerror(rc).
    int rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameters);
    if (rc != 0)
        printf("%s %s: cannot run at SCHED_FIFO priority %d (%s), running at normal priority\n", kind, device->name,
               device->priority, strerror(rc));
}
