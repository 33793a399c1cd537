// hwmodel-ctl: one command to the hardware model of the simulated card.
//
//   hwmodel-ctl [-s SOCKET] COMMAND...
//
// SOCKET defaults to $QRD_HWMODEL, else the simulated card's own socket,
// /var/run/hwmodel.sock under the card's file system: $QRD_ROOT, or the one
// ./card run keeps (/var/lib/qrd6294-card) when QRD_ROOT is unset.
//   hwmodel-ctl help                        lists the commands
//
// Prints the model's answer; exits 0 when the model took the command, 1 when
// it refused it, 2 when the model cannot be reached.
#include "qrdHwModel.h"
#include "qrdRoot.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

// The card's file system that ./card run keeps between runs, and the model's
// socket in it.
#define HWMODEL_CARD_ROOT "/var/lib/qrd6294-card"
#define HWMODEL_SOCKET "/var/run/hwmodel.sock"

int main(int argc, char* argv[])
{
    const char* root = getenv("QRD_ROOT");
    std::string fallback = root != nullptr && *root != '\0' ? qrdPath(HWMODEL_SOCKET)
                                                          : std::string(HWMODEL_CARD_ROOT) + HWMODEL_SOCKET;
    const char* address = hwModelAddress() != nullptr ? hwModelAddress() : fallback.c_str();
    int first = 1;
    if (argc >= 3 && strcmp(argv[1], "-s") == 0) {
        address = argv[2];
        first = 3;
    }
    std::string command;
    for (int i = first; i < argc; i++)
        command += (i > first ? " " : "") + std::string(argv[i]);
    if (command.empty())
        command = "help";
    int fd = hwModelConnect(address);
    if (fd < 0) {
        fprintf(stderr, "hwmodel-ctl: cannot reach the model at %s: %s (set %s or give -s SOCKET)\n", address,
                strerror(errno), HWM_ENVIRONMENT);
        return 2;
    }
    std::vector<char> answer(HWM_MAX_FRAME);
    uint32_t length = 0;
    int rc = hwModelRequest(fd, HWM_OP_CONTROL, command.data(), static_cast<uint32_t>(command.size()),
                            answer.data(), static_cast<uint32_t>(answer.size()), &length, 10000);
    close(fd);
    if (rc < 0 && rc != -EINVAL) {
        fprintf(stderr, "hwmodel-ctl: no answer from the model at %s: %s\n", address, strerror(-rc));
        return 2;
    }
    fwrite(answer.data(), 1, length < answer.size() ? length : answer.size(), rc == 0 ? stdout : stderr);
    return rc == 0 ? 0 : 1;
}
