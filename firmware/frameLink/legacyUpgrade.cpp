/*
 * Takes an upgrade package over the frame link into a file and then has a script install it. A
 * start runs the preparing script, opens the file and arms a timer; each chunk re-arms the timer
 * and is written at the package position; the stop command ends the timer, closes the file and
 * passes the script to a thread. The record is shared under legacyLock, which must be free
 * whenever the timer or install thread is joined, because both take it.
 */
#include "legacyUpgrade.h"

#include "frameLink.h"
#include "qrdRoot.h"
#include "qrdTime.h"
#include "target/arm/88F6281/qrd6294/platform.h"
#include "upgradeControl.h"
#include "upgradeScript.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/mount.h>
#include <thread>
#include <unistd.h>

namespace {

#define LEGACY_OFFSET_MASK 0xFFFFFFu // the chunk offset is the position modulo 2^24
#define LEGACY_SHELL_CANNOT_EXECUTE 126

// The record, under legacyLock. The state is 17 from the start until the
// install or the time-out has ended; `active` only while chunks are taken.
std::mutex legacyLock;
int legacyState = 0;
int packageFd = -1;
// The bytes accepted so far, which is also the file offset of the next chunk. It is kept in 64
// bits although a chunk carries only the low 24.
uint64_t packagePosition = 0;
// Written under the lock, but atomic so that legacyUpgradeActive can read it without waiting.
std::atomic<bool> legacyActive{false};

// The 30 s timer: a thread waiting for its deadline, also under legacyLock.
std::condition_variable timerWake;
std::thread timerThread;
bool timerStopping = false;
// False from the timer's creation to its first arming; the thread then waits without a deadline.
bool timerArmed = false;
uint64_t timerDeadlineMs = 0;

std::thread installThread;

// Under legacyLock.
void closePackage()
{
    if (packageFd >= 0)
        close(packageFd);
    packageFd = -1;
}

void timerBody()
{
    bool expired = false;
    uint64_t received = 0;
    {
        std::unique_lock<std::mutex> lock(legacyLock);
        // Every wake goes through all the tests again, so a moved deadline or a spurious wake only
        // leads to a new wait. With a limit of 30000 ms, arming at 1000 sets 31000; a chunk at
        // 21000 moves it to 51000, and the thread waits another 30000.
        while (!timerStopping) {
            if (!timerArmed) {
                timerWake.wait(lock);
                continue;
            }
            uint64_t now = qrdMonotonicMs();
            if (now >= timerDeadlineMs) {
                // If the upgrade is no longer active at the deadline, the thread ends without
                // touching the record or running the script.
                if (legacyActive.load()) {
                    closePackage();
                    legacyActive = false;
                    legacyState = 0;
                    expired = true;
                    received = packagePosition;
                }
                break;
            }
            timerWake.wait_for(lock, std::chrono::milliseconds(timerDeadlineMs - now));
        }
    }
    // The lock is released by now, so the stop script can take its time without blocking the
    // link's thread.
    if (!expired)
        return;
    printf("legacy upgrade: no package data for %llu ms; stopped at byte %llu\n",
           static_cast<unsigned long long>(qrdScaledMs(upgradeTimings.legacyTimeoutMs)),
           static_cast<unsigned long long>(received));
    upgradeScriptRun(LEGACY_UPGRADE_SCRIPT, "stop", LEGACY_UPGRADE_LOG, upgradeTimings.scriptLimitMs);
}

// Not on the timer thread itself.
void timerDelete()
{
    {
        std::lock_guard<std::mutex> lock(legacyLock);
        // Set under the lock, so the change cannot fall between the timer thread's test and its
        // wait. The lock is dropped before the join because the thread needs it to leave that
        // wait.
        timerStopping = true;
    }
    timerWake.notify_all();
    if (timerThread.joinable())
        timerThread.join();
}

bool timerCreate()
{
    // An expired timer leaves a finished but joinable thread, and assigning to a joinable
    // std::thread terminates the program.
    timerDelete();
    std::lock_guard<std::mutex> lock(legacyLock);
    timerStopping = false;
    timerArmed = false;
    try {
        timerThread = std::thread(timerBody);
    } catch (const std::exception& error) {
        printf("legacy upgrade: cannot start the time-out timer: %s\n", error.what());
        return false;
    }
    return true;
}

bool timerArm()
{
    std::lock_guard<std::mutex> lock(legacyLock);
    if (!timerThread.joinable() || timerStopping)
        return false;
    timerArmed = true;
    timerDeadlineMs = qrdMonotonicMs() + qrdScaledMs(upgradeTimings.legacyTimeoutMs);
    timerWake.notify_all();
    return true;
}

// Tells whether the script ran at all, not whether it succeeded: exit status 1 still counts as
// run, 126 does not.
bool scriptRan(int rc)
{
    return rc != UPGRADE_SCRIPT_NOT_STARTED && rc != LEGACY_SHELL_CANNOT_EXECUTE && rc != UPGRADE_SCRIPT_TIMED_OUT;
}

void start(uint8_t address)
{
    {
        std::lock_guard<std::mutex> lock(legacyLock);
        // The state is tested, not legacyActive, because it stays nonzero during the install, when
        // chunks are no longer taken.
        if (legacyState != 0) {
            printf("legacy upgrade: start refused, one runs already\n");
            frameLinkNak(address, FRAME_NAK_NOT_NOW);
            return;
        }
        closePackage();
    }
    bool ok = access(qrdPath(LEGACY_UPGRADE_SCRIPT).c_str(), X_OK) == 0;
    if (!ok)
        printf("legacy upgrade: %s is missing; start refused\n", qrdPath(LEGACY_UPGRADE_SCRIPT).c_str());
    if (ok && !scriptRan(upgradeScriptRun(LEGACY_UPGRADE_SCRIPT, "start", LEGACY_UPGRADE_LOG,
                                          upgradeTimings.scriptLimitMs))) {
        printf("legacy upgrade: %s start did not run; start refused\n", LEGACY_UPGRADE_SCRIPT);
        ok = false;
    }
    if (ok) {
        std::lock_guard<std::mutex> lock(legacyLock);
        // Emptied: a longer package of an earlier attempt must not leave its tail.
        std::string package = qrdPath(LEGACY_PACKAGE_FILE);
        packageFd = open(package.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (packageFd < 0) {
            printf("legacy upgrade: cannot open %s: %s; start refused\n", package.c_str(), strerror(errno));
            // The script has run already, so what is mounted on the package directory is unmounted
            // again; a failure of this is ignored.
            umount2(qrdPath(LEGACY_PACKAGE_DIRECTORY).c_str(), 0);
            ok = false;
        } else {
            legacyActive = true;
            legacyState = LEGACY_STATE_RUNNING;
            packagePosition = 0;
        }
    }
    // Called without the lock, since both functions take it themselves and std::mutex is not
    // recursive. If either fails, the record just opened is taken back so that a later start is
    // not refused.
    if (ok && !(timerCreate() && timerArm())) {
        std::lock_guard<std::mutex> lock(legacyLock);
        closePackage();
        legacyActive = false;
        legacyState = 0;
        ok = false;
    }
    if (!ok) {
        frameLinkNak(address, FRAME_NAK_NOT_NOW);
        return;
    }
    printf("legacy upgrade: started; package %s\n", qrdPath(LEGACY_PACKAGE_FILE).c_str());
    frameLinkAck(address);
}

// payload: offset (24 bits, big-endian), then the data.
void chunk(uint8_t address, const uint8_t* payload, uint16_t length)
{
    if (length < LEGACY_OFFSET_BYTES) {
        printf("legacy upgrade: chunk of %u bytes has no room for its offset; refused\n", length);
        frameLinkNak(address, FRAME_NAK_INVALID);
        return;
    }
    // Re-armed before the offset is looked at, so a chunk refused for its offset also restarts the
    // time-out; one too short to hold an offset does not.
    if (!timerArm()) {
        frameLinkNak(address, FRAME_NAK_NOT_NOW);
        return;
    }
    // Bytes 01 02 03 give 0x010203, which is 66051.
    uint32_t offset = static_cast<uint32_t>(payload[0]) << 16 | static_cast<uint32_t>(payload[1]) << 8 | payload[2];
    size_t n = length - LEGACY_OFFSET_BYTES;
    std::lock_guard<std::mutex> lock(legacyLock);
    // Needed although timerArm succeeded: the thread of an expired timer stays joinable, so arming
    // still works after a time-out.
    if (!legacyActive.load() || packageFd < 0) {
        frameLinkNak(address, FRAME_NAK_NOT_NOW);
        return;
    }
    // At position 3000, 1000 bytes with offset 2000 are the last chunk repeated: the position
    // steps back to 2000 and returns to 3000 after the write. The first test keeps the unsigned
    // subtraction from wrapping below zero. Masking covers the 2^24 boundary: at position 16777316
    // a repeat of 200 bytes carries 16777116, a new chunk carries 100.
    if (n <= packagePosition && offset == ((packagePosition - n) & LEGACY_OFFSET_MASK)) {
        packagePosition -= n; // the previous chunk again
    } else if (offset != (packagePosition & LEGACY_OFFSET_MASK)) {
        printf("legacy upgrade: chunk at offset %u refused, the package is at %llu\n", offset,
               static_cast<unsigned long long>(packagePosition));
        frameLinkNak(address, FRAME_NAK_UPGRADE_STATE);
        return;
    }
    size_t written = 0;
    while (written < n) {
        // A partial write continues behind the bytes already stored, and an interrupted one is
        // tried again. The explicit offset lets a repeated chunk overwrite its first copy without
        // a seek.
        ssize_t put = pwrite(packageFd, payload + LEGACY_OFFSET_BYTES + written, n - written,
                             static_cast<off_t>(packagePosition + written));
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            break;
        written += static_cast<size_t>(put);
    }
    // The position is not advanced, so the same chunk sent again matches it and overwrites the
    // partial data.
    if (written != n) {
        printf("legacy upgrade: %zu of %zu bytes written at %llu: %s\n", written, n,
               static_cast<unsigned long long>(packagePosition), strerror(errno));
        frameLinkNak(address, FRAME_NAK_UPGRADE_STATE);
        return;
    }
    packagePosition += n;
    frameLinkAck(address);
}

void install()
{
    int rc = upgradeScriptRun(UPGRADE_SCRIPT, nullptr, UPGRADE_LOG, upgradeTimings.installLimitMs);
    // Exit status 1 and 127 mean the package was not installed; a script
    // that overran its limit was killed half-way.
    bool installed = rc != 1 && rc != UPGRADE_SCRIPT_NOT_STARTED && rc != UPGRADE_SCRIPT_TIMED_OUT;
    printf("legacy upgrade: %s ended with %d; %s\n", UPGRADE_SCRIPT, rc, installed ? "rebooting" : "not installed");
    if (installed)
        rebootIfAllowed();
    // Reached when nothing was installed or the reboot call returned. Clearing the state last
    // keeps a new start refused for the whole install.
    std::lock_guard<std::mutex> lock(legacyLock);
    legacyState = 0;
}

void stopAndInstall(uint8_t address)
{
    {
        std::lock_guard<std::mutex> lock(legacyLock);
        if (!legacyActive.load()) {
            frameLinkNak(address, FRAME_NAK_NOT_NOW);
            return;
        }
    }
    // Answered before the slow steps: joining the timer thread can last as long as a script it is
    // running.
    frameLinkAck(address);
    timerDelete();
    uint64_t size = 0;
    {
        std::lock_guard<std::mutex> lock(legacyLock);
        closePackage();
        // legacyState is left as it is; install() clears it at its end.
        legacyActive = false;
        size = packagePosition;
    }
    printf("legacy upgrade: package of %llu bytes received; installing\n", static_cast<unsigned long long>(size));
    // The link keeps answering while the script installs.
    if (installThread.joinable())
        installThread.join();
    try {
        installThread = std::thread(install);
    } catch (const std::exception& error) {
        printf("legacy upgrade: cannot start the install thread: %s; installing on the link's thread\n",
               error.what());
        // Without a thread the install still happens, but this call returns only when it is over.
        install();
    }
}

} // namespace

void legacyUpgradeInit()
{
    std::lock_guard<std::mutex> lock(legacyLock);
    closePackage();
    legacyState = 0;
    legacyActive = false;
    packagePosition = 0;
}

int legacyUpgradeActive()
{
    return legacyActive.load() ? 1 : 0;
}

void legacyUpgradeCommand(uint8_t address, uint16_t command, const uint8_t* payload, uint16_t length)
{
    // Data goes to chunk() whether or not an upgrade is active; chunk() itself refuses it then.
    // For the other command the length is tested before the sub-command byte is read.
    if (command == FRAME_CMD_UPGRADE_DATA)
        return chunk(address, payload, length);
    if (command == FRAME_CMD_UPGRADE && length >= 1 && payload[0] == UPGRADE_SUB_LEGACY_START)
        return start(address);
    if (command == FRAME_CMD_UPGRADE && length >= 1 && payload[0] == UPGRADE_SUB_STOP)
        return stopAndInstall(address);
    frameLinkNak(address, FRAME_NAK_INVALID);
}

void legacyUpgradeShutdown()
{
    // Both joins come before the lock is taken, since each thread needs it to finish. The second
    // one can wait as long as the install script is allowed to run.
    timerDelete();
    if (installThread.joinable())
        installThread.join();
    std::lock_guard<std::mutex> lock(legacyLock);
    closePackage();
    legacyActive = false;
}
