// codec-processor: the simulated card's codec processor. Its firmware (a
// child process: the RTSP server of "hiProxy" and "loProxy" and the client
// of the host's pcode link, codecProcessor.h) runs while the codec is out of
// reset; the board around it (this process) watches the codec's reset line,
// GPIO 45 of the hardware model (QRD_HWMODEL), active low:
//
//   line falls   the firmware is killed at once: its streams and its pcode
//                link drop, as a reset drops them
//   line rises   after the boot time the firmware starts again, both
//                streams off, and connects to the host again
//
//   codec-processor -m MEDIA_DIR [-a ADDRESS] [-p PORT] [-H HOST] [-V VIDEO]
//                   [-A AUDIO] [-L AUDIO] [-b BOOT_MS] [-r MAIN_RATE]
//                   [-R PROXY_RATE] [-i INTERFACE]
//
//   -m  fixture directory (tests/media/make-fixtures.sh prints it)
//   -a  the codec's address, where it serves RTSP and leaves from (127.0.0.2)
//   -p  RTSP port (554)
//   -H  the host's address on the pcode link (127.0.0.1)
//   -V  video of both streams: plain (no B-frames), bframes (libx264's
//       B-frames, parameter sets in the SDP only), opengop or intrarefresh
//       (as bframes, random-access points by recovery-point SEI) (plain)
//   -A  audio of both streams: aac, mpa, ac3, l16 or none (aac); -L of "loProxy"
//   -b  boot time after a reset, ms, scaled by QRD_TIME_SCALE (2000)
//   -r  mux rate reported for "hiProxy", bit/s (2000000); -R for "loProxy" (1000000)
//   -i  the codec's network interface: taken down while the codec hangs or is
//       held in reset
//
// While the codec is held in reset its interface (with -i) is down: it
// answers no ping. The model's "codec hang" (sent on the connection that
// watches the reset line, so that it reaches this card's codec alone), or
// SIGUSR1 to the board or to its firmware (which passes it on), makes the
// codec hang: its firmware is frozen and its interface goes down, so that
// nothing answers, not even ping, until a reset. SIGINT or SIGTERM stops it
// ("codec: stopped"); the firmware ends with the board.
//
// Threads: the board is one thread (it forks the firmware, so it starts no
// other) that sleeps until a signal, an edge of the reset line or the end of
// the boot time; the firmware runs the RTSP server's loop and the pcode
// link's peer thread besides its main thread, which waits for its stop.

#include "codecLink.h"
#include "codecProcessor.h"
#include "qrdHwModel.h"
#include "qrdTime.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#define CODEC_RESET_LINE_PATH "/sys/class/gpio/gpio45/value"
#define CODEC_RESET_EDGE_PATH "/sys/class/gpio/gpio45/edge"
#define CODEC_MODEL_RETRY_MS 1000
#define CODEC_STOP_WAIT_MS 5000
#define CODEC_STOP_POLL_MS 10

