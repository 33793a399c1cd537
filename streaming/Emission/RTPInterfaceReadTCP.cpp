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
    tcpSocketNum = socket;
    tcpStreamChannelId = fNextTCPReadStreamChannelId;
    packetReadWasIncomplete = False;
    bytesRead = 0;
    const auto key = std::make_pair(static_cast<const RTPInterface*>(this), socket);

    std::unique_lock<std::mutex> lock(g_mutex);
    Partial& partial = g_partials[key];
    const ino_t inode = inodeOf(socket);
    const bool continued = partial.remaining != 0 && partial.remaining == fNextTCPReadSize && partial.inode == inode;
    if (!continued) {
        partial.inode = inode;
        partial.remaining = fNextTCPReadSize;
        partial.bytes.clear();
    }

    // Given up: the frame cannot be handed over whole, or the slot is not
    // this socket's any more. Its client reads on from its next '$'.
    auto giveUp = [&]() -> Boolean {
        g_partials.erase(key);
        fNextTCPReadSize = 0;
        fNextTCPReadStreamSocketNum = -1;
        return False;
    };
    if (partial.bytes.size() + partial.remaining > bufferMaxSize)
        return giveUp();

    size_t got = 0;
    bool failed = false;
    while (partial.remaining > 0) {
        const size_t at = partial.bytes.size();
        partial.bytes.resize(at + partial.remaining);
        socklen_t addressSize = sizeof fromAddress;
        const ssize_t n = recvfrom(socket, partial.bytes.data() + at, partial.remaining, 0,
                                   reinterpret_cast<struct sockaddr*>(&fromAddress), &addressSize);
        partial.bytes.resize(at + (n > 0 ? static_cast<size_t>(n) : 0));
        if (n <= 0) {
            failed = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
            break;
        }
        partial.remaining -= static_cast<unsigned>(n);
        got += static_cast<size_t>(n);
    }
    if (failed || (continued && got == 0))
        return giveUp();
    fNextTCPReadSize = partial.remaining;
    if (partial.remaining > 0) {
        // More to come: the reader is handed nothing until the frame is whole.
        packetReadWasIncomplete = True;
        return True;
    }
    std::vector<unsigned char> frame;
    frame.swap(partial.bytes);
    g_partials.erase(key);
    lock.unlock();
    fNextTCPReadStreamSocketNum = -1;
    memcpy(buffer, frame.data(), frame.size());
    bytesRead = static_cast<unsigned>(frame.size());
    if (fAuxReadHandlerFunc != nullptr)
        (*fAuxReadHandlerFunc)(fAuxReadHandlerClientData, buffer, bytesRead);
    return True;
}
#pragma GCC visibility pop
