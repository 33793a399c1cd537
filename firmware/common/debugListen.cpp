/*
 * Chooses the IPv4 address the debug servers bind to, from the environment or the loopback
 * default, and opens their socket on it.
 */
#include "debugListen.h"

#include "pcodeServer/netUtils.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>

const char* debugListenAddress()
{
    const char* wanted = getenv(DEBUG_LISTEN_ENVIRONMENT);
    if (wanted == nullptr || *wanted == '\0')
        return DEBUG_LISTEN_DEFAULT;
    struct in_addr parsed;
    if (inet_pton(AF_INET, wanted, &parsed) != 1) {
        printf("%s=\"%s\" is not an IPv4 address; listening on %s instead\n", DEBUG_LISTEN_ENVIRONMENT, wanted,
               DEBUG_LISTEN_DEFAULT);
        return DEBUG_LISTEN_DEFAULT;
    }
    // Points into the process environment, so a later change to that variable may invalidate it.
    return wanted;
}

int debugListenSocket(unsigned short port, const char* who)
{
    const char* address = debugListenAddress();
    int fd = getLocalSocketAt(port, address);
    if (fd < 0)
        printf("%s: cannot listen on %s port %u\n", who, address, port);
    return fd;
}
