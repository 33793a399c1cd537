#pragma once
// The relay of ES mode: its RTSPClientForES pulls the source's elementary
// streams, its reception thread fills one data queue per stream, and its
// RTPSession describes those streams to the emission thread, which serves
// them again from the library's RTSP server.
//
// connect() and stop() are synchronous: the ES client runs its own live555
// scheduler on the calling thread until each RTSP answer (at most
// RTSPClientForES::ANSWER_LIMIT_SECONDS per request), so that the caller
// reads the outcome in the state when they return. Between start() and
// stop() the reception thread runs that scheduler instead; the two never
// run it at once.
//
// Threads: built, and registerListener called, in the host thread that adds
// the relay; connect, start, stop and reset on the relay's exchange thread
// (StreamingManagerForES), one at a time; addDestinationTarget and
// updateStats on the ES manager's command thread, never while one of those
// runs for the relay (except addDestinationTarget: the destinations have a
// lock of their own). Host threads only read the state and the statistics.
// Made with createObject.
//
// Errors of the relay's client and reception thread reach the listener as
// RelayEventError, which names this relay beyond doubt: a worker loop of
// the reception thread reports its own failures with code 0, which would
// otherwise name relay 0.

#include "EventError.h"
#include "EventListener.h"
#include "Management/RTPRelay.h"
#include "Management/RTPRelayCallback.h"

#include <memory>
#include <string>

namespace Veltora {

class RTPReceptionThread;
class RTPSession;
class RTSPClientForES;

// An error of one relay's own parts; m_code is the relay's id.
class RelayEventError : public EventError {
public:
    RelayEventError(const std::string& message, uint32_t relayId) : EventError(message, relayId) {}
};

class RTPRelayForES : public RTPRelay, public RTPRelayCallback {
public:
    // Starts the relay's reception thread (waiting for work; ThreadWorker:
    // up to 5 s) and builds its client. `port`: the emission server's RTSP
    // port; rxTCP / txTCP: RTP over the RTSP connection in and out.
    RTPRelayForES(const std::string& controlName, unsigned relayId, const std::string& link, const std::string& name,
                  std::shared_ptr<NicEnum> nicEnum, unsigned port, bool rxTCP, bool txTCP);
    // Releases the session and the reception thread (which ends its run and
    // its thread, up to 30 s each), then the client (TEARDOWN if one is due).
    ~RTPRelayForES() override;

    // Drops the reception thread's data queues.
    void reset() override;
    // On the relay, then (through the tagging forwarder) on the client and
    // the reception thread. Before start().
    void registerListener(std::shared_ptr<EventListener> listener) override;

    // DESCRIBE and SETUP inside the call; RELAY_STATE_CONNECTED on success,
    // RELAY_STATE_IDLE otherwise. Only in RELAY_STATE_IDLE.
    void connect() override;
    // PLAY, then the reception run; RELAY_STATE_STARTED only when PLAY was
    // answered. Only in RELAY_STATE_CONNECTED.
    void start() override;
    // Ends the reception run (if started), releases the session, then
    // TEARDOWN inside the call; RELAY_STATE_IDLE on return, whatever the
    // state it was called in.
    void stop() override;
    // Nothing: an ES relay never cancels.
    void cancel() override;
    // RELAY_STATE_STREAMING once started and a frame arrived, then the
    // base's statistics.
    void updateStats(std::shared_ptr<Event> event) override;

    // RTPRelayCallback, from the client, inside connect() and stop().
    void handleConnectCompletion(bool ok) override;
    void handlePlayCompletion(bool ok) override;
    void handleTeardownCompletion(bool ok) override;

    // What the manager hands to the emission thread: empty before the first
    // successful connect and after stop(). Command thread.
    std::shared_ptr<RTPSession> getRTPSession() const { return m_rtpSession; }
    // The relay's reception thread (never empty).
    std::shared_ptr<RTPReceptionThread> receptionThread() const { return m_receptionThread; }

private:
    RTSPClientForES& client() const;
    // The client's stopStreaming; on return the relay is RELAY_STATE_IDLE.
    void closeConnection();

    std::shared_ptr<RTPReceptionThread> m_receptionThread;
    std::shared_ptr<RTPSession> m_rtpSession;
    std::shared_ptr<EventListener> m_errorTag; // forwards the parts' events to the listener
};

} // namespace Veltora
