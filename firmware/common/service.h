#pragma once
// The service framework: every long-lived activity of the firmware is a
// service with up to four hooks (init, start, run, stop), a SCHED_FIFO
// priority and a state. main() drives the framework over one fixed table
// (serviceTable.h); the configuration keys "service.<name>.postponeStartup"
// and "service.<name>.enable" choose when each service starts and whether it
// runs. With QRD_NO_SCHED_FIFO=1 (tests, the simulated card) the service
// threads keep the normal policy.
//
// Threads: every srvc*All / srvcEnable / srvcPause / srvcStop operation is
// called by the main thread only. The state word is read by any thread.

#include "status.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <pthread.h>
#include <semaphore.h>

typedef enum srvcState {
    srvcStopped = 0,
    srvcRunning = 1,
    srvcPaused = 2,
    srvcStopping = 3,
} srvcState;

struct service_t;
typedef status (*srvcHook_t)(service_t* service);

// Stages of the staged start: 0 .. SRVC_LAST_STAGE, SRVC_STAGE_MS apart.
#define SRVC_LAST_STAGE 99
#define SRVC_STAGE_MS 100
#define SRVC_THREAD_STACK_SIZE 1048576
// srvcStop waits SRVC_STOP_POLLS x SRVC_STOP_POLL_MS for a run hook to return.
#define SRVC_STOP_POLLS 51
#define SRVC_STOP_POLL_MS 10

struct service_t {
    const char* name;         // forms the configuration keys (at most 25 characters)
    const char* logCategory;  // "ryn.firmware." + short name; carried as data
    srvcHook_t init;
    srvcHook_t start;
    srvcHook_t run;           // body of the service thread; none: no thread
    srvcHook_t stop;
    int priority;             // SCHED_FIFO priority of the service thread
    void* userData;           // service-specific record

    // Filled by the framework.
    const char* logger = nullptr;             // log handle, "" (log calls are compiled out)
    pthread_t thread{};
    std::atomic<int> state{srvcStopped};      // srvcState
    sem_t runSemaphore{};                     // wakes the service thread
    std::atomic<bool> semaphoreCreated{false};
    std::atomic<bool> threadStarted{false};   // the service thread was created
    int startStage = -1;                      // stage it started at, -1 never
    std::mutex stateMutex{};                  // with stateChanged: srvcSleepMs ends on a change of state
    std::condition_variable stateChanged{};
    // A run hook that waits in poll() rather than on stateChanged sets an
    // eventfd of its own here (open as long as the service record lives):
    // every change of state adds 1 to it.
    std::atomic<int> stateEventFd{-1};
};

// logger := "", init hook, state := srvcStopped.
void srvcInit(service_t* service);
// Opens the run marker /var/run/rynfirmware, then srvcInit in table order.
void srvcInitAll(service_t* table, int count);
// The staged start: stage s = 0..99 starts every service whose key
// "service.<name>.postponeStartup" equals s (values above 99 at stage 99,
// negative values never); a service with a run hook gets its thread (waiting
// to be enabled) before its start hook is called. Each stage lasts 100 ms
// (scaled by QRD_TIME_SCALE); returns once every service has started or after
// stage 99. Blocks the caller for the whole staged start.
void srvcStartAll(service_t* table, int count);
// Services with a started thread only: when "service.<name>.enable" is 1,
// state := srvcRunning and the thread is woken.
void srvcEnable(service_t* service);
void srvcEnableAll(service_t* table, int count);
// state := srvcPaused; run hooks that support pausing wait on the run semaphore.
void srvcPause(service_t* service);
void srvcPauseAll(service_t* table, int count);
// state := srvcStopping, stop hook, wake the thread and wait up to about
// half a second for the run hook to return. A run hook that does not return
// is left behind and shutdown goes on.
void srvcStop(service_t* service);
// srvcStop in table order, then closes the run marker.
void srvcStopAll(service_t* table, int count);

// For run hooks: returns 1 while the service is running; while it is paused
// blocks on the run semaphore; returns 0 once it is stopping or stopped.
int srvcKeepRunning(service_t* service);

// For run hooks: sleeps `ms` milliseconds (as given: scale it first) while
// the service is running, asleep all the while, and returns at once when it
// is paused or stopped. 1 when the service is still running.
int srvcSleepMs(service_t* service, uint64_t ms);

// Worker loops report their runner id once per cycle; nothing watches it.
void srvcSetRunner(int runnerId);
