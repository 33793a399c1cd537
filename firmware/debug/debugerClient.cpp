#include "debugerClient.h"

#include "debug/debuger.h"
#include "pcodeServer/netUtils.h"
#include "shared/crc/src/crc.h"
#include "qrdBytes.h"
#include "qrdTime.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The outgoing header, then the incoming reply.
uint8_t dbgBuffer[DBG_CLIENT_BUFFER_SIZE];
// Set when a reply did not come whole: a late reply would be taken for the
// next request's, so nothing more is sent on the connection.
bool connectionLost = false;
// Set by the first reply byte on the connection: the server has taken it, so
// no later reply waits for the server's turn.
bool connectionServed = false;
// What the connect took of the first-answer wait.
uint64_t connectTookMs = 0;
// More unasked bytes than this between two requests: a server that sends
// without end, given up rather than read for ever.
const size_t DBG_CLIENT_MAX_STALE_BYTES = 64 * 1024;

int firstReplyWaitMs()
{
    uint64_t left = connectTookMs < DBG_CLIENT_FIRST_ANSWER_MS ? DBG_CLIENT_FIRST_ANSWER_MS - connectTookMs : 0;
    return static_cast<int>(left > DBG_CLIENT_REPLY_TIMEOUT_MS ? left : DBG_CLIENT_REPLY_TIMEOUT_MS);
}

void loseConnection(const char* why, uint32_t address)
{
    connectionLost = true;
    fprintf(stderr, "register debug server: %s (request for 0x%x); no further requests are sent\n", why, address);
}

// Bytes already waiting before a request belong to no reply of its (an
// earlier reply longer than its request asked for): dropped, so that the
// next reply is read from its own first byte.
bool dropStaleBytes(int socketFd, uint32_t address)
{
    size_t dropped = 0;
    const char* lost = nullptr;
    for (;;) {
        uint8_t scrap[256];
        ssize_t n = recv(socketFd, scrap, sizeof scrap, MSG_DONTWAIT);
        if (n > 0) {
            dropped += static_cast<size_t>(n);
            if (dropped <= DBG_CLIENT_MAX_STALE_BYTES)
                continue;
            lost = "it sends without being asked";
        } else if (n == 0) {
            lost = "the connection ended";
        } else if (errno == EINTR) {
            continue;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
            lost = strerror(errno);
        }
        break;
    }
    if (dropped > 0)
        fprintf(stderr, "register debug server: %zu bytes beyond its last reply dropped\n", dropped);
    if (lost != nullptr) {
        loseConnection(lost, address);
        return false;
    }
    return true;
}

// Sends the header (one send) and the data of a write (a second one).
bool sendRequest(int socketFd, uint8_t cmd, uint32_t devId, uint32_t address, uint8_t size, const void* data,
                 size_t dataLength)
{
    if (connectionLost || !dropStaleBytes(socketFd, address))
        return false;
    dbgBuffer[0] = DBG_PROTO_START_OF_PACKET;
    dbgBuffer[1] = cmd;
    dbgBuffer[2] = static_cast<uint8_t>(devId);
    putBe32(dbgBuffer + 3, address);
    dbgBuffer[7] = size;
    putBe16(dbgBuffer + 8, crc_CalculateCCITT16(dbgBuffer, 8));
    if (!sendAll(socketFd, dbgBuffer, DBG_HEADER_SIZE) || (dataLength != 0 && !sendAll(socketFd, data, dataLength))) {
        loseConnection(strerror(errno), address);
        return false;
    }
    return true;
}

// Collects up to `expected` reply bytes into dbgBuffer, stopping early after
// a first byte of 0xFF (a refusal has no data). False, the connection given
// up, when the socket fails, the connection ends or no byte comes in time
// before all have arrived.
bool collectReply(int socketFd, size_t expected, uint32_t address)
{
    size_t got = 0;
    while (got < expected && !(got > 0 && dbgBuffer[0] == DBG_PROTO_NACK)) {
        // Answer limits: QRD_TIME_SCALE does not shorten them, or a server
        // that is merely slow (a loaded machine) would read as a failed
        // register. Until the server has answered once, the connection may
        // still wait in its backlog behind another client: the first-answer
        // wait, less what the connect took of it, never less than the reply
        // limit.
        const int waitMs = connectionServed ? DBG_CLIENT_REPLY_TIMEOUT_MS : firstReplyWaitMs();
        pollfd ready = {socketFd, POLLIN, 0};
        int rc = poll(&ready, 1, waitMs);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc == 0) {
            // The first reply's wait is counted from the connect.
            char why[64];
            snprintf(why, sizeof why, "no reply within %d ms",
                     connectionServed ? waitMs : waitMs + static_cast<int>(connectTookMs));
            loseConnection(why, address);
            return false;
        }
        if (rc < 0) {
            loseConnection(strerror(errno), address);
            return false;
        }
        ssize_t n = recv(socketFd, dbgBuffer + got, expected - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            loseConnection(n == 0 ? "the connection ended before the reply" : strerror(errno), address);
            return false;
        }
        got += static_cast<size_t>(n);
        connectionServed = true;
    }
    return true;
}

// Both acknowledges: 0x00, and 0x01 of a device whose properties say
// little-endian (its words travel low byte first all the same).
bool acknowledged(uint8_t statusByte)
{
    return statusByte == DBG_PROTO_ACK_BIG_ENDIAN || statusByte == DBG_PROTO_ACK_LITTLE_ENDIAN;
}