namespace {

struct codecOptions_t {
    codecsim::ServerOptions server;
    std::string host = "127.0.0.1";
    uint64_t bootMs = 2000;
    uint32_t mainRate = 2000000;
    uint32_t proxyRate = 1000000;
    std::string interface;
};

int usage()
{
    fprintf(stderr, "usage: codec-processor -m MEDIA_DIR [-a ADDRESS] [-p PORT] [-H HOST] [-V VIDEO] [-A AUDIO] "
                    "[-L AUDIO] [-b BOOT_MS] [-r MAIN_RATE] [-R PROXY_RATE] [-i INTERFACE]\n"
                    "       VIDEO: plain, bframes, opengop or intrarefresh; AUDIO: aac, mpa, ac3, l16 or none\n");
    return 2;
}

bool parseNumber(const char* text, unsigned long long limit, unsigned long long& value)
{
    char* end = nullptr;
    errno = 0;
    value = strtoull(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && value <= limit;
}

// ---- The codec's firmware (the child) ----

// Each new session starts with the whole memory: the host counts the codec
// connected from its first status chunk. On the peer's thread.
void onSession(remoteInstanceInfo* peer)
{
    printf("codec: pcode link to %s up (session %u)\n", peer->ipRemoteAddress, peer->sessions.load());
    fflush(stdout);
    codecProcessorPublish();
}

// A hang asked of the firmware is the board's to carry out.
void passHangToBoard(int)
{
    kill(getppid(), SIGUSR1);
}

int runFirmware(const codecOptions_t& options, int boardSignals)
{
    close(boardSignals);
    prctl(PR_SET_PDEATHSIG, SIGKILL); // a board that goes takes its codec with it
    struct sigaction action {};
    action.sa_handler = passHangToBoard;
    sigaction(SIGUSR1, &action, nullptr);
    signal(SIGINT, SIG_DFL);
    signal(SIGCHLD, SIG_DFL);
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigset_t others = stops;
    sigaddset(&others, SIGINT);
    sigaddset(&others, SIGUSR1);
    sigaddset(&others, SIGCHLD);
    pthread_sigmask(SIG_UNBLOCK, &others, nullptr);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr); // taken by sigwait below, on no other thread

    codecsim::CodecRtspServer server;
    std::string error;
    codecsim::ServerOptions serverOptions = options.server;
    serverOptions.streamsOn = false;
    if (!server.start(serverOptions, error)) {
        printf("codec: cannot start its RTSP server: %s\n", error.c_str());
        return 1;
    }
    codecProcessorConfig_t config = {&server, options.mainRate, options.proxyRate};
    codecProcessorStart(&config);
    setPvzInterfaceRemoteSessionListener(onSession);
    remoteInstanceInfo* peer = codecLinkStart(options.host.c_str(), codecPcode, nullptr);
    if (peer == nullptr) {
        printf("codec: cannot start its pcode link client to %s\n", options.host.c_str());
        return 1;
    }
    printf("codec: up: %s and %s (both off until applied%s), pcode link to %s\n",
           server.url(codecsim::CodecRtspServer::HI_STREAM).c_str(),
           server.url(codecsim::CodecRtspServer::LO_STREAM).c_str(),
           options.server.video == codecsim::VideoKind::BFRAMES ? "; video with B-frames" : "", options.host.c_str());
    fflush(stdout);
    int received = 0;
    sigwait(&stops, &received);
    server.stop();
    // The peer thread is detached and never returns: leave without running
    // the static destructors under it.
    fflush(stdout);
    _exit(0);
}

// ---- The board (the parent) ----

enum codecBoardState_t { CODEC_IN_RESET, CODEC_BOOTING, CODEC_RUNNING, CODEC_HUNG };

struct codecBoard_t {
    codecBoardState_t state = CODEC_BOOTING;
    pid_t firmware = -1;
    std::chrono::steady_clock::time_point bootAt;
    int signals = -1; // signalfd: SIGINT, SIGTERM, SIGUSR1, SIGCHLD
    int model = -1;   // the model connection watching the reset line, -1 when none
    std::chrono::steady_clock::time_point modelRetryAt;
    bool stop = false;
};

// Watches the reset line: its edges come as events on the connection. The
// line's value, or -1 (no model, model gone: the line is taken as unchanged
// and the watch made again after CODEC_MODEL_RETRY_MS).
int watchResetLine(codecBoard_t& board)
{
    const char* address = hwModelAddress();
    auto now = std::chrono::steady_clock::now();
    if (address == nullptr || now < board.modelRetryAt)
        return -1;
    board.modelRetryAt = now + std::chrono::milliseconds(CODEC_MODEL_RETRY_MS);
    int fd = hwModelConnect(address);
    if (fd < 0)
        return -1;
    // Both edges: the value file's payload is u16 path length, path, value.
    const char edge[] = "both";
    std::string request(2, '\0');
    request[0] = static_cast<char>(strlen(CODEC_RESET_EDGE_PATH) >> 8);
    request[1] = static_cast<char>(strlen(CODEC_RESET_EDGE_PATH) & 0xFF);
    request += CODEC_RESET_EDGE_PATH;
    request += edge;
    char value[8] = "";
    uint32_t length = 0;
    if (hwModelRequest(fd, HWM_OP_GPIO_WRITE, request.data(), static_cast<uint32_t>(request.size()), value,
                       sizeof value, nullptr, HWM_REPLY_TIMEOUT_MS) < 0 ||
        hwModelRequest(fd, HWM_OP_GPIO_WATCH, CODEC_RESET_LINE_PATH, strlen(CODEC_RESET_LINE_PATH), value,
                       sizeof value, &length, HWM_REPLY_TIMEOUT_MS) < 0) {
        close(fd);
        return -1;
    }
    board.model = fd;
    return length > 0 && value[0] == '0' ? 0 : 1;
}

// What the model asked of the codec on the watch of its reset line.
#define CODEC_HANG_ASKED 2

// The next frame of the watched reset line: an edge (the line's value) or
// the model's hang (CODEC_HANG_ASKED); -1 when the connection failed
// (closed; watched again later).
int readResetEdge(codecBoard_t& board)
{
    char value[8] = "";
    uint8_t op = 0;
    uint32_t length = 0;
    if (hwModelReceive(board.model, &op, value, sizeof value, &length, HWM_REPLY_TIMEOUT_MS) < 0 ||
        (op != HWM_OP_GPIO_EVENT && op != HWM_OP_CODEC_HANG)) {
        close(board.model);
        board.model = -1;
        return -1;
    }
    if (op == HWM_OP_CODEC_HANG)
        return CODEC_HANG_ASKED;
    return length > 0 && value[0] == '0' ? 0 : 1;
}

// Brings the codec's interface up or down; a failure is reported, not fatal.
void setInterface(const std::string& name, bool up)
{
    if (name.empty())
        return;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request {};
    snprintf(request.ifr_name, sizeof request.ifr_name, "%s", name.c_str());
    bool ok = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (ok) {
        if (up)
            request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        else
            request.ifr_flags = static_cast<short>(request.ifr_flags & ~IFF_UP);
        ok = ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    if (!ok)
        printf("codec: cannot take its interface %s %s (%s)\n", name.c_str(), up ? "up" : "down", strerror(errno));
    if (fd >= 0)
        close(fd);
}

const char* describeEnd(int status, char* text, size_t size)
{
    if (WIFSIGNALED(status))
        snprintf(text, size, "killed by signal %d", WTERMSIG(status));
    else
        snprintf(text, size, "exit status %d", WEXITSTATUS(status));
    return text;
}

void startFirmware(codecBoard_t& board, const codecOptions_t& options)
{
    setInterface(options.interface, true);
    fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
        if (board.model >= 0)
            close(board.model);
        _exit(runFirmware(options, board.signals));
    }
    if (child < 0) {
        printf("codec: cannot start its firmware (%s); trying again after the boot time\n", strerror(errno));
        board.bootAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(qrdScaledMs(options.bootMs));
        return;
    }
    board.firmware = child;
    board.state = CODEC_RUNNING;
}

// Kills the firmware at once (a reset) and reaps it.
void killFirmware(codecBoard_t& board)
{
    if (board.firmware <= 0)
        return;
    kill(board.firmware, SIGKILL);
    waitpid(board.firmware, nullptr, 0);
    board.firmware = -1;
}

// Asks the firmware to end, then kills it after CODEC_STOP_WAIT_MS.
void stopFirmware(codecBoard_t& board)
{
    if (board.firmware <= 0)
        return;
    kill(board.firmware, SIGTERM);
    kill(board.firmware, SIGCONT); // a hung codec is stopped
    for (int waited = 0; waited < CODEC_STOP_WAIT_MS; waited += CODEC_STOP_POLL_MS) {
        if (waitpid(board.firmware, nullptr, WNOHANG) == board.firmware) {
            board.firmware = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(CODEC_STOP_POLL_MS));
    }
    printf("codec: its firmware did not stop within %d ms; killed\n", CODEC_STOP_WAIT_MS);
    killFirmware(board);
}

void resetLineChanged(codecBoard_t& board, const codecOptions_t& options, int line)
{
    if (line == 0 && board.state != CODEC_IN_RESET) {
        killFirmware(board);
        setInterface(options.interface, false);
        board.state = CODEC_IN_RESET;
        printf("codec: held in reset (GPIO 45 low)\n");
    } else if (line == 1 && board.state == CODEC_IN_RESET) {
        board.state = CODEC_BOOTING;
        board.bootAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(qrdScaledMs(options.bootMs));
        printf("codec: out of reset (GPIO 45 high), booting\n");
    }
}

// The codec hangs (the model's "codec hang", SIGUSR1): its firmware frozen,
// its interface down, until a reset. A codec that does not run has nothing to
// hang.
void hang(codecBoard_t& board, const codecOptions_t& options)
{
    if (board.state != CODEC_RUNNING) {
        const char* state = board.state == CODEC_HUNG       ? "hung already"
                            : board.state == CODEC_IN_RESET ? "held in reset"
                                                            : "booting";
        printf("codec: asked to hang while %s: nothing to hang\n", state);
        return;
    }
    kill(board.firmware, SIGSTOP);
    setInterface(options.interface, false);
    board.state = CODEC_HUNG;
    printf("codec: hung: it answers nothing, not even ping, until a reset\n");
}

void takeSignal(codecBoard_t& board, const codecOptions_t& options)
{
    signalfd_siginfo info {};
    if (read(board.signals, &info, sizeof info) != static_cast<ssize_t>(sizeof info))
        return;
    if (info.ssi_signo == SIGINT || info.ssi_signo == SIGTERM) {
        board.stop = true;
    } else if (info.ssi_signo == SIGUSR1) {
        hang(board, options);
    } else if (info.ssi_signo == SIGCHLD) {
        int status = 0;
        if (board.firmware > 0 && waitpid(board.firmware, &status, WNOHANG) == board.firmware) {
            char text[48];
            board.firmware = -1;
            board.state = CODEC_BOOTING;
            board.bootAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(qrdScaledMs(options.bootMs));
            printf("codec: its firmware ended (%s); booting again\n", describeEnd(status, text, sizeof text));
        }
    }
}

void runBoard(const codecOptions_t& options)
{
    codecBoard_t board;
    board.bootAt = std::chrono::steady_clock::now();
    sigset_t taken;
    sigemptyset(&taken);
    for (int signal : {SIGINT, SIGTERM, SIGUSR1, SIGCHLD})
        sigaddset(&taken, signal);
    sigprocmask(SIG_BLOCK, &taken, nullptr);
    board.signals = signalfd(-1, &taken, SFD_CLOEXEC);
    if (board.signals < 0) {
        printf("codec: cannot take its signals (%s)\n", strerror(errno));
        return;
    }
    if (hwModelAddress() == nullptr)
        printf("codec: no hardware model (%s unset); its reset line is not watched\n", HWM_ENVIRONMENT);
    while (!board.stop) {
        if (board.model < 0) {
            int line = watchResetLine(board);
            if (line >= 0)
                resetLineChanged(board, options, line);
        }
        auto now = std::chrono::steady_clock::now();
        if (board.state == CODEC_BOOTING && now >= board.bootAt)
            startFirmware(board, options);
        fflush(stdout);

        // Sleep until a signal, an edge, the end of the boot time or the next
        // try at the model.
        int timeoutMs = -1;
        auto until = [&](std::chrono::steady_clock::time_point at) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at - now).count() + 1;
            int ms = static_cast<int>(left < 0 ? 0 : left);
            timeoutMs = timeoutMs < 0 ? ms : std::min(timeoutMs, ms);
        };
        if (board.state == CODEC_BOOTING)
            until(board.bootAt);
        if (board.model < 0 && hwModelAddress() != nullptr)
            until(board.modelRetryAt);
        pollfd fds[2] = {{board.signals, POLLIN, 0}, {board.model, POLLIN, 0}};
        int ready = poll(fds, board.model >= 0 ? 2 : 1, timeoutMs);
        if (ready <= 0)
            continue;
        if (fds[0].revents & POLLIN)
            takeSignal(board, options);
        if (board.model >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            int line = readResetEdge(board);
            if (line == CODEC_HANG_ASKED)
                hang(board, options);
            else if (line >= 0)
                resetLineChanged(board, options, line);
        }
    }
    stopFirmware(board);
    setInterface(options.interface, true);
    if (board.model >= 0)
        close(board.model);
    close(board.signals);
    printf("codec: stopped\n");
}

} // namespace

