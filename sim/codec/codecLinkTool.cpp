// codec-link-client: plays the codec processor on the pcode link of a
// (simulated) card. Publishes its 384-byte status memory (byte i = i mod
// 256, bytes 0-1 the publication count) and prints every pcode it receives.
//
//   codec-link-client [-H host] [-n publications] [-i interval ms] [-t seconds]
//
// Exits when the host drops the link, after -t seconds (0: never), or on Ctrl-C.
#include "codecLinkClient.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <arpa/inet.h>
#include <pthread.h>
#include <unistd.h>

static void printPcode(int size, uint8_t* pcode)
{
    printf("pcode:");
    for (int i = 0; i < size; i++)
        printf(" %02x", pcode[i]);
    printf("\n");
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

    uint8_t* memory = getSharedMemoryRemote();
    for (int i = 0; i < CODEC_LINK_MEMORY_SIZE; i++)
        memory[i] = static_cast<uint8_t>(i);

    remoteInstanceInfo* peer = codecLinkAddPeer(host, printPcode, nullptr);
    if (establishSession(peer) != 0) {
        printf("codec-link-client: cannot reach the pcode link of %s\n", host);
        return 1;
    }
    printf("codec-link-client: connected to %s\n", host);
    pthread_t receiver;
    pthread_create(&receiver, nullptr, pcodeInterfaceHandler, peer);

    double start = nowSeconds();
    for (long n = 1; peer->pcodeInterfaceThreadState.load() == CONNECTIONESTABLISHED; n++) {
        if (n <= publications) {
            uint16_t count = htons(static_cast<uint16_t>(n));
            writePvzRemoteSharedMem(0, &count, 1);
            notifyPvzRemote();
            printf("codec-link-client: published %ld\n", n);
        }
        if (seconds > 0 && nowSeconds() - start >= seconds)
            break;
        usleep(static_cast<useconds_t>(intervalMs * 1000));
    }
    closeRemote("client ends", peer);
    pthread_join(receiver, nullptr);
    codecLinkRemovePeer(peer);
    return 0;
}
