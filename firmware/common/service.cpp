/*
 * Drives a table of services through init, staged start, enable, pause and stop, and gives each
 * service with a run hook a detached thread. That thread is created during the staged start but
 * blocks on the run semaphore; the state it finds on waking decides whether the run hook is
 * entered. Run hooks follow the atomic state through srvcKeepRunning and srvcSleepMs, while
 * enable, pause and stop also announce their changes through the condition variable and the
 * optional eventfd. A detached thread cannot be joined, so srvcStop polls the state to learn that
 * it has finished.
 */
#include "service.h"
#include "threadStart.h"

#include "configManager/configManager.h"
#include "qrdRealtime.h"
#include "qrdRoot.h"
#include "qrdTime.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#define SRVC_RUN_MARKER "/var/run/rynfirmware"
// Keys are formatted into a buffer of this size, so a service name may have
// up to 25 characters; a longer one gives a truncated key that reads as 0.
#define SRVC_KEY_SIZE 50

static int runMarkerFd = -1;

static int srvcConfigValue(const service_t* service, const char* item)
{
    char key[SRVC_KEY_SIZE];
    snprintf(key, sizeof key, "service.%s.%s", service->name, item);
    return configGetIntValue(key);
}

static void sleepUntilMs(uint64_t deadline)
{
    // The clock is read again on each pass, so a nanosleep cut short by a signal is resumed; a
    // deadline already past returns at once.
    for (uint64_t now = qrdMonotonicMs(); now < deadline; now = qrdMonotonicMs()) {
        uint64_t left = deadline - now;
        // For example, 1250 ms left becomes 1 s and 250000000 ns, keeping tv_nsec below one second
        // as nanosleep requires.
        struct timespec ts = {static_cast<time_t>(left / 1000), static_cast<long>((left % 1000) * 1000000)};
        nanosleep(&ts, nullptr);
    }
}

// A run hook waiting in poll() on the service's state eventfd wakes up.
static void srvcSignalState(service_t* service)
{
    int fd = service->stateEventFd.load();
    if (fd >= 0)
        (void)eventfd_write(fd, 1);
}

// The state's new value is seen by a srvcSleepMs under way or about to wait.
static void srvcSetState(service_t* service, int state)
{
    // The mutex is taken and released between the store and the notification. A sleeper that has
    // just tested the old state still holds it until it waits, so the notification cannot fall
    // between its test and its wait and be lost.
    service->state.store(state);
    { std::lock_guard<std::mutex> lock(service->stateMutex); }
    service->stateChanged.notify_all();
    srvcSignalState(service);
}

static void semaphoreWait(sem_t* semaphore)
{
    // A signal can end sem_wait with EINTR without a post having arrived, so only that error
    // repeats the wait.
    while (sem_wait(semaphore) != 0 && errno == EINTR) {
    }
}

static void* srvcThread(void* argument)
{
    service_t* service = static_cast<service_t*>(argument);

    if (qrdRealtimeAllowed()) {
        struct sched_param param;
        memset(&param, 0, sizeof param);
        param.sched_priority = service->priority;
        int rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
        if (rc != 0)
            printf("service %s: cannot run at SCHED_FIFO priority %d (%s), running at normal priority\n",
                   service->name, service->priority, strerror(rc));
    }

    semaphoreWait(&service->runSemaphore);
    // srvcStop also posts the semaphore, so a thread that was never enabled wakes here in
    // srvcStopping, skips the run hook and ends.
    if (service->state.load() == srvcRunning)
        service->run(service);
    // srvcStop polls for this value, so it is stored only after the run hook has returned.
    service->state.store(srvcStopped);
    return nullptr;
}

// Creates the run semaphore and the detached service thread. Returns false
// only when the semaphore cannot be created (which ends the staged start).
static bool srvcCreateThread(service_t* service)
{
    // Initialising a live semaphore again is undefined behaviour, so an existing one is kept.
    if (!service->semaphoreCreated.load()) {
        if (sem_init(&service->runSemaphore, 0, 0) != 0) {
            printf("service %s: cannot create its run semaphore (%s); staged start ends here\n", service->name,
                   strerror(errno));
            return false;
        }
        service->semaphoreCreated.store(true);
    }

    int rc = threadStart(&service->thread, SRVC_THREAD_STACK_SIZE, threadDetached, srvcThread, service,
                         service->name);
    // A missing thread affects this service alone: the function still returns true, the staged
    // start goes on and the start hook is still called.
    if (rc != 0) {
        printf("service %s: cannot create its thread (%s); the service will not run\n", service->name,
               strerror(rc));
        service->threadStarted.store(false);
        service->state.store(srvcStopped);
    } else {
        service->threadStarted.store(true);
    }
    return true;
}

void srvcInit(service_t* service)
{
    service->logger = "";
    if (service->init != nullptr)
        service->init(service);
    service->state.store(srvcStopped);
}

