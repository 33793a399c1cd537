#include "threadStart.h"

int threadStart(pthread_t* thread, size_t stackSize, threadKind kind, void* (*body)(void*), void* argument)
{
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0)
        return rc;
    if (stackSize != 0)
        pthread_attr_setstacksize(&attr, stackSize);
    if (kind == threadDetached)
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    rc = pthread_create(thread, &attr, body, argument);
    pthread_attr_destroy(&attr);
    return rc;
}
