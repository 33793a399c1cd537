/*
 * Answers the controller's upgrade sub-commands, moves the control state between idle, upgrade
 * mode, upload and running, and sends a status notification at each change. upgradeCommand reads
 * the state once and hands it to a handler, which sends ACK or NAK before any script runs.
 * Starting an upgrade launches the runner thread, which starts the script, reads its status file
 * once a step and finishes through endRun. The watcher thread follows the same file without
 * starting a script. Control state and status have a lock each; a third guards the single thread
 * slot, whose old thread is joined before a new one starts.
 */
#include "upgradeControl.h"

#include "common/threadStart.h"
#include "frameLink.h"
#include "qrdRoot.h"
#include "qrdTime.h"
#include "target/arm/88F6281/qrd6294/platform.h"
#include "upgradeScript.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <string>
#include <unistd.h>

namespace {

#define UPGRADE_THREAD_STACK (1024u * 1024u)
// The longest single sleep of the upgrade thread, and so roughly how long a join waits for a
// sleeping thread to notice the stop.
#define UPGRADE_STOP_POLL_MS 20
#define UPGRADE_FILE_MAX 512 // more than three lines of 54 characters
#define UPGRADE_TEXT_FTP_FAILED "Failed to start FTP server."
#define UPGRADE_TEXT_CANCELLED "Upgrade failed, cancelled."
#define UPGRADE_TEXT_NOT_STARTED "Upgrade failed, script did not start."
#define UPGRADE_TEXT_NO_PROGRESS "Upgrade failed, no progress."

std::mutex controlLock;
int controlState = UPGRADE_CONTROL_IDLE;
std::mutex statusLock;
int upgradeStatus = UPGRADE_STATUS_IDLE;
// Set by endRun on the runner thread and taken, with an exchange, by leaveUpgradeMode on the
// command side.
std::atomic<int> rebootPending{0};

// The one upgrade thread (runner or watcher), under threadLock.
std::mutex threadLock;
// Stays true after the thread body has returned, until the join: a finished joinable thread still
// has to be joined. upgradeThread holds a usable handle only while this is true.
bool threadStarted = false;
pthread_t upgradeThread;
// Atomic because the thread polls it without threadLock. The joiner holds that lock while it
// waits, so a thread body that took it would deadlock.
std::atomic<bool> threadStopping{false};

// What one read of the status file gave.
struct fileReading {
    int status;
    int progress;
    char text[UPGRADE_TEXT_MAX];
};

// The text counts as well, so a new message with the same progress number restarts the runner's
// no-progress count.
bool sameReading(const fileReading& a, const fileReading& b)
{
    return a.status == b.status && a.progress == b.progress && strcmp(a.text, b.text) == 0;
}

// The length sent includes the closing zero, "Done" being 5 bytes, but an empty text is sent as no
// bytes at all.
void report(uint8_t progress, const char* text)
{
    size_t length = text[0] != '\0' ? strlen(text) + 1 : 0;
    upgradeStatusReport(progress, text, length);
}

void setAndReport(int status, uint8_t progress, const char* text)
{
    // The status has to be stored first, since upgradeStatusReport takes its first byte from the
    // stored value.
    upgradeStatusSet(status);
    report(progress, text);
}

// One step of the runner or the watcher; false when the thread must end.
bool sleepStep()
{
    // Measured on the monotonic clock, so setting the system time neither shortens nor stretches a
    // step.
    uint64_t deadline = qrdMonotonicMs() + qrdScaledMs(upgradeTimings.stepMs);
    while (!threadStopping.load()) {
        uint64_t now = qrdMonotonicMs();
        if (now >= deadline)
            return true;
        uint64_t left = deadline - now;
        // Sleeps in slices of at most 20 ms, the last one cut to what is left: with 7 ms to go it
        // sleeps 7000 microseconds.
        usleep(static_cast<useconds_t>((left < UPGRADE_STOP_POLL_MS ? left : UPGRADE_STOP_POLL_MS) * 1000));
    }
    return false;
}

bool exists(const char* path)
{
    return access(qrdPath(path).c_str(), F_OK) == 0;
}

// A number 0-255 in C notation (decimal, 0x hexadecimal, 0 octal) filling
// the whole line.
bool parseByte(const char* line, int* out)
{
    if (line[0] == '\0')
        return false;
    char* end = nullptr;
    errno = 0;
    // Base 0 lets the prefix choose the notation: "0xF0" is 240, "017" is 15 and "40" is 40.
    long value = strtol(line, &end, 0);
    if (errno != 0 || end == line || value < 0 || value > 255)
        return false;
    // Blanks and a carriage return may follow the number, so "2 " is accepted, while "4 2" stops
    // at the second digit and is refused.
    while (*end == ' ' || *end == '\t' || *end == '\r')
        ++end;
    if (*end != '\0')
        return false;
    *out = static_cast<int>(value);
    return true;
}

// The end of a run is reported once upgrade mode is back and a reboot is
// noted, so that the controller's next sub-command is taken at once.
void endRun(int status, uint8_t progress, const char* text)
{
    if (status == UPGRADE_STATUS_REBOOT)
        rebootPending = 1;
    upgradeControlSet(UPGRADE_CONTROL_MODE);
    setAndReport(status, progress, text);
}

// The body of one upgrade run. It leaves its loop when the control state is no longer running,
// which endRun brings about at a normal end and stopUpgrade at a cancel, or when sleepStep reports
// a stop.
void* runnerBody(void*)
{
    upgradeStatusSet(UPGRADE_STATUS_IN_PROGRESS);
    upgradeStatusReport(0, nullptr, 0);
    // What an earlier run left must not end this one at once.
    unlink(qrdPath(UPGRADE_REBOOT_MARKER).c_str());
    unlink(qrdPath(UPGRADE_STATUS_FILE).c_str());
    pid_t child = 0;
    bool scriptRunning = false;
    int scriptResult = 0;
    // If the script does not start, endRun puts the state back to upgrade mode, so the loop below
    // is never entered and the status is no longer in progress for the cancel check after it.
    if (upgradeScriptStart(UPGRADE_SCRIPT, nullptr, UPGRADE_LOG, &child) == 0)
        scriptRunning = true;
    else
        endRun(UPGRADE_STATUS_FAILED, 0, UPGRADE_TEXT_NOT_STARTED);

    // Begins as in progress, so a status file that does not exist yet reads as a run without news.
    fileReading now = {UPGRADE_STATUS_IN_PROGRESS, 0, ""};
    fileReading before = now;
    unsigned unchanged = 0;
    while (upgradeControlGet() == UPGRADE_CONTROL_RUNNING) {
        if (!sleepStep())
            break;
        // The result is not needed: a missing file or a refused line leaves the fields of now as
        // they were, and that counts as unchanged.
        upgradeStatusFileRead(&now.status, &now.progress, now.text);
        // The marker overrides whatever status the file gives.
        if (exists(UPGRADE_REBOOT_MARKER))
            now.status = UPGRADE_STATUS_REBOOT;
        unchanged = sameReading(now, before) ? unchanged + 1 : 0;
        before = now;
        // A copy, so that a failure decided here does not alter the reading that the next step is
        // compared with.
        fileReading shown = now;
        if (scriptRunning && upgradeScriptPoll(child, &scriptResult) == 1)
            scriptRunning = false;
        // An exit code of 0 does not end the run by itself. The loop then goes on until the file
        // or the marker gives a final status, or the unchanged count reaches its limit.
        if (shown.status == UPGRADE_STATUS_IN_PROGRESS && !scriptRunning && scriptResult != 0) {
            // The script gave up without saying so in its status file.
            shown.status = UPGRADE_STATUS_FAILED;
            snprintf(shown.text, sizeof shown.text, "Upgrade failed, script ended with %d.", scriptResult);
        } else if (shown.status == UPGRADE_STATUS_IN_PROGRESS && unchanged >= upgradeTimings.runnerSteps) {
            shown.status = UPGRADE_STATUS_NO_PROGRESS;
            snprintf(shown.text, sizeof shown.text, "%s", UPGRADE_TEXT_NO_PROGRESS);
        }
        if (shown.status == UPGRADE_STATUS_IN_PROGRESS) {
            setAndReport(shown.status, static_cast<uint8_t>(shown.progress), shown.text);
            continue;
        }
        // Logged only when the verdict was reached here; a status taken from the file or the
        // marker is just reported.
        if (shown.status != now.status)
            printf("upgrade: %s (status %d)\n", shown.text, shown.status);
        endRun(shown.status, static_cast<uint8_t>(shown.progress), shown.text);
    }
    // Left upgrade mode by sub-command 0 (or stopped) while in progress.
    if (upgradeStatusGet() == UPGRADE_STATUS_IN_PROGRESS)
        endRun(UPGRADE_STATUS_CANCELLED, 100, UPGRADE_TEXT_CANCELLED);
    // Still true after a cancel, a stop or no progress, or when the file gave a final status
    // before the script ended. The child is handed over here instead of being waited for.
    if (scriptRunning)
        upgradeScriptRelease(child);
    return nullptr;
}

// Follows the status file without touching the control state. Any status other than in progress
// ends the loop, once it has been reported.
void* watcherBody(void*)
{
    upgradeStatusSet(UPGRADE_STATUS_IN_PROGRESS);
    upgradeStatusReport(100, nullptr, 0);
    fileReading now = {UPGRADE_STATUS_IN_PROGRESS, 0, ""};
    unsigned stillInProgress = 0;
    while (upgradeStatusGet() == UPGRADE_STATUS_IN_PROGRESS) {
        if (!sleepStep())
            break;
        upgradeStatusFileRead(&now.status, &now.progress, now.text);
        // Counts all steps that say in progress, even when progress or text change, unlike the
        // runner's count. By default that is 30 steps of 1000 ms, about 30 seconds.
        if (now.status == UPGRADE_STATUS_IN_PROGRESS && ++stillInProgress >= upgradeTimings.watcherSteps) {
            printf("upgrade: the status file has said \"in progress\" for %u steps after the restart; no progress\n",
                   stillInProgress);
            now.status = UPGRADE_STATUS_NO_PROGRESS;
        }
        setAndReport(now.status, static_cast<uint8_t>(now.progress), now.text);
    }
    return nullptr;
}

// Ends the upgrade thread, if one was started, and waits for it.
void joinUpgradeThread()
{
    std::lock_guard<std::mutex> lock(threadLock);
    if (!threadStarted)
        return;
    // The flag is raised for the join and lowered after it. Left raised, it would make the next
    // thread's first sleepStep return false and end that thread at once.
    threadStopping = true;
    pthread_join(upgradeThread, nullptr);
    threadStarted = false;
    threadStopping = false;
}

int startUpgradeThread(void* (*body)(void*))
{
    // Done before the lock is taken, because joinUpgradeThread takes the same non-recursive mutex.
    // Any earlier runner or watcher has ended when the new body starts.
    joinUpgradeThread();
    std::lock_guard<std::mutex> lock(threadLock);
    // Must be joinable for the pthread_join above. A failure comes back as an error number, not
    // through errno.
    int rc = threadStart(&upgradeThread, UPGRADE_THREAD_STACK, threadJoinable, body, nullptr);
    if (rc != 0) {
        printf("upgrade: cannot start the upgrade thread: %s\n", strerror(rc));
        return -1;
    }
    threadStarted = true;
    return 0;
}

// "Reported" of the command table: the status, progress 0, no text.
void reported(int status)
{
    setAndReport(status, 0, "");
}

// Holds up the calling command until the script ends or its limit, 10 seconds by default, is
// reached. A failure is logged here; openUpload acts on it, startUpgrade does not.
int runFtpScript(const char* argument)
{
    int rc = upgradeScriptRun(UPGRADE_FTP_SCRIPT, argument, UPGRADE_FTP_LOG, upgradeTimings.scriptLimitMs);
    if (rc != 0)
        printf("upgrade: %s %s ended with %d\n", UPGRADE_FTP_SCRIPT, argument, rc);
    return rc;
}

void enterUpgradeMode(uint8_t address, int state)
{
    // Relies on the numeric order of the states: idle and upgrade mode are let through, upload and
    // running lie above and are refused. Entering a second time is therefore accepted.
    if (state > UPGRADE_CONTROL_MODE) {
        frameLinkNak(address, FRAME_NAK_UPGRADE_STATE);
        return;
    }
    frameLinkAck(address);
    upgradeControlSet(UPGRADE_CONTROL_MODE);
    reported(UPGRADE_STATUS_READY);
}

// The ACK goes out before the script runs: the controller waits only a
// second for it, and a failure is reported with status 241 anyway.
void openUpload(uint8_t address, int state)
{
    // A repeated request gets its ACK and the ready status again without a second start of the FTP
    // script.
    if (state == UPGRADE_CONTROL_UPLOAD) {
        frameLinkAck(address);
        reported(UPGRADE_STATUS_READY);
        return;
    }
    if (state != UPGRADE_CONTROL_MODE) {
        frameLinkNak(address, FRAME_NAK_UPGRADE_STATE);
        return;
    }
    frameLinkAck(address);
    upgradeControlSet(UPGRADE_CONTROL_UPLOAD);
    if (runFtpScript("start") != 0) {
        setAndReport(UPGRADE_STATUS_FAILED, 0, UPGRADE_TEXT_FTP_FAILED);
        upgradeControlSet(UPGRADE_CONTROL_MODE);
        return;
    }
    reported(UPGRADE_STATUS_READY);
}

void startUpgrade(uint8_t address, int state)
{
    if (state != UPGRADE_CONTROL_UPLOAD) {
        frameLinkNak(address, FRAME_NAK_UPGRADE_STATE);
        return;
    }
    frameLinkAck(address);
    // Set before the thread is created, because the runner's loop runs only while this state
    // holds; a thread that looked earlier would take the run as cancelled.
    upgradeControlSet(UPGRADE_CONTROL_RUNNING);
    runFtpScript("stop");
    if (startUpgradeThread(runnerBody) != 0) {
        setAndReport(UPGRADE_STATUS_FAILED, 0, UPGRADE_TEXT_NOT_STARTED);
        upgradeControlSet(UPGRADE_CONTROL_MODE);
    }
}

// Accepted in any state, so it gets an ACK even when there is nothing to stop.
void stopUpgrade(uint8_t address, int state)
{
    frameLinkAck(address);
    if (state == UPGRADE_CONTROL_UPLOAD || state == UPGRADE_CONTROL_RUNNING) {
        // Leaving the running state comes before the join and is the runner's signal to end. Its
        // cancelled status goes out during the join, and the ready status below follows as the
        // last word.
        upgradeControlSet(UPGRADE_CONTROL_MODE);
        // A runner ends within a step, reporting the cancel; a watcher
        // still following the file of an earlier run is stopped.
        joinUpgradeThread();
    }
    reported(UPGRADE_STATUS_READY);
}

void leaveUpgradeMode(uint8_t address, int state)
{
    if (state > UPGRADE_CONTROL_MODE) {
        frameLinkNak(address, FRAME_NAK_UPGRADE_STATE);
        return;
    }
    frameLinkAck(address);
    bool reboot = false;
    if (state == UPGRADE_CONTROL_MODE) {
        upgradeControlSet(UPGRADE_CONTROL_IDLE);
        // The exchange clears the flag even when no reboot follows. A reboot needs both the flag
        // from a finished run and the marker still on disk. From idle neither is looked at.
        reboot = rebootPending.exchange(0) != 0 && exists(UPGRADE_REBOOT_MARKER);
    }
    // Reported before the reboot, which may end the program.
    reported(UPGRADE_STATUS_IDLE);
    if (reboot)
        rebootIfAllowed();
}

} // namespace

