#include "codecWatchdogs.h"

#include "codecState.h"
#include "common/codecHost.h"
#include "qrdTime.h"
#include "target/arm/88F6281/qrd6294/platform.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

#define WATCHDOG_NULL_DEVICE "/dev/null"  // the kernel's, not a card file
#define WATCHDOG_PROC_STAT "/proc/stat"

codecPingState_t codecPingState = {1, 0};
streamingCpuWatch_t streamingCpuWatch = {};
watchDogRecord_t codecPingWatchDog = {{WATCHDOG_PING_PERIOD_US}, codecPingCheck, &codecPingState};
watchDogRecord_t streamingCpuWatchDog = {{WATCHDOG_CPU_PERIOD_US}, streamingManagerCpuCheck, &streamingCpuWatch};

namespace {

std::atomic<const char*> pingProgram{"ping"};

enum { PING_ANSWERED, PING_FAILED, PING_NO_RESULT };

// Runs ping without a shell, its output discarded and at normal scheduling
// (the watchdog thread runs SCHED_FIFO 99).
int pingCodec()
{
    const char* program = pingProgram.load();
    char* const argv[] = {const_cast<char*>("ping"), const_cast<char*>("-c"), const_cast<char*>("1"),
                          const_cast<char*>("-W"),   const_cast<char*>("1"),  const_cast<char*>("-w"),
                          const_cast<char*>("2"),    const_cast<char*>(CODEC_HOST_NAME), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, WATCHDOG_NULL_DEVICE, O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSCHEDULER | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    struct sched_param normal;
    memset(&normal, 0, sizeof normal);
    posix_spawnattr_setschedpolicy(&attributes, SCHED_OTHER);
    posix_spawnattr_setschedparam(&attributes, &normal);
    sigset_t none, pipe;
    sigemptyset(&none);
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &pipe);

    pid_t child = -1;
    int rc = posix_spawnp(&child, program, &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        printf("codec watchdog: cannot run %s (%s), no ping result\n", program, strerror(rc));
        return PING_NO_RESULT;
    }
    int result = 0;
    while (waitpid(child, &result, 0) < 0) {
        if (errno != EINTR) {
            printf("codec watchdog: lost the ping child (%s)\n", strerror(errno));
            return PING_NO_RESULT;
        }
    }
    if (WIFEXITED(result)) {
        int code = WEXITSTATUS(result);
        if (code == 0)
            return PING_ANSWERED;
        if (code == 126 || code == 127)
            return PING_NO_RESULT;
    }
    return PING_FAILED;
}

// The first line of a kernel file, at most 511 characters. The path is the
// kernel's own, never the card root's.
bool readKernelLine(const char* path, char* line)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t n = read(fd, line, WATCHDOG_PROC_LINE - 1);
    close(fd);
    if (n <= 0)
        return false;
    line[n] = '\0';
    char* end = strchr(line, '\n');
    if (end != nullptr)
        *end = '\0';
    return true;
}

std::atomic<streamingCpuReader_t> procReader{readKernelLine};

bool readFirstLine(const char* path, char* line)
{
    return procReader.load()(path, line);
}

// user + nice + system + idle of the first line of /proc/stat.
bool readSystemTotal(uint64_t* total)
{
    char line[WATCHDOG_PROC_LINE];
    unsigned long long user, nice, system, idle;
    if (!readFirstLine(WATCHDOG_PROC_STAT, line) ||
        sscanf(line, "%*s %llu %llu %llu %llu", &user, &nice, &system, &idle) != 4)
        return false;
    *total = user + nice + system + idle;
    return true;
}

// utime + stime (fields 14 and 15) of /proc/<pid>/stat. The fields are
// counted from the last ")", since the command name may hold spaces.
bool readProcessTotal(uint32_t pid, uint64_t* total)
{
    char path[64];
    char line[WATCHDOG_PROC_LINE];
    snprintf(path, sizeof path, "/proc/%" PRIu32 "/stat", pid);
    if (!readFirstLine(path, line))
        return false;
    const char* name = strrchr(line, ')');
    unsigned long user, system;
    if (name == nullptr ||
        sscanf(name + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user, &system) != 2)
        return false;
    *total = static_cast<uint64_t>(user) + system;
    return true;
}

} // namespace

void codecPingSetProgram(const char* program)
{
    pingProgram.store(program != nullptr ? program : "ping");
}

void streamingCpuSetReader(streamingCpuReader_t reader)
{
    procReader.store(reader != nullptr ? reader : readKernelLine);
}