void srvcInitAll(service_t* table, int count)
{
    std::string marker = qrdPath(SRVC_RUN_MARKER);
    runMarkerFd = open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (runMarkerFd < 0)
        printf("service framework: cannot open the run marker %s (%s)\n", marker.c_str(), strerror(errno));
    for (int i = 0; i < count; i++)
        srvcInit(&table[i]);
}

void srvcStartAll(service_t* table, int count)
{
    int started = 0;
    // The loop ends early once the started count reaches the table size. If each key is 0, only
    // stage 0 runs; one negative key keeps it going through stage 99.
    for (int stage = 0; stage <= SRVC_LAST_STAGE && started < count; stage++) {
        uint64_t stageStart = qrdMonotonicMs();
        for (int i = 0; i < count; i++) {
            service_t* service = &table[i];
            int postpone = srvcConfigValue(service, "postponeStartup");
            // A key of 150 equals no stage and is picked up at stage 99 by the second test; -1
            // passes neither test.
            if (postpone != stage && !(stage == SRVC_LAST_STAGE && postpone > SRVC_LAST_STAGE))
                continue;
            started++;
            service->startStage = stage;
            printf("service %s: started at stage %d\n", service->name, stage);
            if (service->run != nullptr && !srvcCreateThread(service))
                return;
            if (service->start != nullptr)
                service->start(service);
        }
        // The deadline counts from the start of the stage, so time spent in start hooks is part of
        // it: unscaled, hooks taking 30 ms leave about 70 ms to sleep.
        sleepUntilMs(stageStart + qrdScaledMs(SRVC_STAGE_MS));
    }
    for (int i = 0; i < count; i++)
        if (table[i].startStage < 0)
            printf("service %s: not started (postponeStartup %d)\n", table[i].name,
                   srvcConfigValue(&table[i], "postponeStartup"));
}

void srvcEnable(service_t* service)
{
    if (service->run == nullptr || srvcConfigValue(service, "enable") != 1)
        return;
    // A service whose thread was never created stays stopped: there is no
    // thread to wake, and its run semaphore may not exist.
    if (!service->threadStarted.load()) {
        printf("service %s: enabled but has no thread; left stopped\n", service->name);
        return;
    }
    // The state must be srvcRunning before the post below, otherwise the woken thread could see
    // the old state and end without entering the run hook.
    srvcSetState(service, srvcRunning);
    printf("service %s: enabled\n", service->name);
    sem_post(&service->runSemaphore);
}

void srvcEnableAll(service_t* table, int count)
{
    for (int i = 0; i < count; i++)
        srvcEnable(&table[i]);
}

void srvcPause(service_t* service)
{
    srvcSetState(service, srvcPaused);
}

void srvcPauseAll(service_t* table, int count)
{
    for (int i = 0; i < count; i++)
        srvcPause(&table[i]);
}

void srvcStop(service_t* service)
{
    // The exchange keeps the previous state, which later tells whether there is a run hook to wait
    // for.
    int old = service->state.exchange(srvcStopping);
    { std::lock_guard<std::mutex> lock(service->stateMutex); }
    service->stateChanged.notify_all();
    srvcSignalState(service);
    if (service->stop == nullptr)
        return;
    // The state is already srvcStopping here, so a run hook woken by the stop hook sees that it
    // must return.
    service->stop(service);
    if (service->run == nullptr || !service->semaphoreCreated.load())
        return;
    sem_post(&service->runSemaphore);
    // A service that was already srvcStopped has no run hook under way, so there is nothing to
    // wait for; the post above still releases a thread that was never enabled.
    if (old == srvcStopped || !service->threadStarted.load())
        return;
    // 51 polls of 10 ms bound the wait to about 510 ms per service.
    for (int poll = 0; poll < SRVC_STOP_POLLS; poll++) {
        if (service->state.load() == srvcStopped)
            return;
        usleep(SRVC_STOP_POLL_MS * 1000);
    }
    printf("service %s: did not stop within %d ms; left behind\n", service->name,
           SRVC_STOP_POLLS * SRVC_STOP_POLL_MS);
}

void srvcStopAll(service_t* table, int count)
{
    for (int i = 0; i < count; i++)
        srvcStop(&table[i]);
    if (runMarkerFd >= 0) {
        close(runMarkerFd);
        runMarkerFd = -1;
    }
}

int srvcKeepRunning(service_t* service)
{
    for (;;) {
        int state = service->state.load();
        if (state == srvcRunning)
            return 1;
        if (state != srvcPaused)
            return 0;
        // A wake only leads to another look at the state, so a leftover post cannot end a pause by
        // itself.
        semaphoreWait(&service->runSemaphore);
    }
}

int srvcSleepMs(service_t* service, uint64_t ms)
{
    std::unique_lock<std::mutex> lock(service->stateMutex);
    // The predicate is tested before waiting and after each wake-up: a state that has already
    // changed returns at once, and a spurious wake-up continues the remaining time.
    service->stateChanged.wait_for(lock, std::chrono::milliseconds(ms),
                                   [service] { return service->state.load() != srvcRunning; });
    return service->state.load() == srvcRunning;
}

void srvcSetRunner(int runnerId)
{
    (void)runnerId;
}