// Kept constant so that the working copy below can be shortened and restored. The values are
// matched to the fields by position.
const upgradeTimings_t upgradeTimingsDefaults = {
    1000,             // stepMs
    30,               // watcherSteps
    600,              // runnerSteps: 10 minutes without any change in the status file
    10 * 1000,        // scriptLimitMs
    30 * 60 * 1000,   // installLimitMs
    30 * 1000,        // legacyTimeoutMs
};

// Read by the upgrade thread without a lock, so change it only while no such thread runs.
upgradeTimings_t upgradeTimings = upgradeTimingsDefaults;

void upgradeControlSet(int state)
{
    std::lock_guard<std::mutex> lock(controlLock);
    controlState = state;
}

int upgradeControlGet()
{
    std::lock_guard<std::mutex> lock(controlLock);
    return controlState;
}

void upgradeStatusSet(int status)
{
    std::lock_guard<std::mutex> lock(statusLock);
    upgradeStatus = status;
}

uint8_t upgradeStatusGet()
{
    std::lock_guard<std::mutex> lock(statusLock);
    return static_cast<uint8_t>(upgradeStatus);
}

// Builds one notification: status, progress, then the text. The length must count the closing
// zero, because the last text byte is overwritten with 0: "abc" with length 3 would arrive as
// "ab". A null text sends the two leading bytes alone.
void upgradeStatusReport(uint8_t progress, const char* text, size_t length)
{
    uint8_t message[2 + UPGRADE_TEXT_MAX];
    message[0] = upgradeStatusGet();
    message[1] = progress;
    if (text == nullptr)
        length = 0;
    if (length > UPGRADE_TEXT_MAX)
        length = UPGRADE_TEXT_MAX;
    if (length > 0) {
        memcpy(message + 2, text, length);
        message[2 + length - 1] = 0;
    }
    frameLinkSend(FRAME_KIND_NOTIFICATION, FRAME_LINK_NOTIFY_ADDRESS, UPGRADE_CMD_STATUS, message, 2 + length);
}

