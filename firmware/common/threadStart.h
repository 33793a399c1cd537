#pragma once
// Starting the firmware's own threads: every long-lived thread gets a fixed
// stack where the design gives one (1 MB for services and device workers)
// and a name that top -H, ps -L and gdb show: the service's or device's name
// when it fits the 15 characters the kernel keeps, else that name shortened
// word by word (threadShortName).
//
// Threads: any thread may call them.

#include <cstddef>
#include <pthread.h>

typedef enum threadKind {
    threadJoinable = 0,
    threadDetached = 1,
} threadKind;

// The longest thread name the kernel keeps, without its terminating zero.
#define THREAD_NAME_MAX 15

// Creates `body(argument)` on a thread with a `stackSize`-byte stack (0: the
// C library's default), named `name` (null: the creator's name is
// inherited); `*thread` receives its id. 0, or the pthread error number
// (nothing created).
int threadStart(pthread_t* thread, size_t stackSize, threadKind kind, void* (*body)(void*), void* argument,
                const char* name = nullptr);

// `name` in at most THREAD_NAME_MAX characters: unchanged when it fits;
// otherwise its longest words (split at capitals, digits and separators)
// lose letters from their ends, one at a time, until it fits, so that
// "MonitoringWatchDogMG1" becomes "MoniWatchDogMG1". out holds
// THREAD_NAME_MAX + 1 bytes.
void threadShortName(const char* name, char out[THREAD_NAME_MAX + 1]);
