// hwmodel: the simulated card's hardware (FPGA, SDI chips, plug-in module,
// SFP, power sequencer, GPIO lines) as a process. The firmware reaches it
// when QRD_HWMODEL names its socket; hwmodel-ctl drives it.
//
//   hwmodel -s SOCKET [-f STATEFILE]
//
// SOCKET is a path or "@name" (abstract). STATEFILE keeps the state across
// restarts. Runs until SIGINT or SIGTERM.
#include "hwModelServer.h"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

static int stopPipe[2] = {-1, -1};

static void onStop(int)
{
    char byte = 1;
    (void)!write(stopPipe[1], &byte, 1);
}

int main(int argc, char* argv[])
{
    const char* address = nullptr;
    const char* stateFile = "";
    int option;
    while ((option = getopt(argc, argv, "s:f:h")) != -1) {
        switch (option) {
        case 's': address = optarg; break;
        case 'f': stateFile = optarg; break;
        default:
            printf("usage: %s -s SOCKET [-f STATEFILE]\n", argv[0]);
            return option == 'h' ? 0 : 2;
        }
    }
    if (address == nullptr) {
        printf("usage: %s -s SOCKET [-f STATEFILE]\n", argv[0]);
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (pipe2(stopPipe, O_CLOEXEC) != 0) {
        perror("hwmodel: pipe");
        return 1;
    }
    struct sigaction action = {};
    action.sa_handler = onStop;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
    int rc = hwmodel::serve(address, stateFile, stopPipe[0],
                            [address] { printf("hwmodel: serving on %s\n", address); });
    printf("hwmodel: stopped\n");
    return rc;
}
