#pragma once
// Starting the firmware's own threads: every long-lived thread gets a fixed
// stack where the design gives one (1 MB for services and device workers).
//
// Threads: any thread may call it.

#include <cstddef>
#include <pthread.h>

typedef enum threadKind {
    threadJoinable = 0,
    threadDetached = 1,
} threadKind;

// Creates `body(argument)` on a thread with a `stackSize`-byte stack (0: the
// C library's default);
// `*thread` receives its id. 0, or the pthread error number (nothing
// created).
int threadStart(pthread_t* thread, size_t stackSize, threadKind kind, void* (*body)(void*), void* argument);
