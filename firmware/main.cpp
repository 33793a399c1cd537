// qrd6294-firmware: entry point of the card-control daemon.
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

static void usage()
{
    printf("usage: cmd [-s][-c][-v level][-r filename][-d delay(ms)][-S][-K] [-e]\n");
}

int main(int argc, char* argv[])
{
    int opt;
    while ((opt = getopt(argc, argv, "v:r:d:l:SKhe")) != -1) {
        switch (opt) {
        case 'h':
            usage();
            return 0;
        case 'l':
            setenv("LOG4C_RCPATH", optarg, 1);
            break;
        default:
            break;
        }
    }
    return 0;
}
