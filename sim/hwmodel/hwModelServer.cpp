#include "hwModelServer.h"

#include "hwModel.h"
#include "qrdHwModel.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <list>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace hwmodel {

namespace {

#define SAVE_INTERVAL_US 200000u
#define MAX_I2C_MESSAGES 42

struct Client {
    int fd = -1;
    std::vector<uint8_t> in;
    Bus bus = Bus::None;
    uint16_t slave = 0;
    int watchLine = -1;
};

int listenOn(const std::string& address)
{
    sockaddr_un local;
    memset(&local, 0, sizeof local);
    local.sun_family = AF_UNIX;
    if (address.empty() || address.size() >= sizeof local.sun_path) {
        fprintf(stderr, "hwmodel: socket address \"%s\" is empty or longer than %zu characters\n", address.c_str(),
                sizeof local.sun_path - 1);
        return -1;
    }
    memcpy(local.sun_path, address.data(), address.size());
    socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
    if (address[0] == '@') {
        local.sun_path[0] = '\0';
    } else {
        size = static_cast<socklen_t>(size + 1);
        unlink(address.c_str()); // a socket file left by a model that ended
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), size) != 0 || listen(fd, 16) != 0) {
        fprintf(stderr, "hwmodel: cannot listen on %s: %s\n", address.c_str(), strerror(errno));
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

uint16_t be16(const uint8_t* in)
{
    return static_cast<uint16_t>(in[0] << 8 | in[1]);
}

uint32_t be32(const uint8_t* in)
{
    return static_cast<uint32_t>(in[0]) << 24 | static_cast<uint32_t>(in[1]) << 16 |
           static_cast<uint32_t>(in[2]) << 8 | in[3];
}

void reply(Client& client, uint8_t op, int result, const std::vector<uint8_t>& payload = {})
{
    hwModelSendFrame(client.fd, op, true, result, payload.data(), static_cast<uint32_t>(payload.size()));
}

bool isSpi(Bus bus)
{
    return bus == Bus::Fpga || bus == Bus::Module || bus == Bus::Gs2960 || bus == Bus::Gs2986;
}

// One request of a client; false when its framing is broken (the client is dropped).
bool handle(Model& model, Client& client, uint8_t op, const uint8_t* payload, uint32_t length)
{
    if (model.stalled() && op != HWM_OP_CONTROL)
        return true; // swallowed: the firmware waits for an answer that never comes
    // The text of a request that carries one (a path, a command line).
    auto text = [payload, length] { return std::string(reinterpret_cast<const char*>(payload), length); };
    switch (op) {
    case HWM_OP_OPEN:
        client.bus = Model::busOf(text());
        reply(client, op, client.bus == Bus::None ? -ENOENT : 0);
        return true;
    case HWM_OP_SPI_MESSAGE: {
        if (!isSpi(client.bus)) {
            reply(client, op, -ENOTTY);
            return true;
        }
        if (length < 1)
            return false;
        std::vector<SpiPart> parts(payload[0]);
        uint32_t at = 1;
        for (SpiPart& part : parts) {
            if (at + 5 > length)
                return false;
            part.length = be32(payload + at);
            part.tx = payload[at + 4] & HWM_PART_TX;
            part.rx = payload[at + 4] & HWM_PART_RX;
            at += 5;
            if (part.tx) {
                if (part.length > length - at)
                    return false;
                part.data.assign(payload + at, payload + at + part.length);
                at += part.length;
            }
        }
        int rc = model.spiMessage(client.bus, parts);
        std::vector<uint8_t> received;
        for (const SpiPart& part : parts)
            if (rc == 0 && part.rx)
                received.insert(received.end(), part.data.begin(), part.data.end());
        reply(client, op, rc, received);
        return true;
    }
    case HWM_OP_I2C_SLAVE:
        if (length != 2)
            return false;
        if (client.bus != Bus::I2c) {
            reply(client, op, -ENOTTY);
        } else if (be16(payload) > 0x7F) {
            reply(client, op, -EINVAL);
        } else {
            client.slave = be16(payload);
            reply(client, op, 0);
        }
        return true;
    case HWM_OP_I2C_RDWR: {
        if (length < 1)
            return false;
        if (client.bus != Bus::I2c) {
            reply(client, op, -ENOTTY);
            return true;
        }
        if (payload[0] == 0 || payload[0] > MAX_I2C_MESSAGES) {
            reply(client, op, -EINVAL);
            return true;
        }
        std::vector<I2cMessage> messages(payload[0]);
        uint32_t at = 1;
        for (I2cMessage& message : messages) {
            if (at + 6 > length)
                return false;
            message.address = be16(payload + at);
            message.read = be16(payload + at + 2) & HWM_I2C_READ;
            message.length = be16(payload + at + 4);
            at += 6;
            if (!message.read) {
                if (message.length > length - at)
                    return false;
                message.data.assign(payload + at, payload + at + message.length);
                at += message.length;
            }
        }
        int rc = model.i2cTransfer(messages);
        std::vector<uint8_t> received;
        for (const I2cMessage& message : messages)
            if (rc == 0 && message.read)
                received.insert(received.end(), message.data.begin(), message.data.end());
        reply(client, op, rc, received);
        return true;
    }
    case HWM_OP_READ: {
        if (length != 4)
            return false;
        std::vector<uint8_t> received;
        int rc = client.bus == Bus::None ? -EBADF : model.plainRead(client.bus, client.slave, be32(payload), received);
        reply(client, op, rc, received);
        return true;
    }
    case HWM_OP_WRITE: {
        std::vector<uint8_t> bytes(payload, payload + length);
        reply(client, op, client.bus == Bus::None ? -EBADF : model.plainWrite(client.bus, client.slave, bytes));
        return true;
    }
    case HWM_OP_GPIO_READ: {
        std::string content;
        int rc = model.gpioRead(text(), content);
        reply(client, op, rc, std::vector<uint8_t>(content.begin(), content.end()));
        return true;
    }
    case HWM_OP_GPIO_WRITE: {
        if (length < 2 || be16(payload) > length - 2)
            return false;
        uint16_t pathLength = be16(payload);
        std::string path(reinterpret_cast<const char*>(payload + 2), pathLength);
        std::vector<uint8_t> bytes(payload + 2 + pathLength, payload + length);
        reply(client, op, model.gpioWrite(path, bytes));
        return true;
    }
    case HWM_OP_GPIO_WATCH: {
        int line = model.gpioValueLine(text());
        if (line < 0) {
            reply(client, op, -ENOENT);
            return true;
        }
        client.watchLine = line;
        reply(client, op, 0, {static_cast<uint8_t>(model.lineValue(static_cast<unsigned>(line)) ? '1' : '0')});
        return true;
    }
    case HWM_OP_CONTROL: {
        bool ok = true;
        std::string answer = model.control(text(), ok);
        reply(client, op, ok ? 0 : -EINVAL, std::vector<uint8_t>(answer.begin(), answer.end()));
        return true;
    }
    default:
        reply(client, op, -EINVAL);
        return true;
    }
}

// Takes every whole frame out of the client's input; false when it is broken.
bool drain(Model& model, Client& client)
{
    size_t at = 0;
    bool ok = true;
    while (ok && client.in.size() - at >= 4) {
        uint32_t size = be32(client.in.data() + at);
        if (size < 1 || size > HWM_MAX_FRAME) {
            ok = false;
            break;
        }
        if (client.in.size() - at - 4 < size)
            break;
        ok = handle(model, client, client.in[at + 4], client.in.data() + at + 5, size - 1);
        at += 4 + size;
    }
    client.in.erase(client.in.begin(), client.in.begin() + static_cast<long>(at));
    return ok;
}

} // namespace

