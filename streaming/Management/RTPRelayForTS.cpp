/*
 * Takes one TS relay through connect, start, streaming and stop by passing each step to its RTSP
 * client and turning the client's completions into state changes and reports to the manager. A
 * good connect completion is checked for video and audio, recorded and followed at once by start;
 * a play completion is passed on as it comes. A stop ends in handleTeardownCompletion, which
 * brings the state back to idle. The manager is held weakly, so each report locks it first and is
 * dropped when it is gone.
 */
#include "Management/RTPRelayForTS.h"

#include "Management/RTSPClientForTS.h"
#include "Management/StreamingEnv.h"
#include "Reception/RTPSourceWrap.h"
#include "createObject.h"

namespace Veltora {

RTPRelayForTS::RTPRelayForTS(const std::string& controlName, unsigned relayId, const std::string& link,
                             const std::string& name, std::shared_ptr<NicEnum> nicEnum,
                             std::shared_ptr<StreamingEnv> env, std::shared_ptr<RTPRelayPlayCompletion> completion)
    : RTPRelay(controlName, relayId, link, name, nicEnum, env->port()), m_playCompletion(completion)
{
    m_client = createObject<RTSPClientForTS>(controlName, name, relayId, nicEnum, env);
}

RTPRelayForTS::~RTPRelayForTS()
{
    VELTORA_LOG_DEBUG(logger, "SESSION[" << m_name << "] RTPRelayForTS destroyed");
}

RTSPClientForTS& RTPRelayForTS::client() const
{
    // The constructor puts an RTSPClientForTS into m_client, which is what makes this unchecked
    // cast valid.
    return static_cast<RTSPClientForTS&>(*m_client);
}

void RTPRelayForTS::reportPlay(bool ok)
{
    if (auto manager = m_playCompletion.lock())
        manager->handlePlayCompletion(m_name, ok);
}

void RTPRelayForTS::reset()
{
    // Under the mutex like every touch of m_retryTask: the destructor may run
    // on another thread.
    std::lock_guard<std::mutex> lock(m_retryMutex);
    cancelRetry();
}

void RTPRelayForTS::setMuxMode(uint32_t mode, uint32_t rate)
{
    // The client builds its multiplexor from the mode when DESCRIBE is answered, so a later change
    // would not reach the running chain.
    if (getState() != RELAY_STATE_IDLE) {
        VELTORA_LOG_ERROR(logger, "SESSION[" << m_name << "] Cannot change mux mode, already connected!");
        return;
    }
    client().setMuxMode(mode, rate);
}

uint32_t RTPRelayForTS::getMuxMode()
{
    return client().getMuxMode();
}

void RTPRelayForTS::connect()
{
    // From here on stop leaves the teardown report to the client.
    m_clientBound = true;
    openConnection(std::dynamic_pointer_cast<RTPRelayForTS>(m_self.lock()));
}

void RTPRelayForTS::start()
{
    if (getState() != RELAY_STATE_CONNECTED) {
        VELTORA_LOG_ERROR(logger, "SESSION[" << m_name << "] RTSP source is not connected, link: " << m_link);
        reportPlay(false);
        return;
    }
    // Handed over at each start, because the client's cleanUp empties its own list.
    for (const auto& destination : m_destinations)
        client().addDestinationTarget(destination);
    // False means the client has made no report itself, so it is made here; after true the outcome
    // comes through handlePlayCompletion.
    if (m_client->startStreaming())
        setState(RELAY_STATE_STARTED);
    else
        reportPlay(false);
}

void RTPRelayForTS::stop()
{
    VELTORA_LOG_DEBUG(logger, "SESSION[" << m_name << "] RELAY STOP");
    m_client->stopStreaming();
    // A client that never connected has no way back to this relay: its stop
    // (no session to tear down) completes here, or the manager would wait
    // for it for ever.
    if (!m_clientBound)
        handleTeardownCompletion(false);
}

void RTPRelayForTS::cancel()
{
    VELTORA_LOG_INFO(logger, "SESSION[" << m_name << "] CANCEL STATE RAISED");
    // Only marks the state. A connect still under way finds the mark in handleConnectCompletion
    // and ends there with a failed report instead of starting.
    setState(RELAY_STATE_CANCEL);
}

void RTPRelayForTS::retryConnection()
{
    if (auto manager = m_playCompletion.lock())
        manager->retryConnection(m_name);
}

void RTPRelayForTS::updateStats(std::shared_ptr<Event> event)
{
    if (getState() == RELAY_STATE_STARTED && client().isStreaming())
        setState(RELAY_STATE_STREAMING);
    RTPRelay::updateStats(std::move(event));
}

void RTPRelayForTS::handleConnectCompletion(bool ok)
{
    if (!ok) {
        VELTORA_LOG_WARN(logger, "SESSION[" << m_name << "] handleConnectCompletion failed");
        reportPlay(false);
        return;
    }
    if (getState() == RELAY_STATE_CANCEL) {
        VELTORA_LOG_WARN(logger, "SESSION[" << m_name << "] handleConnectCompletion cancel state");
        reportPlay(false);
        return;
    }
    const std::vector<std::shared_ptr<RTPSourceWrap>> wraps = m_client->getSourceWraps();
    if (wraps.empty()) {
        VELTORA_LOG_WARN(logger, "SESSION[" << m_name << "] No input streams available");
        reportPlay(false);
        return;
    }
    unsigned video = 0;
    unsigned audio = 0;
    for (const auto& wrap : wraps) {
        if (!wrap)
            continue;
        if (wrap->m_mediumName == "video")
            ++video;
        else if (wrap->m_mediumName == "audio")
            ++audio;
        else if (wrap->m_mediumName == "MP2T") {
            // A transport stream arrives as a single source, so it counts as both: a lone MP2T
            // gives video 1 and audio 1 and passes, while a lone video stream gives 1 and 0 and is
            // refused.
            ++video;
            ++audio;
        }
    }
    if (video == 0)
        VELTORA_LOG_WARN(logger, "SESSION[" << m_name << "] Missing input video stream, invalid connection, closing");
    if (audio == 0)
        VELTORA_LOG_WARN(logger, "SESSION[" << m_name << "] Missing input audio stream, invalid connection, closing");
    if (video == 0 || audio == 0) {
        VELTORA_LOG_WARN(logger, "SESSION[" << m_name << "] Invalid config");
        reportPlay(false);
        return;
    }
    recordStreams();
    // Has to come before start, which refuses any state but this one.
    setState(RELAY_STATE_CONNECTED);
    start();
}

void RTPRelayForTS::handlePlayCompletion(bool ok)
{
    if (ok)
        VELTORA_LOG_DEBUG(logger, "SESSION[" << m_name << "] handlePlayCompletion succeeded");
    else
        VELTORA_LOG_WARN(logger, "SESSION[" << m_name << "] handlePlayCompletion failed");
    reportPlay(ok);
}

void RTPRelayForTS::handleTeardownCompletion(bool ok)
{
    clearStreams();
    // Set before the report, so that the manager hears of a relay that can already connect again.
    setState(RELAY_STATE_IDLE);
    if (auto manager = m_playCompletion.lock())
        manager->handleTeardownCompletion(m_name, ok);
}

} // namespace Veltora
