#include "hwModelServer.h"

#include "hwModel.h"
#include "hwModelInternal.h"
#include "qrdHwModel.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <thread>
#include <vector>

namespace hwmodel {

namespace {

#define SAVE_INTERVAL_US 200000u
#define MAX_I2C_MESSAGES 42

struct Client {
    int fd = -1;
    Bus bus = Bus::None;
    uint16_t slave = 0;
    int watchLine = -1;
    // Scratch of its SPI transfers, kept so that a transfer allocates nothing.
    std::vector<SpiPart> parts;
    std::vector<uint8_t> received;
    std::thread reader;
    bool ended = false; // under the server's mutex: the reader has closed fd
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
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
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
        std::vector<SpiPart>& parts = client.parts;
        parts.resize(payload[0]);
        uint32_t at = 1;
        for (SpiPart& part : parts) {
            if (at + 5 > length)
                return false;
            part.length = be32(payload + at);
            part.tx = payload[at + 4] & HWM_PART_TX;
            part.rx = payload[at + 4] & HWM_PART_RX;
            at += 5;
            part.data.clear();
            if (part.tx) {
                if (part.length > length - at)
                    return false;
                part.data.assign(payload + at, payload + at + part.length);
                at += part.length;
            }
        }
        int rc = model.spiMessage(client.bus, parts);
        // The received bytes of every part, back to back: a message that
        // receives into one part alone (a probe's read) answers with it as it is.
        const SpiPart* receiver = nullptr;
        unsigned receivers = 0;
        for (const SpiPart& part : parts)
            if (part.rx) {
                receiver = &part;
                receivers++;
            }
        if (rc == 0 && receivers == 1) {
            reply(client, op, rc, receiver->data);
            return true;
        }
        std::vector<uint8_t>& received = client.received;
        received.clear();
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

// Handles one message, a whole frame: false when its framing is broken.
bool handleMessage(Model& model, Client& client, const uint8_t* bytes, size_t size)
{
    if (size < 5 || be32(bytes) != size - 4 || size - 4 > HWM_MAX_FRAME)
        return false;
    return handle(model, client, bytes[4], bytes + 5, static_cast<uint32_t>(size - 5));
}

class Server {
public:
    Server(const std::string& stateFile, int wakeFd) : model(stateFile), m_wakeFd(wakeFd) {}

    // Reads the client's requests until it ends, breaks its framing or the
    // server stops; each request is handled under the model's lock. One
    // message is one request: the receive blocks alone (a blocked
    // SOCK_SEQPACKET receive is not woken when the peer takes a reply).
    void read(Client& client)
    {
        std::vector<uint8_t> buffer(4 + HWM_MAX_FRAME);
        for (;;) {
            // MSG_TRUNC: the message's whole size, also when it did not fit.
            ssize_t got = recv(client.fd, buffer.data(), buffer.size(), MSG_TRUNC);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            std::lock_guard<std::mutex> lock(mutex);
            bool dirty = model.dirty();
            int64_t timer = model.nextTimerUs();
            bool framed = static_cast<size_t>(got) <= buffer.size() &&
                          handleMessage(model, client, buffer.data(), static_cast<size_t>(got));
            // The main loop's wait depends on the timers and on a pending save.
            if ((model.dirty() && !dirty) || model.nextTimerUs() != timer) {
                uint64_t one = 1;
                (void)!write(m_wakeFd, &one, sizeof one);
            }
            if (!framed)
                break;
        }
        std::lock_guard<std::mutex> lock(mutex);
        close(client.fd);
        client.fd = -1;
        client.ended = true;
    }

    // A new connection with a reader of its own; the readers of connections
    // that ended are joined first.
    void add(int fd)
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto it = clients.begin(); it != clients.end();) {
            if (it->ended) {
                it->reader.join();
                it = clients.erase(it);
            } else {
                ++it;
            }
        }
        clients.emplace_back();
        Client& client = clients.back();
        client.fd = fd;
        client.reader = std::thread([this, &client] { read(client); });
    }

    // Ends every connection and joins its reader.
    void end()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (Client& client : clients)
                if (client.fd >= 0)
                    shutdown(client.fd, SHUT_RDWR);
        }
        for (Client& client : clients)
            client.reader.join();
        clients.clear();
    }

    Model model;
    std::mutex mutex;          // the model, the client list and every send to a client
    std::list<Client> clients;

private:
    int m_wakeFd;
};

} // namespace

int serve(const std::string& address, const std::string& stateFile, int stopFd, const std::function<void()>& onReady)
{
    int listenFd = listenOn(address);
    if (listenFd < 0)
        return 1;
    int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
        perror("hwmodel: eventfd");
        close(listenFd);
        return 1;
    }
    Server server(stateFile, wakeFd);
    Model& model = server.model;
    model.onLineChange = [&](unsigned line, int, int value) {
        const std::string& edge = model.lineEdge(line);
        bool wanted = edge == "both" || (edge == "rising" && value == 1) || (edge == "falling" && value == 0);
        if (!wanted)
            return;
        uint8_t character = value ? '1' : '0';
        for (Client& client : server.clients)
            if (client.watchLine == static_cast<int>(line) && client.fd >= 0)
                hwModelSendFrame(client.fd, HWM_OP_GPIO_EVENT, true, 0, &character, 1);
    };
    // The codec processor watches its reset line: a hang is asked on that
    // connection, so that it reaches this model's codec alone.
    model.onCodecHang = [&] {
        unsigned asked = 0;
        for (Client& client : server.clients)
            if (client.watchLine == static_cast<int>(GPIO_CODEC_RESET) && client.fd >= 0 &&
                hwModelSendFrame(client.fd, HWM_OP_CODEC_HANG, true, 0, nullptr, 0) == 0)
                asked++;
        return asked;
    };
    if (onReady)
        onReady();

    // This thread accepts connections and runs the model's timers and saves;
    // each connection's requests are read and answered by a thread of its own.
    uint64_t lastSave = model.nowUs();
    for (;;) {
        int timeout = -1;
        {
            std::lock_guard<std::mutex> lock(server.mutex);
            int64_t wake = model.nextTimerUs();
            if (model.dirty() && (wake < 0 || static_cast<uint64_t>(wake) > lastSave + SAVE_INTERVAL_US))
                wake = static_cast<int64_t>(lastSave + SAVE_INTERVAL_US);
            if (wake >= 0) {
                int64_t left = wake - static_cast<int64_t>(model.nowUs());
                timeout = left <= 0 ? 0 : static_cast<int>((left + 999) / 1000);
            }
        }
        pollfd fds[3] = {{stopFd, POLLIN, 0}, {listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        int ready = poll(fds, 3, timeout);
        if (ready < 0 && errno != EINTR) {
            perror("hwmodel: poll");
            break;
        }
        if (ready > 0 && fds[0].revents != 0)
            break;
        if (ready > 0 && (fds[2].revents & POLLIN)) {
            uint64_t count;
            (void)!::read(wakeFd, &count, sizeof count);
        }
        if (ready > 0 && (fds[1].revents & POLLIN)) {
            int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                server.add(fd);
        }
        std::lock_guard<std::mutex> lock(server.mutex);
        model.runTimers();
        if (model.dirty() && model.nowUs() >= lastSave + SAVE_INTERVAL_US) {
            model.save();
            lastSave = model.nowUs();
        }
    }
    server.end();
    model.save();
    close(wakeFd);
    close(listenFd);
    if (address[0] != '@')
        unlink(address.c_str());
    return 0;
}

} // namespace hwmodel
