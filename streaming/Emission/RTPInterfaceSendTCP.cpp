// Our version of live555's RTPInterface::sendDataOverTCP.
//
// live555 sends each interleaved RTP/RTCP packet as two calls: the 4-byte
// '$' header (force flag off), then the packet (force flag on). A socket that
// takes only part of either would leave a truncated frame in the RTSP
// connection, so we complete it with one blocking send bounded by a 5 s send
// time-out and report when even that fails. Runs on the thread of the live555
// loop that owns the server; it can hold that loop for at most about 5 s.
//
// This definition replaces live555's own by ELF interposition: the library
// exports the symbol with exactly live555's signature, and programs link this
// library ahead of libliveMedia.

#pragma GCC visibility push(default)
#include <RTPInterface.hh>
#include <TLSState.hh>
#include <GroupsockHelper.hh>
#include <UsageEnvironment.hh>
#pragma GCC visibility pop

#include <cerrno>
#include <sys/socket.h>
#include <sys/time.h>

namespace {

const int SEND_COMPLETION_TIMEOUT_SECONDS = 5;

int sendSome(int socketNum, TLSState* tlsState, u_int8_t const* data, unsigned size)
{
    if (tlsState != nullptr && tlsState->isNeeded)
        return tlsState->write(reinterpret_cast<char const*>(data), size);
    return static_cast<int>(send(socketNum, data, size, MSG_NOSIGNAL));
}

} // namespace

#pragma GCC visibility push(default)
Boolean RTPInterface::sendDataOverTCP(int socketNum, TLSState* tlsState, u_int8_t const* data,
                                      unsigned dataSize, Boolean forceSendToSucceed)
{
    if (dataSize == 0)
        return True;

    int sent = sendSome(socketNum, tlsState, data, dataSize);
    if (sent >= 0 && static_cast<unsigned>(sent) >= dataSize)
        return True;

    if (sent <= 0) {
        // Nothing went out. A header is never forced: live555 then skips the
        // packet, which keeps the interleaved stream whole.
        if (!(forceSendToSucceed && envir().getErrno() == EAGAIN))
            return False;
        sent = 0;
    }

    unsigned remaining = dataSize - static_cast<unsigned>(sent);
    makeSocketBlocking(socketNum);
    struct timeval timeout = {SEND_COMPLETION_TIMEOUT_SECONDS, 0};
    setsockopt(socketNum, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    int rest = sendSome(socketNum, tlsState, data + sent, remaining);
    makeSocketNonBlocking(socketNum);

    if (rest >= 0 && static_cast<unsigned>(rest) == remaining)
        return True;

    envir() << " - FAILED - WRITE OUTPUT SOCKET: " << socketNum << ", ERRNO = " << envir().getErrno()
            << ", BYTES = " << remaining << "\n";
    return False;
}
#pragma GCC visibility pop
