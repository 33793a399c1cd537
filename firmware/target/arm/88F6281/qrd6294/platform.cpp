#include "platform.h"

#include <cstdio>

void platformInit(const char* log, void* sharedMemory)
{
    (void)log;
    printf("platform: start-up (shared memory %p)\n", sharedMemory);
}

void pollRearModule(void)
{
    static bool logged = false;
    if (!logged)
        printf("platform: polling the rear module\n");
    logged = true;
}

int platformReady(void)
{
    return 1;
}

void platformExit(void)
{
    printf("platform: exit\n");
}
