#pragma once
// How a relay's RTSP client reports the end of its transactions to the
// relay. Both relay kinds implement it as their second base; the client
// keeps a weak reference (a report to a relay that is gone is dropped).
//
// Thread: the one that runs the client's live555 scheduler (the TS
// streaming thread in TS mode), from inside the client's own transactions.

namespace Veltora {

class RTPRelayCallback {
public:
    virtual ~RTPRelayCallback() = default;

    // The DESCRIBE and SETUP chain has ended; ok false when it failed.
    virtual void handleConnectCompletion(bool ok) = 0;
    // The answer to PLAY has arrived (TS: and the output started on success).
    virtual void handlePlayCompletion(bool ok) = 0;
    // The TEARDOWN has ended, or the session was cleaned up without one.
    virtual void handleTeardownCompletion(bool ok) = 0;
};

} // namespace Veltora
