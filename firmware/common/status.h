#pragma once
// Result of nearly every operation of the card-control program.

#include <cstdio>
#include <cstdlib>

typedef enum status {
    OK = 0,
    seeErrno = 1,      // a system call failed; errno says why
    unknownError = 2,
    noResources = 3,   // memory or a fixed pool exhausted
    invalidParam = 4,
    noEntity = 5,
} status;

// Argument checks of the card-control program: a broken caller is a
// programming error, so the process stops with the source and the condition.
#define FIRMWARE_ASSERT(condition, source)                                                   \
    do {                                                                                     \
        if (!(condition)) {                                                                  \
            fprintf(stderr, "%s: assertion \"%s\" failed\n", (source), #condition);         \
            abort();                                                                         \
        }                                                                                    \
    } while (0)
