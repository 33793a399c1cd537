/*
 * Carries the frame link's bytes over a serial line, an accepted TCP client or an outgoing TCP
 * connection, with the current peer in port->fd whichever it is. The wake descriptor has to exist
 * first, because accept, read and pause wait on it beside their own event. Opening, accepting and
 * connecting finish their setup on a local descriptor and publish it under writeLock, so a writer
 * finds either -1 or a configured peer. They overwrite fd without closing it, so
 * frameLinkPortClosePeer comes before the next peer.
 */
#include "frameLinkPort.h"
#include "frameLink.h"

#include "common/debugListen.h"
#include "pcodeServer/netUtils.h"
#include "qrdRoot.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

// A peer that takes nothing for this long is treated as gone, so that a
// stalled console can never hold the write lock (and with it the ACKs).
#define FRAME_PORT_WRITE_TIMEOUT_MS 2000

namespace {

struct baudCode_t {
    uint32_t code;
    unsigned rate;
    speed_t speed;
};

// The first entry is also the rate of every code not listed.
const baudCode_t BAUD_CODES[] = {
    {1, 115200, B115200},
    {2, 230400, B230400},
    {4, 460800, B460800},
    {8, 921600, B921600},
};

// Returns a reference into the static table, so it stays valid. Code 4 gives the 460800 entry;
// code 3 matches no entry and gives 115200.
const baudCode_t& baudCode(uint32_t code)
{
    for (const baudCode_t& entry : BAUD_CODES)
        if (entry.code == code)
            return entry;
    return BAUD_CODES[0];
}

} // namespace

speed_t frameLinkPortSpeed(uint32_t code)
{
    return baudCode(code).speed;
}

unsigned frameLinkBaudRate(uint32_t code)
{
    return baudCode(code).rate;
}

int frameLinkPortPrepare(frameLinkPort_t* port)
{
    // Non-blocking, so a wake can never stall the thread that sends it.
    port->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (port->wakeFd < 0) {
        perror("frame link: cannot create its wake descriptor");
        return -1;
    }
    return 0;
}

void frameLinkPortClosePeer(frameLinkPort_t* port)
{
    std::lock_guard<std::mutex> lock(port->writeLock);
    if (port->fd < 0)
        return;
    // The saved settings need an open descriptor, so they go back before the close.
    if (port->transport == FRAME_PORT_SERIAL && port->savedValid)
        tcsetattr(port->fd, TCSANOW, &port->saved);
    port->savedValid = false;
    close(port->fd);
    port->fd = -1;
}

void frameLinkPortRelease(frameLinkPort_t* port)
{
    frameLinkPortClosePeer(port);
    if (port->listenFd >= 0) {
        close(port->listenFd);
        port->listenFd = -1;
    }
    if (port->wakeFd >= 0) {
        close(port->wakeFd);
        port->wakeFd = -1;
    }
}

void frameLinkPortWake(frameLinkPort_t* port)
{
    if (port->wakeFd >= 0) {
        // An eventfd takes exactly eight bytes and adds them to its counter. Pause and read poll
        // the counter without reading it, so a wake also ends their later waits.
        uint64_t one = 1;
        (void)!write(port->wakeFd, &one, sizeof one);
    }
}

bool frameLinkPortPause(frameLinkPort_t* port, uint64_t ms)
{
    struct pollfd wake = {port->wakeFd, POLLIN, 0};
    int ready;
    // A signal restarts the wait with the full time. Any other poll failure ends as false, like a
    // wake.
    do
        ready = poll(&wake, 1, static_cast<int>(ms));
    while (ready < 0 && errno == EINTR);
    return ready == 0;
}

// Raw 8N1 at `code`: BRKINT and IGNPAR only, no output or local processing,
// reads return after 100 ms without data.
static int applySettings(int fd, uint32_t code)
{
    struct termios settings;
    // Starting from zeros keeps flags of the previous user, such as parity, a second stop bit or
    // flow control, out of the new settings.
    memset(&settings, 0, sizeof settings);
    settings.c_iflag = BRKINT | IGNPAR;
    settings.c_oflag = 0;
    settings.c_lflag = 0;
    settings.c_cflag = CS8 | CREAD | CLOCAL;
    cfsetispeed(&settings, frameLinkPortSpeed(code));
    cfsetospeed(&settings, frameLinkPortSpeed(code));
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 1;
    return tcsetattr(fd, TCSANOW, &settings);
}

int frameLinkPortOpenSerial(frameLinkPort_t* port, uint32_t code)
{
    std::string path = qrdPath(port->path);
    // O_NONBLOCK keeps open from waiting for a carrier, and O_NOCTTY keeps the port from becoming
    // the controlling terminal. The flag is cleared below so that VTIME governs reads.
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Copied at once because the calls that follow may change errno.
        int error = errno;
        printf("frame link: cannot open port %s: %s\n", path.c_str(), strerror(error));
        return -error;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    struct termios saved;
    bool savedValid = tcgetattr(fd, &saved) == 0;
    if (applySettings(fd, code) != 0) {
        int error = errno;
        printf("frame link: cannot open port %s: %s\n", path.c_str(), strerror(error));
        close(fd);
        return -error;
    }
    // Drops whatever was queued before the new settings applied, so the first read does not start
    // with bytes received at another rate.
    tcflush(fd, TCIOFLUSH);
    std::lock_guard<std::mutex> lock(port->writeLock);
    port->fd = fd;
    port->saved = saved;
    port->savedValid = savedValid;
    port->baudCode = code;
    return 0;
}

