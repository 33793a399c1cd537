#pragma once
// The relay of TS mode: its RTSPClientForTS pulls the source's streams,
// multiplexes them into one transport stream and sends it as RTP/TS or
// UDP/TS. The relay keeps the state machine, checks the input streams when
// the connection completes, starts the output at once, and reports every
// outcome to the TS manager through RTPRelayPlayCompletion.
//
// Threads: built (with its client) in the host thread that adds it, under
// the manager's event-queue lock; everything else, the client's callbacks
// and the retry timer included, runs on the TS streaming thread inside the
// StreamingEnv loop. Host threads only read the state, the mux mode and the
// statistics (under the manager's relay-list lock). Made with createObject.

#include "Management/RTPRelay.h"
#include "Management/RTPRelayCallback.h"
#include "Management/RTPRelayPlayCompletion.h"

#include <memory>
#include <string>

namespace Veltora {

class RTSPClientForTS;
class StreamingEnv;

class RTPRelayForTS : public RTPRelay, public RTPRelayCallback {
public:
    // `env` must exist: its RTSP port and environment serve the client.
    RTPRelayForTS(const std::string& controlName, unsigned relayId, const std::string& link, const std::string& name,
                  std::shared_ptr<NicEnum> nicEnum, std::shared_ptr<StreamingEnv> env,
                  std::shared_ptr<RTPRelayPlayCompletion> completion);
    ~RTPRelayForTS() override;

    // Drops a pending retry.
    void reset() override;

    // DESCRIBE and SETUP through the client; only in RELAY_STATE_IDLE. The
    // outcome arrives in handleConnectCompletion.
    void connect() override;
    // Hands the destinations to the client and starts the output and PLAY;
    // only in RELAY_STATE_CONNECTED.
    void start() override;
    // The client's stopStreaming, whatever the state; RELAY_STATE_IDLE
    // comes with the teardown completion.
    void stop() override;
    // RELAY_STATE_CANCEL, whatever the state.
    void cancel() override;
    // RELAY_STATE_STREAMING once started and every source delivered, then
    // the base's statistics.
    void updateStats(std::shared_ptr<Event> event) override;
    // Asks the manager to queue a new connection.
    void retryConnection() override;
    // Kept for the next connection; only in RELAY_STATE_IDLE.
    void setMuxMode(uint32_t mode, uint32_t rate) override;
    // The client's mode (MUX_MODE_SIMPLE before any). Any thread.
    uint32_t getMuxMode() override;

    // RTPRelayCallback, from the client.
    void handleConnectCompletion(bool ok) override;
    void handlePlayCompletion(bool ok) override;
    void handleTeardownCompletion(bool ok) override;

private:
    RTSPClientForTS& client() const;
    // Reports to the manager, if it still exists.
    void reportPlay(bool ok);

    std::weak_ptr<RTPRelayPlayCompletion> m_playCompletion;
    // Whether connect has handed the client this relay for its completions.
    bool m_clientBound = false;
};

} // namespace Veltora