int serve(const std::string& address, const std::string& stateFile, int stopFd, const std::function<void()>& onReady)
{
    int listenFd = listenOn(address);
    if (listenFd < 0)
        return 1;
    Model model(stateFile);
    std::list<Client> clients;
    model.onLineChange = [&](unsigned line, int, int value) {
        const std::string& edge = model.lineEdge(line);
        bool wanted = edge == "both" || (edge == "rising" && value == 1) || (edge == "falling" && value == 0);
        if (!wanted)
            return;
        uint8_t character = value ? '1' : '0';
        for (Client& client : clients)
            if (client.watchLine == static_cast<int>(line))
                hwModelSendFrame(client.fd, HWM_OP_GPIO_EVENT, true, 0, &character, 1);
    };
    if (onReady)
        onReady();

    uint64_t lastSave = model.nowUs();
    std::vector<pollfd> fds; // made anew each turn, in the same storage
    for (;;) {
        fds.clear();
        fds.push_back({stopFd, POLLIN, 0});
        fds.push_back({listenFd, POLLIN, 0});
        for (const Client& client : clients)
            fds.push_back({client.fd, POLLIN, 0});
        int64_t wake = model.nextTimerUs();
        if (model.dirty() && (wake < 0 || static_cast<uint64_t>(wake) > lastSave + SAVE_INTERVAL_US))
            wake = static_cast<int64_t>(lastSave + SAVE_INTERVAL_US);
        int timeout = -1;
        if (wake >= 0) {
            int64_t left = wake - static_cast<int64_t>(model.nowUs());
            timeout = left <= 0 ? 0 : static_cast<int>((left + 999) / 1000);
        }
        int ready = poll(fds.data(), fds.size(), timeout);
        if (ready < 0 && errno != EINTR) {
            perror("hwmodel: poll");
            break;
        }
        if (ready > 0 && fds[0].revents != 0)
            break;
        if (ready > 0 && (fds[1].revents & POLLIN)) {
            int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                clients.emplace_back();
                clients.back().fd = fd;
            }
        }
        size_t index = 2;
        for (auto it = clients.begin(); it != clients.end() && ready > 0; index++) {
            // Clients accepted in this turn have no poll entry yet.
            if (index >= fds.size())
                break;
            bool keep = true;
            if (fds[index].revents != 0) {
                uint8_t buffer[16384];
                ssize_t got = recv(it->fd, buffer, sizeof buffer, 0);
                if (got <= 0 && !(got < 0 && errno == EINTR)) {
                    keep = false;
                } else if (got > 0) {
                    it->in.insert(it->in.end(), buffer, buffer + got);
                    keep = drain(model, *it);
                }
            }
            if (!keep) {
                close(it->fd);
                it = clients.erase(it);
            } else {
                ++it;
            }
        }
        model.runTimers();
        if (model.dirty() && model.nowUs() >= lastSave + SAVE_INTERVAL_US) {
            model.save();
            lastSave = model.nowUs();
        }
    }
    model.save();
    for (Client& client : clients)
        close(client.fd);
    close(listenFd);
    if (address[0] != '@')
        unlink(address.c_str());
    return 0;
}

} // namespace hwmodel
