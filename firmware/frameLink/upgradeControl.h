#pragma once
// Upgrade control: the frame controller upgrades the card's software through
// frame-link command 23 and its sub-command byte (payload byte 0).
//
//   sub   allowed in control state     does
//   2     0, 1                         enter upgrade mode (state 1)
//   16    1 (2: ACK only)              start the FTP server for the package
//                                      upload (state 2)
//   1     2                            stop the FTP server, run the upgrade
//                                      script in the background (state 3)
//   0     any                          leave the upload or the running
//                                      upgrade (state 1)
//   10    0, 1                         leave upgrade mode (state 0), reboot
//                                      when the finished upgrade asked for it
// A sub-command in the wrong state gets NAK 10; an unknown one no answer.
//
// Progress goes to the controller as notifications with command 339:
// status (1 byte), progress in percent (1 byte), then, when there is a text,
// the text and its zero (at most 55 bytes). Command 338 asks for the status
// alone. Status: 0 idle, 1 ready, 2 in progress, 240 finished (reboot
// needed), 241 failed to start, 244 cancelled, 245 no progress; any other
// value the upgrade script writes is passed on.
//
// The upgrade script reports through /var/log/upgrade_status (line 1 the
// status in C notation, line 2 a text, line 3 the progress) and creates
// /var/log/reboot when the card must reboot. The runner thread reads that
// file once a second while the upgrade runs; after a restart during an
// upgrade the watcher thread (started by the link's start hook) follows it
// for at most 30 s without change.
//
// Threads: upgradeCommand runs on the frame link's receive thread; it blocks
// on the FTP server script (bounded) and, for sub-command 0, on the end of
// the runner (at most one step). The runner and the watcher share one
// thread. Control state and status each have their own mutex; the getters
// may be called from any thread.

#include <cstddef>
#include <cstdint>

#define UPGRADE_STATUS_FILE "/var/log/upgrade_status"
#define UPGRADE_REBOOT_MARKER "/var/log/reboot"
#define UPGRADE_SCRIPT "/upgrade/upgrade.sh"
#define UPGRADE_LOG "/var/log/upgrade.log"
#define UPGRADE_FTP_SCRIPT "/etc/init.d/vsftpd"
#define UPGRADE_FTP_LOG "/var/log/vsftpd.log"

#define UPGRADE_CMD_STATUS 339
#define UPGRADE_TEXT_MAX 55 // text bytes of a status message, its zero included

enum {
    UPGRADE_CONTROL_IDLE = 0,
    UPGRADE_CONTROL_MODE = 1,
    UPGRADE_CONTROL_UPLOAD = 2,
    UPGRADE_CONTROL_RUNNING = 3,
};

enum {
    UPGRADE_SUB_STOP = 0,
    UPGRADE_SUB_START = 1,
    UPGRADE_SUB_ENTER = 2,
    UPGRADE_SUB_LEAVE = 10,
    UPGRADE_SUB_UPLOAD = 16,
    UPGRADE_SUB_LEGACY_START = 17,
};

enum {
    UPGRADE_STATUS_IDLE = 0,
    UPGRADE_STATUS_READY = 1,
    UPGRADE_STATUS_IN_PROGRESS = 2,
    UPGRADE_STATUS_REBOOT = 240,
    UPGRADE_STATUS_FAILED = 241,
    UPGRADE_STATUS_CANCELLED = 244,
    UPGRADE_STATUS_NO_PROGRESS = 245,
};

// Periods, in milliseconds of the card (scaled by the card's time scale),
// and the limits on the scripts' run time, in real milliseconds (never
// scaled: they bound real programs, which a loaded machine runs no faster
// for a simulated card's time scale). Tests shorten them.
typedef struct upgradeTimings_t {
    uint64_t stepMs;          // the runner's and the watcher's read period (1 s)
    unsigned watcherSteps;    // the watcher's budget of unchanged steps (30)
    unsigned runnerSteps;     // the runner gives up after this many steps without change
    uint64_t scriptLimitMs;   // FTP server and legacy start/stop scripts (real time)
    uint64_t installLimitMs;  // the legacy upgrade's install script (real time)
    uint64_t legacyTimeoutMs; // legacy upgrade: no data for this long (30 s)
} upgradeTimings_t;

extern upgradeTimings_t upgradeTimings;
extern const upgradeTimings_t upgradeTimingsDefaults;

void upgradeControlSet(int state);
int upgradeControlGet();
void upgradeStatusSet(int status);
uint8_t upgradeStatusGet();

// Sends command 339 with the current status, `progress` and `length` bytes
// of `text` (length counts the text's zero; cut to 55, the last byte kept is
// always zero; 0: no text). Any thread; queued, never waits for the line.
void upgradeStatusReport(uint8_t progress, const char* text, size_t length);

// The status file's three lines: 0, or -1 when it cannot be read. A line
// that is missing, or that is not what it should hold (status and progress:
// a number 0-255 in C notation), leaves its output unchanged; a text is cut
// to 54 characters.
int upgradeStatusFileRead(int* status, int* progress, char text[UPGRADE_TEXT_MAX]);
// The same over the file's contents: 0, or the lines refused
// (UPGRADE_REFUSED_STATUS, UPGRADE_REFUSED_PROGRESS).
#define UPGRADE_REFUSED_STATUS 1
#define UPGRADE_REFUSED_PROGRESS 2
int upgradeStatusParse(const char* contents, size_t size, int* status, int* progress, char text[UPGRADE_TEXT_MAX]);

// Command 23 as the link serves it (everything but the legacy upgrade).
void upgradeCommand(uint8_t address, const uint8_t* payload, uint16_t length);

// Starts the watcher (the link's start hook, when the status file exists).
void upgradeStatusWatcherStart();

// Ends the runner or the watcher and waits for it (service stop, tests);
// the control state and the status stay as they are.
void upgradeControlShutdown();

// Whether a finished upgrade left a reboot pending (tests).
int upgradeRebootPending();