// Reads status, text and progress from the three lines. Each line is judged by itself: a refused
// number leaves its output unchanged and sets a bit in the result, while the other lines are still
// taken.
int upgradeStatusParse(const char* contents, size_t size, int* status, int* progress, char text[UPGRADE_TEXT_MAX])
{
    // The three lines, each cut to 54 characters (the rest of a longer line
    // is dropped, never read as the next line).
    char lines[3][UPGRADE_TEXT_MAX];
    // Tells a missing line from an empty one. After "2\n" the text stays as it was; after "2\n\n"
    // it becomes empty.
    bool present[3] = {false, false, false};
    size_t at = 0;
    for (int line = 0; line < 3 && at < size; ++line) {
        size_t length = 0;
        while (at < size && contents[at] != '\n') {
            if (length < UPGRADE_TEXT_MAX - 1)
                lines[line][length++] = contents[at];
            ++at;
        }
        lines[line][length] = '\0';
        present[line] = true;
        if (at < size)
            ++at; // the newline
    }
    int refused = 0;
    if (present[0] && !parseByte(lines[0], status))
        refused |= UPGRADE_REFUSED_STATUS;
    if (present[1])
        memcpy(text, lines[1], UPGRADE_TEXT_MAX);
    if (present[2] && !parseByte(lines[2], progress))
        refused |= UPGRADE_REFUSED_PROGRESS;
    return refused;
}

