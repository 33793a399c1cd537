#pragma once
// Starting the upgrade's maintenance scripts (/upgrade/upgrade.sh,
// /upgrade/legacy_upgrade.sh, /etc/init.d/vsftpd): in a child process of its
// own process group, never through a shell, the script's path taken under
// the card root, its standard output and error written to a log file
// (created or truncated) under the card root. A script that cannot be
// started (missing, not executable) is told apart from one that ran and
// failed.
//
// Threads: any thread. upgradeScriptStart blocks until the child has
// executed the script (or failed to); upgradeScriptRun blocks until the
// script ends or its time limit passes. The caller owns the returned child
// and reaps it with upgradeScriptPoll, upgradeScriptWait or
// upgradeScriptRelease.

#include <cstdint>
#include <sys/types.h>

#define UPGRADE_SCRIPT_NOT_STARTED 127 // exit status of a script that could not be started
#define UPGRADE_SCRIPT_SIGNALLED (-1)  // ended by a signal (or could not be waited for)
#define UPGRADE_SCRIPT_TIMED_OUT (-2)  // overran its limit; its process group was killed

// Starts `path` with one optional argument (null: none), output to
// `logPath`: 0 and *child set, or -1 when it could not be started (the
// reason is printed).
int upgradeScriptStart(const char* path, const char* argument, const char* logPath, pid_t* child);

// Without blocking: 1 and *result (exit status, or UPGRADE_SCRIPT_SIGNALLED)
// when the child has ended and is reaped; 0 while it runs.
int upgradeScriptPoll(pid_t child, int* result);

// Waits for the child at most limitMs (0: no limit): its exit status,
// UPGRADE_SCRIPT_SIGNALLED, or UPGRADE_SCRIPT_TIMED_OUT after killing its
// process group.
int upgradeScriptWait(pid_t child, uint64_t limitMs);

// Leaves a running child alone: a detached thread reaps it when it ends.
void upgradeScriptRelease(pid_t child);

// Start and wait: the script's exit status, UPGRADE_SCRIPT_NOT_STARTED,
// UPGRADE_SCRIPT_SIGNALLED or UPGRADE_SCRIPT_TIMED_OUT.
int upgradeScriptRun(const char* path, const char* argument, const char* logPath, uint64_t limitMs);
