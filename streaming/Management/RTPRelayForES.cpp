/*
 * Runs an ES relay through connect, start and stop, each finished when the call returns. The
 * client reports back through the callback methods during those calls: a completed connect
 * prepares the reception thread's queues, the RTP session and the statistics, and a completed
 * teardown empties the records and returns the relay to idle. The client's scheduler is driven by
 * the calling thread during RTSP exchanges and by the reception thread between start and stop,
 * which fixes the order of steps in both.
 */
#include "Management/RTPRelayForES.h"

#include "Emission/RTPSession.h"
#include "Reception/RTPReceptionThread.h"
#include "Reception/RTPSourceWrap.h"
#include "Reception/RTSPClientForES.h"
#include "createObject.h"

namespace Veltora {

namespace {

// Hands the events of a relay's client and reception thread on to one
// listener, errors as RelayEventError with the relay's id. Runs on the
// broadcasting thread (the command thread or the reception thread).
class RelayErrorTag : public EventListener {
public:
    RelayErrorTag(std::weak_ptr<EventListener> target, uint32_t relayId) : m_target(std::move(target)), m_relayId(relayId)
    {
    }
    void receive(std::shared_ptr<Event> event) override
    {
        // The tag does not keep the listener alive; once the listener is gone, events are dropped.
        auto target = m_target.lock();
        if (!target)
            return;
        auto error = std::dynamic_pointer_cast<EventError>(event);
        // Errors already carrying the relay's id, and events that are not errors, pass through
        // unchanged.
        if (error && !std::dynamic_pointer_cast<RelayEventError>(error))
            event = createObject<RelayEventError>(error->m_message, m_relayId);
        target->receive(event);
    }

private:
    std::weak_ptr<EventListener> m_target;
    uint32_t m_relayId;
};

} // namespace

RTPRelayForES::RTPRelayForES(const std::string& controlName, unsigned relayId, const std::string& link,
                             const std::string& name, std::shared_ptr<NicEnum> nicEnum, unsigned port, bool rxTCP,
                             bool txTCP)
    : RTPRelay(controlName, relayId, link, name, nicEnum, port)
{
    const std::string threadName = "RTP Reception Thread - Relay: " + name;
    m_receptionThread = createObject<RTPReceptionThread>(name.c_str(), relayId, threadName.c_str(), false);
    m_client = createObject<RTSPClientForES>(controlName, name, relayId, nicEnum, port, rxTCP, txTCP);
}

RTPRelayForES::~RTPRelayForES()
{
    VELTORA_LOG_DEBUG(logger, "SESSION[" << m_name << "] RTPRelayForES destroyed");
    m_rtpSession.reset();
    // The run ends before the client's environment goes with the client.
    if (m_receptionThread->isWorking())
        m_receptionThread->stop();
    m_receptionThread.reset();
}

RTSPClientForES& RTPRelayForES::client() const
{
    // The cast is unchecked; it holds because the constructor puts an RTSPClientForES in m_client.
    return static_cast<RTSPClientForES&>(*m_client);
}

void RTPRelayForES::reset()
{
    m_receptionThread->reset();
}

void RTPRelayForES::registerListener(std::shared_ptr<EventListener> listener)
{
    // Calls EventNotifier directly and not RTPRelay's version, which would also register the bare
    // listener on the client and deliver its errors untagged.
    EventNotifier::registerListener(listener);
    m_errorTag = std::make_shared<RelayErrorTag>(listener, m_relayId);
    m_client->registerListener(m_errorTag);
    m_receptionThread->registerListener(m_errorTag);
}

void RTPRelayForES::connect()
{
    openConnection(std::dynamic_pointer_cast<RTPRelayForES>(m_self.lock()));
}

void RTPRelayForES::start()
{
    if (getState() != RELAY_STATE_CONNECTED) {
        VELTORA_LOG_ERROR(logger, "SESSION[" << m_name << "] RTSP source is not connected, link: " << m_link);
        return;
    }
    // A PLAY that failed or found no answer leaves the relay connected: it
    // is not started, and its manager stops it and tries again.
    if (!m_client->startStreaming()) {
        VELTORA_LOG_ERROR(logger, "SESSION[" << m_name << "] RTSP PLAY failed, relay not started, link: " << m_link);
        return;
    }
    VELTORA_LOG_DEBUG(logger, "SESSION[" << m_name << "] Work RTP reception thread");
    // Must follow startStreaming, which runs the scheduler on this thread while it waits for the
    // answer to PLAY; from here on the reception thread runs it.
    m_receptionThread->work();
    setState(RELAY_STATE_STARTED);
}

void RTPRelayForES::stop()
{
    // The count is nonzero only after a successful connect; otherwise there is no session or run
    // to end. The run ends before closeConnection, whose TEARDOWN needs the scheduler on this
    // thread.
    if (m_streamCount != 0) {
        m_rtpSession.reset();
        if (m_receptionThread->isWorking()) {
            VELTORA_LOG_DEBUG(logger, "SESSION[" << m_name << "] Stop RTP reception thread");
            m_receptionThread->stop();
        }
    }
    closeConnection();
}

void RTPRelayForES::closeConnection()
{
    m_client->stopStreaming();
    // A client without a session sends no TEARDOWN, so no completion came.
    if (getState() != RELAY_STATE_IDLE || m_streamCount != 0)
        handleTeardownCompletion(false);
}

void RTPRelayForES::cancel() {}

void RTPRelayForES::updateStats(std::shared_ptr<Event> event)
{
    // The state moves on before the base is called, because the base ignores events unless the
    // relay is streaming; this way the event that reveals the first frame is counted too.
    if (getState() == RELAY_STATE_STARTED && m_receptionThread->isStreaming())
        setState(RELAY_STATE_STREAMING);
    RTPRelay::updateStats(event);
}

void RTPRelayForES::handleConnectCompletion(bool /*ok*/)
{
    // The streams the client collected decide, not the flag.
    const std::vector<std::shared_ptr<RTPSourceWrap>> wraps = m_client->getSourceWraps();
    if (wraps.empty()) {
        VELTORA_LOG_WARN(logger, "SESSION[" << m_name << "] No input streams available, closing connection");
        // Returning without setting the state is how failure is reported: connect's caller does
        // not find RELAY_STATE_CONNECTED.
        m_client->stopStreaming();
        return;
    }
    unsigned video = 0;
    unsigned audio = 0;
    for (const auto& wrap : wraps) {
        if (!wrap)
            continue;
        video += wrap->m_mediumName == "video";
        audio += wrap->m_mediumName == "audio";
    }
    if (video == 0)
        VELTORA_LOG_WARN(logger, "SESSION[" << m_name << "] Missing input video stream, invalid connection, closing");
    if (audio == 0)
        VELTORA_LOG_WARN(logger, "SESSION[" << m_name << "] Missing input audio stream, invalid connection, closing");
    // Both media are required: a source with one video stream and no audio is closed, just like
    // one with neither.
    if (video == 0 || audio == 0) {
        m_client->stopStreaming();
        return;
    }
    // Comes before the getDataQueue calls below, which ask for queues by position in this same
    // list of wraps.
    m_receptionThread->init(m_client->getEnv(), wraps);
    std::vector<std::shared_ptr<StreamTarget>> destinations = getDestinations();
    m_rtpSession = createObject<RTPSession>(m_relayId, m_name, destinations);
    // Clearing first matters because recordStreams adds to the stream count and leaves the index
    // of a missing medium untouched.
    clearStreams();
    recordStreams();
    for (size_t i = 0; i < wraps.size(); ++i)
        if (wraps[i])
            m_rtpSession->setSourceDataAccess(wraps[i], m_receptionThread->getDataQueue(static_cast<uint32_t>(i)));
    // Set last, so a host thread that reads this state finds the streams already recorded.
    setState(RELAY_STATE_CONNECTED);
}

void RTPRelayForES::handlePlayCompletion(bool /*ok*/) {}

void RTPRelayForES::handleTeardownCompletion(bool /*ok*/)
{
    // Also reached when no TEARDOWN was sent, so it relies on nothing from the session. The flag
    // is ignored: the relay ends idle either way, and reset then drops the data queues.
    clearStreams();
    setState(RELAY_STATE_IDLE);
    reset();
}

} // namespace Veltora
