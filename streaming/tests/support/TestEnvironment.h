#pragma once
// What the library's relay and watchdog tests share: a card root and time
// scale of the test program's own, and a poll for a condition on the clock.

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <thread>

// QRD_ROOT := `root` (made, with its tmp/, the crash flag's folder),
// QRD_TIME_SCALE := `timeScale`, and the library's workers off SCHED_FIFO.
// Call before the library reads them (a static initialiser). True when set.
inline bool cardTestEnvironment(const std::string& root, const char* timeScale)
{
    mkdir(root.c_str(), 0755);
    mkdir((root + "/tmp").c_str(), 0755);
    return setenv("QRD_TIME_SCALE", timeScale, 1) == 0 && setenv("QRD_NO_SCHED_FIFO", "1", 1) == 0 &&
           setenv("QRD_ROOT", root.c_str(), 1) == 0;
}

// Polls `done` until it holds, at most `milliseconds`; its last answer.
inline bool eventually(const std::function<bool()>& done, int milliseconds = 10000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}
