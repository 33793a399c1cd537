#pragma once
// How a TS relay reports to its manager. The TS manager implements it; each
// TS relay keeps a weak reference (a report to a manager that is gone is
// dropped).
//
// Thread: the TS streaming thread, from live555 callbacks or from inside a
// connect or stop the manager is making (then with its relay-list lock held).

#include <string>

namespace Veltora {

class RTPRelayPlayCompletion {
public:
    virtual ~RTPRelayPlayCompletion() = default;

    // The relay's connect and start ended: PLAY succeeded (ok), or any step
    // failed, the streams were unusable, or the relay had been cancelled.
    virtual void handlePlayCompletion(const std::string& name, bool ok) = 0;
    // The relay's stop completed; it is RELAY_STATE_IDLE again.
    virtual void handleTeardownCompletion(const std::string& name, bool ok) = 0;
    // The relay's retry delay ran out.
    virtual void retryConnection(const std::string& name) = 0;
};

} // namespace Veltora
