// codec-link-client: plays the codec processor on the pcode link of a
// (simulated) card with the codec's own client. Publishes its 384-byte
// status memory (byte i = i mod 256, bytes 0-1 the publication count) and
// prints every pcode it receives. Like the codec, it connects again when
// the host drops the link or restarts (every 5 s while the host is away).
//
//   codec-link-client [-H host] [-n publications] [-i interval ms] [-t seconds]
//
// Exits after -t seconds (0: never; 1 when no session came up by then) or
// on Ctrl-C.
#include "codecLink.h"
#include "target/arm/mg3500/qrd6294/platform.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <arpa/inet.h>
#include <unistd.h>

// One line in one call: the link's thread prints it while the main loop may
// print its own lines.
static void printPcode(int size, uint8_t* pcode)
{
    std::string line = "pcode:";
    char byte[4];
    for (int i = 0; i < size; i++) {
        snprintf(byte, sizeof byte, " %02x", pcode[i]);
        line += byte;
    }
    printf("%s\n", line.c_str());
}

static double nowSeconds()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

int main(int argc, char* argv[])
{
    const char* host = "127.0.0.1";
    long publications = 1;
    long intervalMs = 1000;
    double seconds = 0;
    int option;
    while ((option = getopt(argc, argv, "H:n:i:t:h")) != -1) {
        switch (option) {
        case 'H': host = optarg; break;
        case 'n': publications = atol(optarg); break;
        case 'i': intervalMs = atol(optarg); break;
        case 't': seconds = atof(optarg); break;
        default:
            printf("usage: %s [-H host] [-n publications] [-i interval ms] [-t seconds]\n", argv[0]);
            return option == 'h' ? 0 : 2;
        }
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGPIPE, SIG_IGN);

    remoteInstanceInfo* peer = codecLinkStart(host, printPcode, nullptr);
    if (peer == nullptr)
        return 1;
    uint16_t pattern[(platform_SHARED_MEM_SIZE / 2)];
    uint8_t* bytes = reinterpret_cast<uint8_t*>(pattern);
    for (int i = 0; i < 2 * (platform_SHARED_MEM_SIZE / 2); i++)
        bytes[i] = static_cast<uint8_t>(i);
    writePvzRemoteSharedMem(0, pattern, (platform_SHARED_MEM_SIZE / 2));

    double start = nowSeconds();
    unsigned session = 0;
    long published = 0;
    for (;;) {
        bool timed = seconds > 0;
        double left = timed ? seconds - (nowSeconds() - start) : 1.0;
        if (timed && left <= 0)
            break;
        if (peer->sessions.load() > session &&
            peer->pcodeInterfaceThreadState.load() == CONNECTIONESTABLISHED) {
            session = peer->sessions.load();
            printf("codec-link-client: connected to %s\n", host);
        }
        if (session > 0 && published < publications &&
            peer->pcodeInterfaceThreadState.load() == CONNECTIONESTABLISHED) {
            published++;
            uint16_t count = htons(static_cast<uint16_t>(published));
            writePvzRemoteSharedMem(0, &count, 1);
            notifyPvzRemote();
            printf("codec-link-client: published %ld\n", published);
            usleep(static_cast<useconds_t>(intervalMs * 1000));
        } else {
            usleep(10000);
        }
    }
    if (session == 0) {
        printf("codec-link-client: cannot reach the pcode link of %s\n", host);
        return 1;
    }
    return 0;
}
