#pragma once
// How often a thread of this process went to sleep and was woken: its
// voluntary context switches, from /proc. A loop that ticks (live555's 10 ms
// scheduler tick, a sleep in slices) counts one per tick whatever the load;
// a loop that sleeps until its next event counts none in between. So the
// count over a window is a measure that a busy machine cannot inflate.

#include <fstream>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

// The calling thread's id, as /proc names it.
inline pid_t currentThreadId()
{
    return static_cast<pid_t>(syscall(SYS_gettid));
}

// Voluntary context switches of thread `tid` of this process; -1 when it is gone.
inline long threadWakeups(pid_t tid)
{
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
            return std::stol(line.substr(line.find(':') + 1));
    return -1;
}
