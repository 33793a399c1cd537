#pragma once
// What the library's relay and watchdog tests share: a card root and time
// scale of the test program's own.

#include <cstdlib>
#include <string>
#include <sys/stat.h>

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
