#include "platformGpio.h"

#include "qrdHwModel.h"
#include "qrdRoot.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

#define GPIO_POLL_MS 10

struct gpioEvents {
    bool model;
    int fd; // the value file, or the model connection watching the line
};

namespace {

// ---- The lowest reads and writes: the sysfs file, or the hardware model ----

// This thread's connection to the model for its GPIO file accesses, kept
// between them: a connection per access (the rear lines are read every
// second) cost the model an accept and a close each time.
struct gpioModelConnection {
    int fd = -1;
    std::string address;
    ~gpioModelConnection()
    {
        if (fd >= 0)
            close(fd);
    }
    void drop()
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
};

// One request on this thread's connection to the model at `address`: its
// result, or a negative errno (*connected false when no connection could be
// made). A connection kept from before that the model closed meanwhile (it
// was restarted) is made again once; a failed request drops the connection.
int gpioModelRequest(const char* address, uint8_t op, const void* payload, uint32_t length, void* reply,
                     uint32_t capacity, uint32_t* replyLength, bool* connected)
{
    thread_local gpioModelConnection connection;
    if (connection.fd >= 0 && connection.address != address)
        connection.drop();
    *connected = false;
    for (int attempt = 0;; attempt++) {
        bool kept = connection.fd >= 0;
        if (!kept) {
            connection.fd = hwModelConnect(address);
            if (connection.fd < 0) {
                *connected = false;
                return -errno;
            }
            connection.address = address;
        }
        *connected = true;
        int rc = hwModelRequest(connection.fd, op, payload, length, reply, capacity, replyLength,
                                HWM_REPLY_TIMEOUT_MS);
        if (rc != -EIO && rc != -ETIMEDOUT) // the model answered: the connection still frames
            return rc;
        connection.drop();
        if (!kept || rc != -EIO || attempt > 0)
            return rc;
    }
}

// The content of a GPIO file (at most `length` bytes): the count read, or -1
// with errno set; *opened tells whether the file could be opened (the
// model: whether it answered for an existing line).
ssize_t gpioFileRead(const char* path, char* buffer, size_t length, bool* opened)
{
    const char* model = hwModelAddress();
    *opened = false;
    if (model == nullptr) {
        int fd = open(qrdPath(path).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return -1;
        *opened = true;
        ssize_t n = read(fd, buffer, length);
        int error = errno;
        close(fd);
        errno = error;
        return n;
    }
    uint32_t got = 0;
    bool connected = false;
    int rc = gpioModelRequest(model, HWM_OP_GPIO_READ, path, static_cast<uint32_t>(strlen(path)), buffer,
                              static_cast<uint32_t>(length), &got, &connected);
    *opened = connected && rc != -ENOENT;
    if (rc < 0) {
        errno = -rc;
        return -1;
    }
    return got < length ? got : static_cast<ssize_t>(length);
}

// Writes a GPIO file: 0, or -1 with errno set; *opened tells whether the
// file could be opened (the model: whether the line exists).
int gpioFileWrite(const char* path, const void* data, size_t length, bool* opened)
{
    const char* model = hwModelAddress();
    *opened = false;
    if (model == nullptr) {
        int fd = open(qrdPath(path).c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            return -1;
        *opened = true;
        ssize_t n = write(fd, data, length);
        int error = errno;
        close(fd);
        errno = error;
        return n < 0 ? -1 : 0;
    }
    size_t pathLength = strlen(path);
    std::vector<uint8_t> payload;
    payload.push_back(static_cast<uint8_t>(pathLength >> 8));
    payload.push_back(static_cast<uint8_t>(pathLength));
    payload.insert(payload.end(), path, path + pathLength);
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    payload.insert(payload.end(), bytes, bytes + length);
    bool connected = false;
    int rc = gpioModelRequest(model, HWM_OP_GPIO_WRITE, payload.data(), static_cast<uint32_t>(payload.size()),
                              nullptr, 0, nullptr, &connected);
    *opened = connected && rc != -ENOENT;
    if (rc < 0) {
        errno = -rc;
        return -1;
    }
    return 0;
}

} // namespace

std::string gpioValuePath(unsigned gpio)
{
    return "/sys/class/gpio/gpio" + std::to_string(gpio) + "/value";
}

std::string gpioEdgePath(unsigned gpio)
{
    return "/sys/class/gpio/gpio" + std::to_string(gpio) + "/edge";
}

void readGpioValue(const char* path, uint8_t* out)
{
    readGpioLine(path, out);
}

int readGpioLine(const char* path, uint8_t* out)
{
    *out = 0;
    char value[2] = {0, 0};
    bool opened = false;
    if (gpioFileRead(path, value, sizeof value, &opened) < 1)
        return opened ? -1 : GPIO_LINE_MISSING;
    *out = value[0] == '0' ? 0 : 1;
    return 0;
}

void writeGpioValue(const char* path, int value)
{
    if (writeGpioLine(path, value) != 0) {
        printf("Cant write pin %s, errno=%d", path, errno);
        fflush(stdout);
    }
}

int writeGpioLine(const char* path, int value)
{
    const char text[2] = {value ? '1' : '0', '\0'};
    bool opened = false;
    return gpioFileWrite(path, text, sizeof text, &opened) != 0 ? -1 : 0;
}

void setGpio(const char* path, int value)
{
    writeGpioValue(path, value);
}

void pulseGpio(const char* path)
{
    writeGpioValue(path, 1);
    writeGpioValue(path, 0);
    writeGpioValue(path, 1);
}

void waitGpioHigh(const char* path)
{
    if (hwModelAddress() != nullptr) {
        char value = 0;
        bool opened = false;
        if (gpioFileRead(path, &value, 1, &opened) != 1)
            return;
        while (value != '1') {
            usleep(GPIO_POLL_MS * 1000);
            if (gpioFileRead(path, &value, 1, &opened) != 1)
                value = 0;
        }
        return;
    }
    int fd = open(qrdPath(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    char value = 0;
    while (value != '1') {
        usleep(GPIO_POLL_MS * 1000);
        if (read(fd, &value, 1) != 1)
            value = 0;
        lseek(fd, 0, SEEK_SET);
    }
    close(fd);
}

int setGpioEdge(const char* edgePath, const char* edge)
{
    bool opened = false;
    return gpioFileWrite(edgePath, edge, strlen(edge), &opened);
}

gpioEvents_t* openGpioEvents(const char* valuePath, uint8_t* value)
{
    const char* model = hwModelAddress();
    char text[2] = {0, 0};
    int fd;
    if (model == nullptr) {
        fd = open(qrdPath(valuePath).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return nullptr;
        if (read(fd, text, sizeof text) < 1)
            text[0] = '0';
    } else {
        fd = hwModelConnect(model);
        if (fd < 0)
            return nullptr;
        int rc = hwModelRequest(fd, HWM_OP_GPIO_WATCH, valuePath, static_cast<uint32_t>(strlen(valuePath)), text,
                                1, nullptr, HWM_REPLY_TIMEOUT_MS);
        if (rc < 0) {
            close(fd);
            errno = -rc;
            return nullptr;
        }
    }
    *value = text[0] == '0' ? 0 : 1;
    return new gpioEvents{model != nullptr, fd};
}

int waitGpioEvent(gpioEvents_t* events, uint8_t* value, int timeoutMs, int wakeFd)
{
    if (events == nullptr)
        return -1;
    char text[2] = {0, 0};
    pollfd wake = {wakeFd, POLLIN, 0};
    nfds_t count = wakeFd >= 0 ? 2 : 1;
    if (events->model) {
        pollfd fds[2] = {{events->fd, POLLIN, 0}, wake};
        pollfd& readable = fds[0];
        int ready = poll(fds, count, timeoutMs);
        if (ready == 0 || (ready > 0 && readable.revents == 0))
            return 0;
        uint8_t op = 0;
        if (ready < 0 || hwModelReceive(events->fd, &op, text, 1, nullptr, HWM_REPLY_TIMEOUT_MS) < 0 ||
            op != HWM_OP_GPIO_EVENT)
            return -1;
    } else {
        pollfd fds[2] = {{events->fd, POLLPRI | POLLERR, 0}, wake};
        pollfd& edge = fds[0];
        int ready = poll(fds, count, timeoutMs);
        if (ready == 0 || (ready > 0 && edge.revents == 0))
            return 0;
        if (ready < 0 || !(edge.revents & POLLPRI))
            return -1;
        lseek(events->fd, 0, SEEK_SET);
        if (read(events->fd, text, sizeof text) < 1)
            return -1;
    }
    *value = text[0] == '0' ? 0 : 1;
    return 1;
}

void closeGpioEvents(gpioEvents_t* events)
{
    if (events == nullptr)
        return;
    close(events->fd);
    delete events;
}
