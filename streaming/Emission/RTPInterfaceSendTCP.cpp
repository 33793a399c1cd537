// Our version of live555's RTPInterface::sendDataOverTCP.
//
// live555 sends each interleaved RTP/RTCP packet as two calls: the 4-byte
// '$' header (force flag off), then the packet (force flag on). Its own
// version completes a partly taken frame with a blocking send (and ours once
// did so for up to 5 s): one client that stops reading then freezes the loop
// that serves every client. Here nothing waits: InterleavedOutput keeps a
// frame's remainder for its socket and writes it when the socket takes data,
// drops whole frames meanwhile, and has a channel that lost a frame resume
// where its client can decode. Runs on the thread of the live555 loop that
// owns the socket.
//
// This definition replaces live555's own by ELF interposition: the library
// exports the symbol with exactly live555's signature, and programs link this
// library ahead of libliveMedia.

#include "InterleavedOutput.h"

#pragma GCC visibility push(default)
#include <RTPInterface.hh>
#include <TLSState.hh>
#include <UsageEnvironment.hh>
#pragma GCC visibility pop

#include <dlfcn.h>

namespace {

// live555's own version, for TLS connections (which the library's servers
// do not offer): a TLS record cannot be kept and finished later here.
using SendDataOverTCP = Boolean (*)(RTPInterface*, int, TLSState*, u_int8_t const*, unsigned, Boolean);

SendDataOverTCP live555Send()
{
    static SendDataOverTCP next = reinterpret_cast<SendDataOverTCP>(
        dlsym(RTLD_NEXT, "_ZN12RTPInterface15sendDataOverTCPEiP8TLSStatePKhjh"));
    return next;
}

} // namespace

#pragma GCC visibility push(default)
Boolean RTPInterface::sendDataOverTCP(int socketNum, TLSState* tlsState, u_int8_t const* data,
                                      unsigned dataSize, Boolean forceSendToSucceed)
{
    if (dataSize == 0)
        return True;
    if (tlsState != nullptr && tlsState->isNeeded) {
        SendDataOverTCP next = live555Send();
        return next != nullptr ? next(this, socketNum, tlsState, data, dataSize, forceSendToSucceed) : False;
    }
    return Veltora::InterleavedOutput::instance().send(envir(), fOwner, socketNum, data, dataSize,
                                                       forceSendToSucceed != False)
               ? True
               : False;
}
#pragma GCC visibility pop
