#pragma once
// A relay: one codec stream the library pulls from an RTSP source and sends
// on. RTPRelay is the base of the TS and ES relays: the relay's identity,
// its RTSP client, the state machine (m_relayState), the output
// destinations, one input statistics record per received stream and the
// delayed retry.
//
// A relay is owned by its manager's relay list and made with createObject
// (it hands itself to its client as a shared RTPRelayCallback). Its state
// machine runs on one thread at a time: the TS streaming thread in TS mode,
// the ES manager's command thread in ES mode. Host threads read the state
// and the statistics through the manager's getters, under the manager's
// relay-list lock; the state is atomic and the statistics records are
// guarded by the relay's own m_statsMutex (taken after the list lock).

#include "EventNotifier.h"
#include "Logger.h"
#include "StreamStats.h"
#include "StreamTarget.h"

#include <UsageEnvironment.hh>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Veltora {

class NicEnum;
class RTPRelayCallback;
class RTSPClientConnect;

enum RELAY_STATE {
    RELAY_STATE_INVALID = 0,   // never held by a relay: a name without relay
    RELAY_STATE_IDLE = 1,      // built, or torn down; no session with the source
    RELAY_STATE_CONNECTED = 2, // DESCRIBE and SETUP done with video and audio
    RELAY_STATE_STARTED = 3,   // PLAY sent and output built (TS), or receiving (ES)
    RELAY_STATE_STREAMING = 4, // started, and frames arrived from the source
    RELAY_STATE_CANCEL = 5,    // a TS relay its manager is stopping or removing
    RELAY_STATE_ERROR = 6,     // named by the interface; no relay enters it
};

// "RELAY_STATE_INVALID" ... "RELAY_STATE_ERROR"; "RELAY_STATE_INVALID" for a
// value outside the seven. Static texts.
const char* relayStateText(int state);

class RTPRelay : public EventNotifier {
public:
    static constexpr uint32_t NO_STREAM_INDEX = 0xFFFF;

    // Keeps the id, link and name; the control name, NicEnum and port are
    // for the client the derived constructor builds.
    RTPRelay(const std::string& controlName, uint32_t relayId, const std::string& link, const std::string& name,
             std::shared_ptr<NicEnum> nicEnum, uint32_t port);
    // Unschedules a pending retry, then releases the client, the
    // destinations and the statistics. Any thread (the last owner's).
    ~RTPRelay() override;

    void reset() override = 0;

    // Registers the listener on the relay and on its client, so that it
    // hears the relay's events and the client's errors (lost or idle source).
    void registerListener(std::shared_ptr<EventListener> listener) override;

    // Appends a destination; used at the next start. No check.
    virtual void addDestinationTarget(std::shared_ptr<StreamTarget> target);

    virtual void connect() = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void cancel() = 0;

    // Records one RTPEventSrcStats of a source while streaming: the lost
    // count (expected minus received) and a bit-rate sample.
    virtual void updateStats(std::shared_ptr<Event> event);

    // Schedules retryConnection on the client's scheduler: 5 s after a
    // success or the first failure, then 1 s (15 s while the client reports
    // an idle source). At most one retry is pending.
    virtual void cueRetryEvent();
    // The base retry: connect, start, and cue again when it did not start.
    virtual void retryConnection();

    // The mux mode and rate (bit/s) of a TS relay's next connection; a TS
    // relay takes them only while RELAY_STATE_IDLE. An ES relay has no mux:
    // it ignores them and reports MUX_MODE_SIMPLE.
    virtual void setMuxMode(uint32_t mode, uint32_t rate);
    virtual uint32_t getMuxMode();

    // Forwards to the client (values set here last until the next connect,
    // which sets the reordering delay back to 0).
    bool setRTPReorderingDelay(int microseconds);
    bool setUDPSocketSizeMax(int bytes); // false below 131072
    int getUDPSocketSizeHighest();
    int getUDPSocketSizeMax();
    int getRTPReorderingDelay();
    void getRelayURLs(std::vector<std::string>& urls);

    // Input statistics of the video or audio stream; 0 when there is none.
    double getBitRateMinVideoIn();
    double getBitRateAvgVideoIn();
    double getBitRateMaxVideoIn();
    double getBitRateMinAudioIn();
    double getBitRateAvgAudioIn();
    double getBitRateMaxAudioIn();
    int32_t getPacketLostVideoIn();
    int32_t getPacketLostAudioIn();

    // A copy of the destinations, in the order added (any thread).
    std::vector<std::shared_ptr<StreamTarget>> getDestinations() const
    {
        std::lock_guard<std::mutex> lock(m_destinationsMutex);
        return m_destinations;
    }

    // The state (any thread).
    RELAY_STATE getState() const { return m_relayState.load(); }

    static std::shared_ptr<Logger> logger; // "Veltora.RTPRelay"

    const uint32_t m_relayId;
    const std::string m_link;
    const std::string m_name;

protected:
    // Static task: the retry's expiry, on the thread of the client's scheduler.
    static void wakeUpSchedulerForRetry(void* clientData);
    // The connect of both relays: only in RELAY_STATE_IDLE (else logged),
    // reordering delay 0, then the client's initConnection reporting to
    // `self` (the relay as its callback).
    void openConnection(std::shared_ptr<RTPRelayCallback> self);
    // Unschedules a pending retry; the caller holds m_retryMutex (or runs on
    // the scheduler's thread, as RTPRelayForTS::reset).
    void cancelRetry();

    // Records the client's streams after a successful connect, under
    // m_statsMutex: one statistics record per wrap (an empty record for an
    // empty wrap), the video and audio indexes, the stream count.
    void recordStreams();
    // Empties the records, sets both indexes to NO_STREAM_INDEX and the
    // count to 0, under m_statsMutex.
    void clearStreams();
    void setState(RELAY_STATE state) { m_relayState.store(state); }

    uint32_t m_streamCount;
    std::shared_ptr<RTSPClientConnect> m_client;
    std::atomic<RELAY_STATE> m_relayState;
    std::vector<std::shared_ptr<StreamStats>> m_streamStats;
    uint32_t m_videoIndex;
    uint32_t m_audioIndex;
    std::vector<std::shared_ptr<StreamTarget>> m_destinations;
    mutable std::mutex m_destinationsMutex; // guards m_destinations: an ES relay connects on its own thread
    TaskToken m_retryTask;
    std::mutex m_retryMutex; // guards m_retryTask
    uint32_t m_retryCount;
    std::mutex m_statsMutex; // guards m_streamStats, m_videoIndex, m_audioIndex, m_streamCount

private:
    // The record at the video or audio index, or null; m_statsMutex held.
    StreamStats* streamAt(uint32_t index);
};

} // namespace Veltora
