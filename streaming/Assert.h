#pragma once
// Preconditions of the library: a broken one is a programming error, so the
// program stops at once with the source file, the line, the function and the
// condition ("ThreadWorker.cpp:70: ...: assertion "m_logger != nullptr"
// failed"). Checked in every build (the library is built with NDEBUG).

#include <cstdio>
#include <cstdlib>

#define VELTORA_ASSERT(condition)                                                                               \
    do {                                                                                                         \
        if (!(condition)) {                                                                                      \
            fprintf(stderr, "%s:%d: %s: assertion \"%s\" failed\n", __FILE__, __LINE__, __PRETTY_FUNCTION__,   \
                    #condition);                                                                                 \
            abort();                                                                                             \
        }                                                                                                        \
    } while (0)
