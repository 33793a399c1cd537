/*
 * Runs an external script as a forked child and reports how it ended. A start forks, execs and
 * learns over a pipe whether the exec worked; the pid it hands back is then polled, waited for
 * with a deadline, or given to a detached thread. These paths all collect the child through one
 * waitpid wrapper, and a pid must not be used again once it has been reaped.
 */
#include "upgradeScript.h"

#include "qrdRoot.h"
#include "qrdTime.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

#define UPGRADE_SCRIPT_POLL_MS 10

// 1 when reaped (result set), 0 while running.
int reap(pid_t child, int options, int* result)
{
    int status = 0;
    pid_t got;
    while ((got = waitpid(child, &status, options)) < 0 && errno == EINTR) {
    }
    if (got == 0)
        return 0;
    // A waitpid error also counts as reaped, so a caller polling in a loop ends instead of
    // spinning on a child that cannot be collected.
    if (got < 0)
        *result = UPGRADE_SCRIPT_SIGNALLED;
    else
        *result = WIFEXITED(status) ? WEXITSTATUS(status) : UPGRADE_SCRIPT_SIGNALLED;
    return 1;
}

} // namespace

int upgradeScriptStart(const char* path, const char* argument, const char* logPath, pid_t* child)
{
    // Everything the child needs is prepared before fork: between fork and
    // exec only async-signal-safe calls.
    std::string program = qrdPath(path);
    std::string log = qrdPath(logPath);
    // The script sees its bare name as argument zero: "/etc/init.d/vsftpd" gives "vsftpd".
    const char* name = strrchr(path, '/') != nullptr ? strrchr(path, '/') + 1 : path;
    char* const arguments[3] = {const_cast<char*>(name), const_cast<char*>(argument), nullptr};
    int report[2];
    // Close-on-exec makes a successful exec drop the child's write end, which the parent reads as
    // end of file.
    if (pipe2(report, O_CLOEXEC) != 0) {
        printf("upgrade: cannot start %s: %s\n", program.c_str(), strerror(errno));
        return -1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        printf("upgrade: cannot start %s: %s\n", program.c_str(), strerror(errno));
        close(report[0]);
        close(report[1]);
        return -1;
    }
    if (pid == 0) {
        // The child leads its own group, so a timeout can kill the processes it spawned as well.
        setpgid(0, 0);
        int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0)
            out = open("/dev/null", O_WRONLY);
        if (out >= 0) {
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
        }
        execv(program.c_str(), arguments);
        int error = errno;
        ssize_t ignored = write(report[1], &error, sizeof error);
        (void)ignored;
        _exit(UPGRADE_SCRIPT_NOT_STARTED);
    }
    // While the parent held its own write end open, the read below would never see end of file.
    close(report[1]);
    // The pipe closes without data once exec succeeded.
    int error = 0;
    ssize_t got;
    while ((got = read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    if (got == static_cast<ssize_t>(sizeof error)) {
        int ignored = 0;
        // The failed child is collected here because the caller gets no pid to reap.
        reap(pid, 0, &ignored);
        printf("upgrade: cannot start %s: %s\n", program.c_str(), strerror(error));
        return -1;
    }
    *child = pid;
    return 0;
}

int upgradeScriptPoll(pid_t child, int* result)
{
    return reap(child, WNOHANG, result);
}

int upgradeScriptWait(pid_t child, uint64_t limitMs)
{
    int result = 0;
    if (limitMs == 0) {
        reap(child, 0, &result);
        return result;
    }
    uint64_t deadline = qrdMonotonicMs() + limitMs;
    while (reap(child, WNOHANG, &result) == 0) {
        if (qrdMonotonicMs() >= deadline) {
            // The negative pid addresses the whole group; SIGKILL cannot be caught, so the
            // unbounded reap that follows can be expected to return.
            kill(-child, SIGKILL);
            reap(child, 0, &result);
            return UPGRADE_SCRIPT_TIMED_OUT;
        }
        usleep(UPGRADE_SCRIPT_POLL_MS * 1000);
    }
    return result;
}

void upgradeScriptRelease(pid_t child)
{
    try {
        std::thread([child] {
            int ignored = 0;
            reap(child, 0, &ignored);
        }).detach();
    } catch (const std::exception& error) {
        printf("upgrade: script %d left unreaped: %s\n", static_cast<int>(child), error.what());
    }
}

int upgradeScriptRun(const char* path, const char* argument, const char* logPath, uint64_t limitMs)
{
    pid_t child = 0;
    if (upgradeScriptStart(path, argument, logPath, &child) != 0)
        return UPGRADE_SCRIPT_NOT_STARTED;
    return upgradeScriptWait(child, limitMs);
}