status watchDogMonitoringRun(service_t* service)
{
    watchDogRecord_t* record = static_cast<watchDogRecord_t*>(service->userData);
    while (service->state.load() == srvcRunning && record != nullptr && record->check != nullptr) {
        record->check(service);
        srvcSleepMs(service, qrdScaledMs(record->period.load() / 1000));
    }
    return OK;
}

status watchDogMonitoringStop(service_t* service)
{
    (void)service;
    return OK;
}

int codecPingCheck(service_t* service)
{
    watchDogRecord_t* record = static_cast<watchDogRecord_t*>(service->userData);
    codecPingState_t* state = static_cast<codecPingState_t*>(record->checkState);
    if (state->first) {
        record->period.store(WATCHDOG_PING_FIRST_US);
        state->first = 0;
        return WATCHDOG_DONE;
    }
    // After the start delay, or 35 s after a failure, back to a ping every 3 s.
    state->failed = 0;
    record->period.store(WATCHDOG_PING_PERIOD_US);
    switch (pingCodec()) {
    case PING_ANSWERED:
        if (setStatusBit(PLATFORM_STATUS_CODEC_SILENT, 0) != 0) {
            printf("codec watchdog: the codec answers its ping again\n");
            codecPingAnswered(true);
        }
        return WATCHDOG_DONE;
    case PING_FAILED:
        // The status says it from the moment the log does.
        setStatusBit(PLATFORM_STATUS_CODEC_SILENT, 1);
        printf("codec watchdog: the codec does not answer its ping, resetting it\n");
        codecPingAnswered(false);
        record->period.store(WATCHDOG_PING_FAILED_US);
        state->failed = 1;
        codecQueueReset();
        return WATCHDOG_DONE;
    default:
        return WATCHDOG_NO_RESULT;
    }
}

void streamingCpuWatchReset()
{
    streamingCpuWatch = streamingCpuWatch_t{};
}

int streamingManagerCpuCheck(service_t* service)
{
    streamingCpuWatch_t* watch = static_cast<streamingCpuWatch_t*>(
        static_cast<watchDogRecord_t*>(service->userData)->checkState);
    if (!codecStreamingServiceUp())
        return WATCHDOG_NOT_NOW;
    int statusBit = -1;  // -1: unchanged
    uint32_t gone = 0;   // the service's process, found gone
    {
        std::lock_guard<std::mutex> lock(codecMutex);
        uint32_t pid = codecState.servicePid;
        if (pid == 0) {
            watch->valid = false;
            return WATCHDOG_NO_RESULT;
        }
        if (watch->valid) {
            watch->previousSystem = watch->system;
            watch->previousProcess = watch->process;
        } else {
            watch->previousSystem = watch->system = 0;
            watch->previousProcess = watch->process = 0;
        }
        if (!readSystemTotal(&watch->system)) {
            watch->valid = false;
            return WATCHDOG_NO_RESULT;
        }
        if (!readProcessTotal(pid, &watch->process)) {
            watch->valid = false;
            // The service's process is gone: the codec control checks the
            // service now rather than at its next idle check, so that a
            // service started again gets its server and relays at once.
            // Once per process id (one this card cannot see is asked about
            // once).
            if (watch->missingPid == pid)
                return WATCHDOG_NO_RESULT;
            watch->missingPid = pid;
            gone = pid;
        } else if (!watch->valid || watch->previousSystem > watch->system ||
                   watch->previousProcess > watch->process || watch->system == watch->previousSystem) {
            watch->valid = true;
            return WATCHDOG_DONE;
        } else {
            // Kept whole: cut to 8 bits, a share above 255 % (the two files
            // read a moment apart) would read as an idle service.
            uint64_t share =
                (watch->process - watch->previousProcess) * 100 / (watch->system - watch->previousSystem);
            if (share <= WATCHDOG_CPU_LIMIT) {
                watch->highCount = 0;
                statusBit = 0;
            } else {
                if (watch->highCount < UINT8_MAX)  // an 8-bit count must not wrap back below 10
                    watch->highCount++;
                if (watch->highCount >= WATCHDOG_CPU_HIGH_CHECKS) {
                    if (codecState.serviceUp)
                        printf("codec watchdog: streaming service (process %u) above %u %% CPU for %u checks, "
                               "it will be set up again\n",
                               pid, WATCHDOG_CPU_LIMIT, watch->highCount);
                    statusBit = 1;
                    codecState.serviceUp = false;
                }
            }
            watch->valid = true;
        }
    }
    if (gone != 0) {
        printf("codec watchdog: streaming service process %u gone, checking the service now\n", gone);
        codecRequestServiceCheck();
        return WATCHDOG_NO_RESULT;
    }
    if (statusBit >= 0)
        setStatusBit(PLATFORM_STATUS_STREAMING_BUSY, statusBit);
    return WATCHDOG_DONE;
}