int frameLinkPortSetBaud(frameLinkPort_t* port, uint32_t code)
{
    std::lock_guard<std::mutex> lock(port->writeLock);
    if (port->fd < 0 || port->transport != FRAME_PORT_SERIAL)
        return -1;
    // Compares codes, not rates: going from code 1 to the unlisted code 3 applies 115200 again and
    // records 3. The settings saved at the open are left alone, so closing still restores those.
    if (port->baudCode == code)
        return 0;
    if (applySettings(port->fd, code) != 0) {
        printf("frame link: cannot switch the port to code %u: %s\n", code, strerror(errno));
        return -1;
    }
    port->baudCode = code;
    return 0;
}

void frameLinkPortBreak(frameLinkPort_t* port, unsigned ms)
{
    // Held for the whole break, so no frame bytes are written into it.
    std::lock_guard<std::mutex> lock(port->writeLock);
    if (port->fd >= 0)
        tcsendbreak(port->fd, static_cast<int>(ms));
}

int frameLinkPortListen(frameLinkPort_t* port, uint16_t portNumber)
{
    port->listenFd = debugListenSocket(portNumber, "frame link");
    if (port->listenFd < 0)
        return -1;
    if (listen(port->listenFd, 5) != 0) {
        perror("frame link: cannot listen");
        close(port->listenFd);
        port->listenFd = -1;
        return -1;
    }
    return 0;
}

// Poll only promises some room, so a send larger than that room could still block. This bounds it:
// 2000 ms becomes 2 s and 0 µs.
static void limitSend(int fd)
{
    struct timeval limit = {FRAME_PORT_WRITE_TIMEOUT_MS / 1000, (FRAME_PORT_WRITE_TIMEOUT_MS % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

int frameLinkPortAccept(frameLinkPort_t* port)
{
    int client = waitForClientOrWake(port->listenFd, port->wakeFd);
    // Zero or a negative result means no client to serve, and the caller sees the same -1 for
    // both.
    if (client <= 0)
        return -1;
    limitSend(client);
    std::lock_guard<std::mutex> lock(port->writeLock);
    port->fd = client;
    return 0;
}

bool frameLinkPortClientWaiting(frameLinkPort_t* port)
{
    if (port->listenFd < 0)
        return false;
    struct pollfd pending = {port->listenFd, POLLIN, 0};
    // A zero timeout makes this a pure check; the client stays in the queue for
    // frameLinkPortAccept.
    return poll(&pending, 1, 0) == 1 && (pending.revents & POLLIN);
}

int frameLinkPortConnect(frameLinkPort_t* port, const char* host, uint16_t portNumber)
{
    int fd = connectTo(host, portNumber);
    if (fd < 0)
        return -1;
    limitSend(fd);
    std::lock_guard<std::mutex> lock(port->writeLock);
    port->fd = fd;
    return 0;
}

int frameLinkPortRead(frameLinkPort_t* port, uint8_t* buffer, size_t size, int timeoutMs)
{
    // The write lock is not taken, since holding it through the poll would block writers for up to
    // timeoutMs.
    int fd = port->fd; // only the owner (this thread) replaces it
    if (fd < 0)
        return -1;
    struct pollfd fds[2] = {{fd, POLLIN, 0}, {port->wakeFd, POLLIN, 0}};
    int ready = poll(fds, 2, timeoutMs);
    if (ready < 0)
        return errno == EINTR ? 0 : -1;
    // Tested before the data, so a wake wins even when bytes are waiting.
    if (fds[1].revents != 0)
        return -2;
    if (ready == 0)
        return 0;
    // Data goes before the hang-up flags, so the last bytes of a closing peer are still delivered.
    if (fds[0].revents & POLLIN) {
        ssize_t got = read(fd, buffer, size);
        if (got > 0)
            return static_cast<int>(got);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            return 0;
        // A TCP peer that closed; a serial read that fails or a line hung up
        // (which would otherwise read as an endless run of empty reads).
        bool hungUp = (fds[0].revents & (POLLHUP | POLLERR)) != 0;
        return port->transport == FRAME_PORT_SERIAL && got == 0 && !hungUp ? 0 : -1;
    }
    return (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) ? -1 : 0;
}

int frameLinkPortWrite(frameLinkPort_t* port, const uint8_t* bytes, size_t size)
{
    std::lock_guard<std::mutex> lock(port->writeLock);
    if (port->fd < 0)
        return -1;
    size_t done = 0;
    while (done < size) {
        struct pollfd out = {port->fd, POLLOUT, 0};
        // The limit applies to each wait, not to the whole buffer, so a slow peer that keeps
        // taking bytes may need longer. After -1 part of the buffer may already be out.
        int ready = poll(&out, 1, FRAME_PORT_WRITE_TIMEOUT_MS);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0 || !(out.revents & POLLOUT))
            return -1;
        // MSG_NOSIGNAL turns a closed connection into an error instead of a SIGPIPE that could end
        // the process. A serial descriptor is no socket and needs plain write.
        ssize_t put = port->transport == FRAME_PORT_SERIAL ? write(port->fd, bytes + done, size - done)
                                                           : send(port->fd, bytes + done, size - done, MSG_NOSIGNAL);
        if (put < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return -1;
        }
        // A short write continues where it stopped: 4 of 10 bytes taken leaves 6, sent from offset
        // 4.
        done += static_cast<size_t>(put);
    }
    return 0;
}
