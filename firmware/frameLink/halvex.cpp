/*
 * Brings the card's frame link up and down through the service hooks and turns edges of one GPIO
 * line into menu requests. Init prepares the backup buffer and the link; start decides the time
 * updates, opens the link and then starts what feeds it; stop ends the attention thread and the
 * upgrades before it closes the link and frees the buffer. The attention thread shares only
 * atomics and a wake descriptor with the code that starts and stops it, while the backup buffer is
 * shared under cardBackupLock.
 */
#include "halvex.h"
#include "common/threadStart.h"

#include "bootEnv/bootEnv.h"
#include "bootEnv/timeRefresh.h"
#include "cardDescriptor.h"
#include "cardServices.h"
#include "frameLink.h"
#include "legacyUpgrade.h"
#include "qrdRoot.h"
#include "target/arm/88F6281/qrd6294/platformGpio.h"
#include "upgradeControl.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

#define HALVEX_ATTENTION_POLL_MS 500 // without a stop eventfd: how soon the thread sees a stop
#define HALVEX_ATTENTION_PAUSE_MS 1000

const char* halvexLogger = "";

std::mutex attentionLock; // guards the thread's start and stop
bool attentionStarted = false;
pthread_t attentionThread;
std::atomic<bool> attentionStopping{false};
int attentionWakeFd = -1; // an eventfd the stop writes: the thread sees it at once (-1: none, it polls)
// True while a menu request is being handled. A request that arrives meanwhile is dropped, not
// queued.
std::atomic<bool> attentionBusy{false};

pcodeHandlerInfo_t envBackupInfo = {envBackupPcodeHandler, HALVEX_ENV_BACKUP_CLASS, HALVEX_ENV_BACKUP_ID, nullptr};

void* attentionLoop(void*)
{
    std::string valuePath = gpioValuePath(HALVEX_ATTENTION_GPIO);
    uint8_t value = 0;
    gpioEvents_t* events = openGpioEvents(valuePath.c_str(), &value);
    if (events == nullptr) {
        printf("frame link: attention line %s cannot be opened\n", valuePath.c_str());
        return nullptr;
    }
    while (!attentionStopping.load()) {
        // With the eventfd the wait has no time limit, because the stop's write ends it. Without
        // it the wait is cut into 500 ms pieces so that the loop test reads the stop flag.
        int rc = attentionWakeFd >= 0 ? waitGpioEvent(events, &value, -1, attentionWakeFd)
                                       : waitGpioEvent(events, &value, HALVEX_ATTENTION_POLL_MS);
        // Only 1 counts as an edge. After a failed wait the thread pauses in 20 sleeps of 50 ms,
        // so a lasting error does not spin and a stop is still noticed within about one sleep.
        if (rc == 1)
            attentionLineHandler(1);
        else if (rc < 0)
            for (int waited = 0; waited < HALVEX_ATTENTION_PAUSE_MS && !attentionStopping.load(); waited += 50)
                usleep(50 * 1000);
    }
    closeGpioEvents(events);
    return nullptr;
}

} // namespace

void attentionLineHandler(int)
{
    // The state is tested first, so a call outside state 3 leaves the busy flag alone. The
    // exchange tests and sets in one step: of two simultaneous calls just one reads false and goes
    // on.
    if (frameLinkState() != 3 || attentionBusy.exchange(true))
        return;
    cardServices.menuCommand(FRAME_LINK_CONTROLLER_ADDRESS, FRAME_CMD_MENU_ATTENTION, nullptr, 0);
    attentionBusy = false;
}

void attentionLineStart(const char* logger)
{
    std::lock_guard<std::mutex> lock(attentionLock);
    halvexLogger = logger != nullptr ? logger : "";
    if (attentionStarted)
        return;
    if (setGpioEdge(gpioEdgePath(HALVEX_ATTENTION_GPIO).c_str(), HALVEX_ATTENTION_EDGE) != 0) {
        printf("frame link: no attention line (GPIO %u edge file missing)\n", HALVEX_ATTENTION_GPIO);
        return;
    }
    // Both are set before the thread exists, since it reads them without the lock. A failed
    // eventfd leaves -1, which selects polling.
    attentionStopping = false;
    attentionWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int rc = threadStart(&attentionThread, HALVEX_ATTENTION_STACK, threadJoinable, attentionLoop, nullptr,
                         "attentionLine");
    if (rc != 0) {
        // Closed here because attentionStarted stays false, so attentionLineStop would return
        // before reaching its own close.
        if (attentionWakeFd >= 0)
            close(attentionWakeFd);
        attentionWakeFd = -1;
        printf("frame link: cannot start the attention-line thread: %s; link closed\n", strerror(rc));
        frameLinkClose();
        return;
    }
    attentionStarted = true;
}

