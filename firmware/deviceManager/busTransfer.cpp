#include "busTransfer.h"

#include "qrdHwModel.h"
#include "qrdRoot.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

// A device file, or a connection to the hardware model standing in for it.
struct busHandle {
    bool model;
    int fd;             // the device file, or the model connection (-1 while broken)
    std::string path;   // the device path, to open again on the model
    std::string address; // the model's socket
    bool slaveSet;
    uint16_t slave;     // the I2C slave selected on this handle
};

namespace {

void putBe16(std::vector<uint8_t>& out, uint16_t value)
{
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

void putBe32(std::vector<uint8_t>& out, uint32_t value)
{
    out.push_back(static_cast<uint8_t>(value >> 24));
    out.push_back(static_cast<uint8_t>(value >> 16));
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

int failWith(int error)
{
    errno = error;
    return -1;
}

// The model connection of a handle, made (again) when needed: the device
// opened and the I2C slave selected as before. -1 with errno set.
int modelConnection(busHandle* handle)
{
    if (handle->fd >= 0)
        return handle->fd;
    int fd = hwModelConnect(handle->address.c_str());
    if (fd < 0)
        return -1;
    int rc = hwModelRequest(fd, HWM_OP_OPEN, handle->path.data(), static_cast<uint32_t>(handle->path.size()),
                            nullptr, 0, nullptr, HWM_REPLY_TIMEOUT_MS);
    if (rc >= 0 && handle->slaveSet) {
        std::vector<uint8_t> payload;
        putBe16(payload, handle->slave);
        rc = hwModelRequest(fd, HWM_OP_I2C_SLAVE, payload.data(), 2, nullptr, 0, nullptr, HWM_REPLY_TIMEOUT_MS);
    }
    if (rc < 0) {
        close(fd);
        return failWith(-rc);
    }
    handle->fd = fd;
    return fd;
}

// One request on the handle's model connection. A lost reply breaks the
// connection's framing, so the connection is dropped and made again later.
int modelRequest(busHandle* handle, uint8_t op, const std::vector<uint8_t>& payload, void* reply,
                 uint32_t capacity, uint32_t* replyLength)
{
    int fd = modelConnection(handle);
    if (fd < 0)
        return -1;
    int rc = hwModelRequest(fd, op, payload.data(), static_cast<uint32_t>(payload.size()), reply, capacity,
                            replyLength, HWM_REPLY_TIMEOUT_MS);
    if (rc == -ETIMEDOUT || rc == -EIO) {
        close(fd);
        handle->fd = -1;
    }
    if (rc < 0)
        return failWith(-rc);
    return rc;
}

// A request whose reply must fill `received` exactly (the read parts of a
// message, back to back): 0, or -1 with errno (EIO for a reply of another
// length).
int modelExchange(busHandle* handle, uint8_t op, const std::vector<uint8_t>& payload, std::vector<uint8_t>& received)
{
    uint32_t length = 0;
    uint32_t wanted = static_cast<uint32_t>(received.size());
    if (modelRequest(handle, op, payload, received.data(), wanted, &length) < 0)
        return -1;
    return length == wanted ? 0 : failWith(EIO);
}

// The request and reply bytes of a model transfer: kept by each thread and
// reused, so that the periodic probes allocate nothing per transfer.
std::vector<uint8_t>& requestScratch()
{
    thread_local std::vector<uint8_t> bytes;
    bytes.clear();
    return bytes;
}

std::vector<uint8_t>& replyScratch(uint32_t length)
{
    thread_local std::vector<uint8_t> bytes;
    bytes.resize(length);
    return bytes;
}

uint8_t* bufferOf(uint64_t address)
{
    return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address));
}

// A part of length 0 is valid on every bus and moves nothing: its buffers
// may be null (an empty vector's data), which memcpy must never see.
void copyPart(void* to, const uint8_t* from, size_t length)
{
    if (length > 0)
        memcpy(to, from, length);
}

} // namespace

