#pragma once
// The RTP/TS output of a TS relay, as the TS-mode RTSP server re-serves it:
// its RTP sink (SimpleRTPSink, payload type 33 at 90000 Hz) and the RTCP
// instance that reports on it. Implemented by the TS relay's RTSP client.
//
// Thread: the TS streaming thread only (the output and the server both run
// on its live555 loop). The objects returned belong to the implementer: do
// not close them, start or stop them; they stay valid until the next time
// the streaming thread runs the implementer's stop or clean-up, so read them
// again for every use instead of keeping them.

class RTPSink;
class RTCPInstance;

namespace Veltora {

class RTPTarget {
public:
    // The output's sink; null before the output is built, in UDP/TS output
    // and after the relay stopped.
    virtual RTPSink* getRTPSink() = 0;
    // The output's RTCP instance; null when the sink is.
    virtual RTCPInstance* getRTCPInstance() = 0;

protected:
    // Owned through the implementer's own shared pointer, never deleted
    // through this interface.
    ~RTPTarget() = default;
};

} // namespace Veltora