void attentionLineStop()
{
    std::lock_guard<std::mutex> lock(attentionLock);
    if (!attentionStarted)
        return;
    // The flag goes first: the thread woken by the write must find it set at its loop test.
    attentionStopping = true;
    if (attentionWakeFd >= 0)
        (void)eventfd_write(attentionWakeFd, 1);
    // The descriptor is closed only after the join, as the thread may be waiting on it until then.
    pthread_join(attentionThread, nullptr);
    if (attentionWakeFd >= 0)
        close(attentionWakeFd);
    attentionWakeFd = -1;
    attentionStarted = false;
}

status envBackupPcodeHandler(const uint8_t*, uint32_t)
{
    // Held until the send call returns, so halvexStop cannot free the buffer while it is filled or
    // handed over.
    std::lock_guard<std::mutex> lock(cardBackupLock);
    if (cardDescriptor.backupBuffer == nullptr)
        return OK;
    size_t size = envDump(reinterpret_cast<char*>(cardDescriptor.backupBuffer), cardDescriptor.backupSize);
    if (size > 0)
        frameLinkSend(FRAME_KIND_NOTIFICATION, FRAME_LINK_NOTIFY_ADDRESS, FRAME_CMD_BACKUP_DATA,
                      cardDescriptor.backupBuffer, size);
    return OK;
}

status halvexInit(service_t* service)
{
    halvexLogger = service != nullptr && service->logger != nullptr ? service->logger : "";
    {
        std::lock_guard<std::mutex> lock(cardBackupLock);
        // A repeated init keeps the buffer it has. A failed allocation does not fail the init: the
        // size stays 0 and the backup handler returns without sending.
        if (cardDescriptor.backupBuffer == nullptr) {
            cardDescriptor.backupBuffer = new (std::nothrow) uint8_t[CARD_BACKUP_BUFFER_SIZE];
            cardDescriptor.backupSize = cardDescriptor.backupBuffer != nullptr ? CARD_BACKUP_BUFFER_SIZE : 0;
        }
    }
    if (cardDescriptor.cardLinkInit != nullptr)
        cardDescriptor.cardLinkInit(halvexLogger);
    if (frameLinkInit() != 0)
        return noResources;
    return OK;
}

status halvexStart(service_t*)
{
    cardDescriptor_t* descriptor = &cardDescriptor;
    if (descriptor->cardInit != nullptr)
        descriptor->cardInit();
    if (descriptor->menuPresent && descriptor->menuInit != nullptr)
        descriptor->menuInit(halvexLogger, descriptor->menuRoot);
    // Decided before the link opens: a controller that reaches link state 3
    // at once must get its time request.
    const bool timeUpdatesOn = !timeUpdatesDisabled();
    frameLinkSetTimeUpdates(timeUpdatesOn ? 1 : 0);
    if (!timeUpdatesOn)
        printf("frame link: time updates off (DISABLE_TIME_UPDATE)\n");
    int rc = frameLinkOpen(descriptor, halvexLogger);
    // A link that does not open is only reported; the remaining steps still run and the hook
    // returns OK.
    if (rc != 0)
        printf("frame link: not opened (%d)\n", rc);
    attentionLineStart(halvexLogger);
    if (timeUpdatesOn && timeRefreshStart(frameLinkRequestTime, halvexLogger) != 0) {
        printf("frame link: no time refresh; link closed\n");
        frameLinkClose();
    }
    registerPcodeHandler(&envBackupInfo);
    if (access(qrdPath(HALVEX_UPGRADE_STATUS_FILE).c_str(), F_OK) == 0)
        cardServices.upgradeStatusWatcherStart();
    return OK;
}

status halvexStop(service_t*)
{
    // Nothing may use the link or the buffer once it is gone.
    attentionLineStop();
    upgradeControlShutdown();
    legacyUpgradeShutdown();
    frameLinkClose();
    frameLinkShutdown();
    // The null pointer left behind makes a later backup request return early, and lets a second
    // stop delete nothing.
    std::lock_guard<std::mutex> lock(cardBackupLock);
    delete[] cardDescriptor.backupBuffer;
    cardDescriptor.backupBuffer = nullptr;
    cardDescriptor.backupSize = 0;
    return OK;
}