// Returns -1 with the outputs untouched when the file cannot be opened or read. A refused line is
// logged and still returns 0.
int upgradeStatusFileRead(int* status, int* progress, char text[UPGRADE_TEXT_MAX])
{
    int fd = open(qrdPath(UPGRADE_STATUS_FILE).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // One read: the script replaces the file, it never rewrites it in place.
    char contents[UPGRADE_FILE_MAX];
    ssize_t got;
    // A read interrupted by a signal is tried again; another error falls through to the check
    // after the close.
    while ((got = read(fd, contents, sizeof contents)) < 0 && errno == EINTR) {
    }
    close(fd);
    if (got < 0)
        return -1;
    std::string read(contents, static_cast<size_t>(got));
    if (upgradeStatusParse(contents, read.size(), status, progress, text) != 0) {
        // Said once for each content: the file is read every second.
        static std::mutex complaintLock;
        // Keeps the last refused content. A good reading does not clear it, so the same bad
        // content coming back later is not logged again.
        static std::string lastComplaint;
        std::lock_guard<std::mutex> lock(complaintLock);
        if (read != lastComplaint)
            printf("upgrade: %s holds a status or progress line that is not a number 0-255; the last value stays\n",
                   qrdPath(UPGRADE_STATUS_FILE).c_str());
        lastComplaint = read;
    }
    return 0;
}

void upgradeCommand(uint8_t address, const uint8_t* payload, uint16_t length)
{
    if (length < 1) {
        printf("upgrade: command 23 without a sub-command refused\n");
        frameLinkNak(address, FRAME_NAK_INVALID);
        return;
    }
    // Read once and passed on, so that a handler's checks all work on one value even if the runner
    // changes the state meanwhile.
    int state = upgradeControlGet();
    switch (payload[0]) {
    case UPGRADE_SUB_ENTER:
        return enterUpgradeMode(address, state);
    case UPGRADE_SUB_UPLOAD:
        return openUpload(address, state);
    case UPGRADE_SUB_START:
        return startUpgrade(address, state);
    case UPGRADE_SUB_STOP:
        return stopUpgrade(address, state);
    case UPGRADE_SUB_LEAVE:
        return leaveUpgradeMode(address, state);
    default:
        // Neither ACK nor NAK is sent, and state and status stay as they are.
        printf("upgrade: sub-command %u of command 23 is not known; not answered\n", payload[0]);
        return;
    }
}

// Takes over the single thread slot, so a runner or watcher still there is stopped and joined
// first.
void upgradeStatusWatcherStart()
{
    if (startUpgradeThread(watcherBody) != 0)
        printf("upgrade: the status file left by an upgrade is not followed\n");
}

// Does nothing when no thread was started or it has been joined already. A runner stopped in the
// middle of a run still reports the cancel before this returns.
void upgradeControlShutdown()
{
    joinUpgradeThread();
}

// Only looks at the flag; leaving upgrade mode is what clears it.
int upgradeRebootPending()
{
    return rebootPending.load();
}
