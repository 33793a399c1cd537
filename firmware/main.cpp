// qrd6294-firmware: the card-control daemon of the host processor. main()
// only sequences the services: init, platform start-up, staged start,
// enable, a one-second loop polling the rear module, then pause and stop.
#include "common/pvzInterface.h"
#include "common/serviceTable.h"
#include "common/startOptions.h"
#include "parameters/presets.h"
#include "pcodeProcessor/pcodeProcessor.h"
#include "qrdTime.h"
#include "target/arm/88F6281/qrd6294/platform.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/time.h>
#include <unistd.h>

#define FIRMWARE_USAGE "usage: cmd [-s][-c][-v level][-r filename][-d delay(ms)][-S][-K] [-e]"
#define FIRMWARE_LOOP_MS 1000
#define FIRMWARE_PAUSE_MS 1000

// Set by SIGINT or SIGTERM at any time after the handlers are installed;
// the main loop ends at its next turn (a stop asked for during start-up ends
// it at once). The signal may land on any service thread, so the flag is a
// lock-free atomic rather than a plain sig_atomic_t.
static std::atomic<int> stopRequested{0};
static_assert(std::atomic<int>::is_always_lock_free, "the stop flag is set from a signal handler");

static struct timeval startTime;
static const char* const logHandle = "";

static void onStopSignal(int signalNumber)
{
    (void)signalNumber;
    int savedErrno = errno;
    stopRequested.store(1);
    errno = savedErrno;
}

static void onSegv(int signalNumber)
{
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);
}

static void installHandler(int signalNumber, void (*handler)(int))
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signalNumber, &action, nullptr);
}

int main(int argc, char* argv[])
{
    gettimeofday(&startTime, nullptr);
    // No g_thread_init: GLib sets its threads up by itself since 2.32, where
    // the call became a deprecated no-op.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    // -v, -r, -S and -K are kept but change nothing; -r only decides the
    // (ignored) argument of setPvzInterface.
    int verboseLevel = 0;
    const char* pvzFile = nullptr;
    bool optionS = false;
    bool optionK = false;
    int option;
    while ((option = getopt(argc, argv, "v:r:d:l:SKhe")) != -1) {
        switch (option) {
        case 'v':
            verboseLevel = atoi(optarg);
            break;
        case 'r':
            pvzFile = optarg;
            break;
        case 'd':
            probingStartDelay = atoi(optarg);  // seconds, whatever the usage says
            break;
        case 'l':
            setenv("LOG4C_RCPATH", optarg, 1);
            break;
        case 'S':
            optionS = true;
            break;
        case 'K':
            optionK = true;
            break;
        case 'h':
            printf("%s\n", FIRMWARE_USAGE);
            return 0;
        default:
            break;
        }
    }
    (void)verboseLevel;
    (void)optionS;
    (void)optionK;

    setPvzInterface(pvzFile != nullptr ? 1 : 0);
    uint8_t* sharedMemory = initPvzInterface(0, pcodeProcessor);
    if (sharedMemory == nullptr) {
        printf("firmware: cannot allocate the frame shared memory\n");
        return 1;
    }

    installHandler(SIGINT, onStopSignal);
    installHandler(SIGTERM, onStopSignal);
    installHandler(SIGSEGV, onSegv);

    srvcInitAll(firmwareServices, FIRMWARE_SERVICE_COUNT);
    platformInit(logHandle, sharedMemory);
    srvcStartAll(firmwareServices, FIRMWARE_SERVICE_COUNT);

    if (platformReady() == 1) {
        srvcEnableAll(firmwareServices, FIRMWARE_SERVICE_COUNT);
        printf("firmware: running\n");
        while (!stopRequested) {
            pollRearModule();
            qrdSleepMs(FIRMWARE_LOOP_MS);
        }
        printf("firmware: stopping\n");
        platformExit();
        srvcPauseAll(firmwareServices, FIRMWARE_SERVICE_COUNT);
        qrdSleepMs(FIRMWARE_PAUSE_MS);
    } else {
        printf("firmware: platform not ready, stopping\n");
        platformExit();
    }
    srvcStopAll(firmwareServices, FIRMWARE_SERVICE_COUNT);
    presetsShutdown();
    printf("firmware: stopped\n");
    return 0;
}
