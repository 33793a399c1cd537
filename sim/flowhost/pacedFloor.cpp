// paced-floor: the least a sender can pay for a paced transport stream: one
// datagram of seven TS null packets (PID 0x1FFF) each time the rate says,
// woken for it by select() as a live555 event loop is, and nothing else (no
// reception, no multiplexing). Beside a relay in one run it shows how much
// of the relay's CPU is the pacing itself.
//
//   paced-floor HOST PORT RATE     (RATE in bit/s, rounded down to whole TS packets)
//
// Sends until SIGINT or SIGTERM, then exits 0.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int TS_PACKET_SIZE = 188;
constexpr int PACKETS_PER_DATAGRAM = 7;

volatile sig_atomic_t stopping = 0;

void onSignal(int) { stopping = 1; }

int64_t nowUs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: paced-floor HOST PORT RATE\n");
        return 2;
    }
    const long rate = std::strtol(argv[3], nullptr, 10) / (TS_PACKET_SIZE * 8) * (TS_PACKET_SIZE * 8);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
    if (rate <= 0 || inet_pton(AF_INET, argv[1], &to.sin_addr) != 1) {
        std::fprintf(stderr, "paced-floor: bad address %s or rate %s\n", argv[1], argv[3]);
        return 2;
    }
    const int sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0) {
        std::perror("paced-floor: socket");
        return 1;
    }
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

    unsigned char datagram[TS_PACKET_SIZE * PACKETS_PER_DATAGRAM];
    std::memset(datagram, 0xff, sizeof datagram);
    for (int i = 0; i < PACKETS_PER_DATAGRAM; ++i) {
        unsigned char* packet = datagram + i * TS_PACKET_SIZE;
        packet[0] = 0x47;
        packet[1] = 0x1f;
        packet[2] = 0xff;
        packet[3] = 0x10; // payload only, continuity counter 0 (null packets carry no count)
    }
    const int64_t periodUs = static_cast<int64_t>(sizeof datagram) * 8 * 1000000 / rate;
    int64_t due = nowUs();
    while (!stopping) {
        const int64_t wait = due - nowUs();
        if (wait > 0) {
            timeval timeout{static_cast<time_t>(wait / 1000000), static_cast<suseconds_t>(wait % 1000000)};
            if (select(0, nullptr, nullptr, nullptr, &timeout) < 0 && errno != EINTR)
                break;
            continue;
        }
        sendto(sock, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        due += periodUs;
    }
    close(sock);
    return 0;
}
