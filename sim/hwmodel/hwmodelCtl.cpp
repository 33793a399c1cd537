// hwmodel-ctl: one command to the hardware model of the simulated card.
//
//   hwmodel-ctl [-s SOCKET] COMMAND...      (SOCKET defaults to $QRD_HWMODEL)
//   hwmodel-ctl help                        lists the commands
//
// Prints the model's answer; exits 0 when the model took the command, 1 when
// it refused it, 2 when the model cannot be reached.
#include "qrdHwModel.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

int main(int argc, char* argv[])
{
    const char* address = hwModelAddress();
    int first = 1;
    if (argc >= 3 && strcmp(argv[1], "-s") == 0) {
        address = argv[2];
        first = 3;
    }
    if (address == nullptr) {
        fprintf(stderr, "hwmodel-ctl: no model socket (set %s or give -s SOCKET)\n", HWM_ENVIRONMENT);
        return 2;
    }
    std::string command;
    for (int i = first; i < argc; i++)
        command += (i > first ? " " : "") + std::string(argv[i]);
    if (command.empty())
        command = "help";
    int fd = hwModelConnect(address);
    if (fd < 0) {
        fprintf(stderr, "hwmodel-ctl: cannot reach the model at %s: %s\n", address, strerror(errno));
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