busHandle_t* busOpen(const char* osResource)
{
    if (osResource == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    busHandle* handle = new busHandle{false, -1, osResource, "", false, 0};
    const char* model = hwModelAddress();
    if (model == nullptr) {
        handle->fd = open(qrdPath(osResource).c_str(), O_RDWR | O_CLOEXEC);
        if (handle->fd < 0) {
            int error = errno;
            delete handle;
            errno = error;
            return nullptr;
        }
        return handle;
    }
    handle->model = true;
    handle->address = model;
    if (modelConnection(handle) < 0) {
        int error = errno;
        delete handle;
        errno = error;
        return nullptr;
    }
    return handle;
}

int busClose(busHandle_t* handle)
{
    if (handle == nullptr)
        return 0;
    int rc = handle->fd >= 0 ? close(handle->fd) : 0;
    delete handle;
    return rc;
}

int busSpiMessage(busHandle_t* handle, struct spi_ioc_transfer* parts, unsigned count)
{
    if (handle == nullptr)
        return failWith(EBADF);
    if (!handle->model)
        return ioctl(handle->fd, SPI_IOC_MESSAGE(count), parts);
    if (count == 0 || count > 255)
        return failWith(EINVAL);
    std::vector<uint8_t>& payload = requestScratch();
    payload.push_back(static_cast<uint8_t>(count));
    uint32_t receiving = 0;
    const spi_ioc_transfer* receiver = nullptr; // the part that receives, when one alone does
    unsigned receivers = 0;
    for (unsigned i = 0; i < count; i++) {
        const spi_ioc_transfer& part = parts[i];
        uint8_t flags = static_cast<uint8_t>((part.tx_buf ? HWM_PART_TX : 0) | (part.rx_buf ? HWM_PART_RX : 0));
        putBe32(payload, part.len);
        payload.push_back(flags);
        if (part.tx_buf && part.len > 0)
            payload.insert(payload.end(), bufferOf(part.tx_buf), bufferOf(part.tx_buf) + part.len);
        if (part.rx_buf) {
            receiving += part.len;
            receiver = &part;
            receivers++;
        }
    }
    // A message that receives into one part (a probe's read) takes the
    // reply there directly.
    if (receivers == 1) {
        uint32_t length = 0;
        if (modelRequest(handle, HWM_OP_SPI_MESSAGE, payload, bufferOf(receiver->rx_buf), receiving, &length) < 0)
            return -1;
        return length == receiving ? 0 : failWith(EIO);
    }
    std::vector<uint8_t>& received = replyScratch(receiving);
    if (modelExchange(handle, HWM_OP_SPI_MESSAGE, payload, received) < 0)
        return -1;
    uint32_t at = 0;
    for (unsigned i = 0; i < count; i++) {
        if (parts[i].rx_buf) {
            copyPart(bufferOf(parts[i].rx_buf), received.data() + at, parts[i].len);
            at += parts[i].len;
        }
    }
    return 0;
}

int busI2cSlave(busHandle_t* handle, uint16_t address)
{
    if (handle == nullptr)
        return failWith(EBADF);
    if (!handle->model)
        return ioctl(handle->fd, I2C_SLAVE, static_cast<unsigned long>(address));
    std::vector<uint8_t> payload;
    putBe16(payload, address);
    if (modelRequest(handle, HWM_OP_I2C_SLAVE, payload, nullptr, 0, nullptr) < 0)
        return -1;
    handle->slaveSet = true;
    handle->slave = address;
    return 0;
}

int busI2cRdwr(busHandle_t* handle, struct i2c_msg* messages, unsigned count)
{
    if (handle == nullptr)
        return failWith(EBADF);
    if (!handle->model) {
        i2c_rdwr_ioctl_data transfer = {messages, count};
        return ioctl(handle->fd, I2C_RDWR, &transfer) < 0 ? -1 : 0;
    }
    if (count == 0 || count > 255)
        return failWith(EINVAL);
    std::vector<uint8_t>& payload = requestScratch();
    payload.push_back(static_cast<uint8_t>(count));
    uint32_t receiving = 0;
    for (unsigned i = 0; i < count; i++) {
        const i2c_msg& message = messages[i];
        bool read = message.flags & I2C_M_RD;
        putBe16(payload, message.addr);
        putBe16(payload, read ? HWM_I2C_READ : 0);
        putBe16(payload, message.len);
        if (read)
            receiving += message.len;
        else if (message.len > 0)
            payload.insert(payload.end(), message.buf, message.buf + message.len);
    }
    std::vector<uint8_t>& received = replyScratch(receiving);
    if (modelExchange(handle, HWM_OP_I2C_RDWR, payload, received) < 0)
        return -1;
    uint32_t at = 0;
    for (unsigned i = 0; i < count; i++) {
        if (messages[i].flags & I2C_M_RD) {
            copyPart(messages[i].buf, received.data() + at, messages[i].len);
            at += messages[i].len;
        }
    }
    return 0;
}

ssize_t busRead(busHandle_t* handle, void* buffer, size_t length)
{
    if (handle == nullptr)
        return failWith(EBADF);
    if (!handle->model)
        return read(handle->fd, buffer, length);
    std::vector<uint8_t> payload;
    putBe32(payload, static_cast<uint32_t>(length));
    uint32_t got = 0;
    int rc = modelRequest(handle, HWM_OP_READ, payload, buffer, static_cast<uint32_t>(length), &got);
    if (rc < 0)
        return -1;
    return got < length ? got : static_cast<ssize_t>(length);
}

ssize_t busWrite(busHandle_t* handle, const void* data, size_t length)
{
    if (handle == nullptr)
        return failWith(EBADF);
    if (!handle->model)
        return write(handle->fd, data, length);
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    std::vector<uint8_t> payload(bytes, bytes + length);
    return modelRequest(handle, HWM_OP_WRITE, payload, nullptr, 0, nullptr);
}