int main(int argc, char** argv)
{
    codecOptions_t options;
    bool loAudioGiven = false;
    unsigned long long number = 0;
    int option;
    while ((option = getopt(argc, argv, "m:a:p:H:V:A:L:b:r:R:i:h")) != -1) {
        switch (option) {
        case 'm': options.server.mediaDirectory = optarg; break;
        case 'a': options.server.address = optarg; break;
        case 'p':
            if (!parseNumber(optarg, 65535, number) || number == 0)
                return usage();
            options.server.port = static_cast<unsigned>(number);
            break;
        case 'H': options.host = optarg; break;
        case 'V':
            if (!codecsim::parseVideoKind(optarg, options.server.video))
                return usage();
            break;
        case 'A':
            if (!codecsim::parseAudioKind(optarg, options.server.hiAudio))
                return usage();
            break;
        case 'L':
            if (!codecsim::parseAudioKind(optarg, options.server.loAudio))
                return usage();
            loAudioGiven = true;
            break;
        case 'b':
            if (!parseNumber(optarg, 600000, number))
                return usage();
            options.bootMs = number;
            break;
        case 'r':
        case 'R':
            if (!parseNumber(optarg, UINT32_MAX, number))
                return usage();
            (option == 'r' ? options.mainRate : options.proxyRate) = static_cast<uint32_t>(number);
            break;
        case 'i': options.interface = optarg; break;
        default: return usage();
        }
    }
    if (options.server.mediaDirectory.empty() || optind != argc)
        return usage();
    if (!loAudioGiven)
        options.server.loAudio = options.server.hiAudio;

    setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGPIPE, SIG_IGN);
    runBoard(options);
    return 0;
}
