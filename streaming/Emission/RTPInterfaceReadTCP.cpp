// Our version of live555's RTPInterface::handleRead, for what comes in
// interleaved in an RTSP connection (RTP and RTCP over TCP).
//
// An RTSP server's RTCP instance is shared by every client of a stream, and
// so is the one slot in which live555 notes the interleaved frame being
// read (its size and socket). A frame that comes in parts (common: players
// built on live555 write the '$' header and the packet apart) leaves that
// slot to the next client whose frame comes meanwhile; live555 then reads
// one client's frame from another's socket, adds the parts of frames of
// several clients in the instance's buffer until it is full (from then on
// the instance reads nothing, for any client), or, for a frame announced
// longer than its client sends (junk, a frame read out of step), keeps the
// loop calling a client whose data it never reads. Either way every client
// of the stream loses its receiver reports, and 15 s later its session.
//
// Here each frame is read whole before its reader gets it, its parts
// waiting per interface and socket; what a frame brings never reaches
// another client's. A frame whose slot another socket has taken (the call
// finds nothing to read where the slot points) is given up, and so is one
// announced longer than its reader's buffer: the slot is freed, and the
// client that sent it reads on from its next '$' (only it loses data).
//
// Reads from UDP and over TLS are live555's own. Replaces live555's
// function by ELF interposition, as RTPInterfaceSendTCP.cpp does.

#pragma GCC visibility push(default)
#include <RTPInterface.hh>
#include <TLSState.hh>
#include <UsageEnvironment.hh>
#pragma GCC visibility pop

#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <map>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace {

using HandleRead = Boolean (*)(RTPInterface*, unsigned char*, unsigned, unsigned&, struct sockaddr_storage&, int&,
                               unsigned char&, Boolean&);

HandleRead live555Read()
{
    static HandleRead next = reinterpret_cast<HandleRead>(
        dlsym(RTLD_NEXT, "_ZN12RTPInterface10handleReadEPhjRjR16sockaddr_storageRiRhS5_"));
    return next;
}

// The parts of one frame read so far, for one interface and socket.
struct Partial {
    ino_t inode = 0;        // the socket's identity: its number is reused once it closes
    unsigned remaining = 0; // bytes of the frame still to come
    std::vector<unsigned char> bytes;
};

std::mutex g_mutex;
std::map<std::pair<const RTPInterface*, int>, Partial> g_partials;

ino_t inodeOf(int socket)
{
    struct stat status;
    return fstat(socket, &status) == 0 ? status.st_ino : 0;
}

} // namespace

#pragma GCC visibility push(default)
Boolean RTPInterface::handleRead(unsigned char* buffer, unsigned bufferMaxSize, unsigned& bytesRead,
                                 struct sockaddr_storage& fromAddress, int& tcpSocketNum,
                                 unsigned char& tcpStreamChannelId, Boolean& packetReadWasIncomplete)
{
    if (fNextTCPReadStreamSocketNum < 0 || (fNextTCPReadTLSState != nullptr && fNextTCPReadTLSState->isNeeded)) {
        HandleRead next = live555Read();
        if (next == nullptr) {
            bytesRead = 0;
            packetReadWasIncomplete = False;
            return False;
        }
        return next(this, buffer, bufferMaxSize, bytesRead, fromAddress, tcpSocketNum, tcpStreamChannelId,
                    packetReadWasIncomplete);
    }

    const int socket = fNextTCPReadStreamSocketNum;
    // A report is known by where it came from: over TCP, as live555 names
    // it, the connection's peer (recvfrom gives no address on a stream).
    socklen_t peerSize = sizeof fromAddress;
    if (getpeername(socket, reinterpret_cast<struct sockaddr*>(&fromAddress), &peerSize) != 0)
        memset(&fromAddress, 0, sizeof fromAddress);
    tcpSocketNum = socket;
    tcpStreamChannelId = fNextTCPReadStreamChannelId;
    packetReadWasIncomplete = False;
    bytesRead = 0;
    const auto key = std::make_pair(static_cast<const RTPInterface*>(this), socket);

    // Given up: the frame cannot be handed over whole, or the slot is not
    // this socket's any more. Its client reads on from its next '$'.
    auto giveUp = [this]() -> Boolean {
        fNextTCPReadSize = 0;
        fNextTCPReadStreamSocketNum = -1;
        return False;
    };
    auto handOver = [&](unsigned size) -> Boolean {
        fNextTCPReadSize = 0;
        fNextTCPReadStreamSocketNum = -1;
        bytesRead = size;
        if (fAuxReadHandlerFunc != nullptr)
            (*fAuxReadHandlerFunc)(fAuxReadHandlerClientData, buffer, bytesRead);
        return True;
    };
    auto receive = [&](unsigned char* into, unsigned want, bool& failed) -> unsigned {
        unsigned got = 0;
        while (got < want) {
            const ssize_t n = recv(socket, into + got, want - got, 0);
            if (n <= 0) {
                failed = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
                break;
            }
            got += static_cast<unsigned>(n);
        }
        return got;
    };

    std::unique_lock<std::mutex> lock(g_mutex);
    auto found = g_partials.find(key);
    if (found != g_partials.end() &&
        (found->second.remaining != fNextTCPReadSize || found->second.inode != inodeOf(socket))) {
        // What was begun before on this socket was given up.
        g_partials.erase(found);
        found = g_partials.end();
    }
    bool failed = false;
    if (found == g_partials.end()) {
        // A new frame: straight into the reader's buffer when it is all there.
        const unsigned size = fNextTCPReadSize;
        if (size > bufferMaxSize)
            return giveUp();
        const unsigned got = receive(buffer, size, failed);
        if (failed)
            return giveUp();
        if (got == size) {
            lock.unlock();
            return handOver(size);
        }
        // More to come: the reader is handed nothing until the frame is whole.
        Partial& partial = g_partials[key];
        partial.inode = inodeOf(socket);
        partial.bytes.assign(buffer, buffer + got);
        partial.remaining = size - got;
        fNextTCPReadSize = partial.remaining;
        packetReadWasIncomplete = True;
        return True;
    }

    Partial& partial = found->second;
    if (partial.bytes.size() + partial.remaining > bufferMaxSize) {
        g_partials.erase(found);
        return giveUp();
    }
    const size_t at = partial.bytes.size();
    partial.bytes.resize(at + partial.remaining);
    const unsigned got = receive(partial.bytes.data() + at, partial.remaining, failed);
    partial.bytes.resize(at + got);
    if (failed || got == 0) {
        // Nothing where the slot points: another socket's descriptor called,
        // the slot having been this one's.
        g_partials.erase(found);
        return giveUp();
    }
    partial.remaining -= got;
    fNextTCPReadSize = partial.remaining;
    if (partial.remaining > 0) {
        packetReadWasIncomplete = True;
        return True;
    }
    const unsigned size = static_cast<unsigned>(partial.bytes.size());
    memcpy(buffer, partial.bytes.data(), size);
    g_partials.erase(found);
    lock.unlock();
    return handOver(size);
}
#pragma GCC visibility pop