// The one-byte status reply of a write: true for an acknowledge.
bool writeAcknowledged(int socketFd, uint32_t address)
{
    return collectReply(socketFd, 1, address) && dbgBuffer[0] == DBG_PROTO_ACK;
}

} // namespace

int connectToDebugger(const char* address)
{
    connectionLost = false;
    connectionServed = false;
    uint64_t start = qrdMonotonicMs();
    int fd = connectWithin(address, platform_DBG_SERVER_PORT, DBG_CLIENT_FIRST_ANSWER_MS);
    if (fd < 0 && errno == ETIMEDOUT)
        fprintf(stderr, "register debug server: no connection to %s:%d within %d ms (its queue of waiting clients "
                        "may be full)\n",
                address, platform_DBG_SERVER_PORT, DBG_CLIENT_FIRST_ANSWER_MS);
    connectTookMs = qrdMonotonicMs() - start;
    return fd;
}

int closeDebugger(int socketFd)
{
    return close(socketFd);
}

bool debuggerConnectionLost()
{
    return connectionLost;
}

int readRegister(uint32_t devId, int socketFd, uint32_t address)
{
    if (!sendRequest(socketFd, DBG_PROTO_OPCODE_READ, devId, address, 1, nullptr, 0))
        return -1;
    if (!collectReply(socketFd, 3, address))
        return -1;
    if (!acknowledged(dbgBuffer[0])) {
        printf("failed read 0x%x\n", address);
        return -1;
    }
    return getLe16(dbgBuffer + 1);
}

void readRegistersRange(uint32_t devId, int socketFd, uint32_t first, uint32_t end)
{
    uint32_t line = first;
    printf("0x%04x : ", line);
    int32_t count = static_cast<int32_t>(end - first);
    for (int32_t i = 0; i < count; i++) {
        int value = readRegister(devId, socketFd, first + static_cast<uint32_t>(i));
        printf("0x%04x[%d] ", static_cast<unsigned>(value), value);
        if (i % 16 == 15) {
            if (i + 1 < count) {
                line += 16;
                printf("\n0x%04x : ", line);
            }
        } else if (i % 16 == 7) {
            printf("  ");
        }
    }
    printf("\n");
}

int readRegisterBurst(uint32_t devId, int socketFd, uint32_t address, int count)
{
    if (count < 0) {
        printf("burst read of %d bytes refused: the count must be 0 to %d\n", count, DBG_CLIENT_MAX_SIZE);
        return -1;
    }
    if (count > DBG_CLIENT_MAX_SIZE) {
        printf("Error Burst size limit reached 256 bytes. Changing to 255.\n");
        count = DBG_CLIENT_MAX_SIZE;
    }
    if (!sendRequest(socketFd, DBG_PROTO_OPCODE_READ, devId, address, static_cast<uint8_t>(count), nullptr, 0))
        return -1;
    if (!collectReply(socketFd, 1 + static_cast<size_t>(count), address))
        return -1;
    if (!acknowledged(dbgBuffer[0])) {
        printf("failed read 0x%x\n", address);
        return -1;
    }
    printf("0x");
    for (int i = 0; i < count; i++)
        printf("%02X", dbgBuffer[1 + i]);
    printf("\n");
    return 0;
}

int writeRegister(uint32_t devId, int socketFd, uint32_t address, uint32_t value)
{
    printf("writing 0x%x to 0x%x\n", value, address);
    uint8_t data[2];
    putLe16(data, static_cast<uint16_t>(value));
    if (!sendRequest(socketFd, DBG_PROTO_OPCODE_WRITE, devId, address, 1, data, sizeof data) ||
        !writeAcknowledged(socketFd, address)) {
        printf("failed write 0x%x\n", address);
        return -1;
    }
    return 0;
}

int writeRegisterBurst(uint32_t devId, int socketFd, uint32_t address, const uint8_t* bytes, uint32_t count)
{
    if (count > DBG_CLIENT_MAX_SIZE) {
        // The size byte cannot carry it; a cut size would write fewer bytes
        // than asked and leave the rest to be read as the next request.
        printf("burst write of %u bytes to address 0x%08x refused: one request carries at most %d bytes\n", count,
               address, DBG_CLIENT_MAX_SIZE);
        return -1;
    }
    if (!sendRequest(socketFd, DBG_PROTO_OPCODE_WR_BURST, devId, address, static_cast<uint8_t>(count), bytes, count) ||
        !writeAcknowledged(socketFd, address)) {
        printf("failed write to address 0x%08x\n", address);
        return -1;
    }
    return 0;
}

int writeRegisterS(uint32_t devId, int socketFd, uint32_t address, const uint16_t* values, uint32_t count)
{
    // The size byte holds 255 at most: cut to 8 bits, 300 values would write
    // 44 and report success.
    if (count > DBG_CLIENT_MAX_SIZE) {
        printf("write of %u values to address 0x%x refused: one request carries at most %d\n", count, address,
               DBG_CLIENT_MAX_SIZE);
        return -1;
    }
    if (!sendRequest(socketFd, DBG_PROTO_OPCODE_WRITE, devId, address, static_cast<uint8_t>(count), values,
                     count * 2u) ||
        !writeAcknowledged(socketFd, address)) {
        printf("failed write 0x%x\n", address);
        return -1;
    }
    return 0;
}
