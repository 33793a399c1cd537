/*
 * Holds what the relay kinds share: opening the source, keeping input statistics and retrying
 * after a failure. A retry is a delayed task on the client's own scheduler; when it expires it
 * connects and starts the relay, judges the outcome by the relay's state alone, and cues itself
 * again if the relay did not start. Statistics records sit at the same positions as the client's
 * sources, so an event's source index finds its record directly. The retry token, the statistics
 * and the destinations each have their own mutex.
 */
#include "Management/RTPRelay.h"

#include "Logger4CXX.h"
#include "Management/StreamingEnv.h"
#include "Reception/RTPEventSrcStats.h"
#include "Reception/RTPSourceWrap.h"
#include "Management/RTPRelayCallback.h"
#include "Reception/RTSPClientConnect.h"
#include "createObject.h"

namespace Veltora {

std::shared_ptr<Logger> RTPRelay::logger = Logger4CXX::create("Veltora.RTPRelay");

namespace {

// Retry delays of the base retry, in microseconds.
constexpr int64_t RETRY_FIRST_US = 5000000;
constexpr int64_t RETRY_AGAIN_US = 1000000;
constexpr int64_t RETRY_IDLE_SOURCE_US = 15000000;

// Indexed by the RELAY_STATE value, so the order here must follow the enum.
const char* const STATE_TEXTS[] = {
    "RELAY_STATE_INVALID", "RELAY_STATE_IDLE",   "RELAY_STATE_CONNECTED", "RELAY_STATE_STARTED",
    "RELAY_STATE_STREAMING", "RELAY_STATE_CANCEL", "RELAY_STATE_ERROR",
};

} // namespace

const char* relayStateText(int state)
{
    if (state < RELAY_STATE_INVALID || state > RELAY_STATE_ERROR)
        return STATE_TEXTS[RELAY_STATE_INVALID];
    return STATE_TEXTS[state];
}

RTPRelay::RTPRelay(const std::string& /*controlName*/, uint32_t relayId, const std::string& link,
                   const std::string& name, std::shared_ptr<NicEnum> /*nicEnum*/, uint32_t /*port*/)
    : m_relayId(relayId), m_link(link), m_name(name), m_streamCount(0), m_relayState(RELAY_STATE_IDLE),
      m_videoIndex(NO_STREAM_INDEX), m_audioIndex(NO_STREAM_INDEX), m_retryTask(nullptr), m_retryCount(0)
{
}

RTPRelay::~RTPRelay()
{
    {
        // The retry task holds a bare pointer to this relay, so it has to be unscheduled before
        // the relay goes. That comes before the client is released, because cancelRetry reaches
        // the scheduler through the client.
        std::lock_guard<std::mutex> lock(m_retryMutex);
        cancelRetry();
    }
    m_client.reset();
    m_destinations.clear();
    m_streamStats.clear();
}

void RTPRelay::registerListener(std::shared_ptr<EventListener> listener)
{
    EventNotifier::registerListener(listener);
    // The base constructor leaves the client empty; until a derived constructor has built one,
    // only the relay itself takes the listener.
    if (m_client)
        m_client->registerListener(listener);
}

void RTPRelay::openConnection(std::shared_ptr<RTPRelayCallback> self)
{
    // A relay that is connected, started or cancelled keeps its state here; the refusal is only
    // logged, so callers must look at the state and not expect a result.
    if (getState() != RELAY_STATE_IDLE) {
        VELTORA_LOG_ERROR(logger, "SESSION[" << m_name << "] RTSP source is already connected, link: " << m_link);
        return;
    }
    VELTORA_LOG_DEBUG(logger, "SESSION[" << m_name << "] OPENING: " << m_link);
    m_client->setRTPReorderingDelay(0);
    m_client->initConnection(m_link, self);
}

void RTPRelay::addDestinationTarget(std::shared_ptr<StreamTarget> target)
{
    std::lock_guard<std::mutex> lock(m_destinationsMutex);
    m_destinations.push_back(std::move(target));
}

StreamStats* RTPRelay::streamAt(uint32_t index)
{
    // The pointer returned is borrowed from the vector and holds good only while the caller keeps
    // m_statsMutex, since clearStreams can free the record.
    if (index == NO_STREAM_INDEX || index >= m_streamStats.size())
        return nullptr;
    return m_streamStats[index].get();
}

void RTPRelay::recordStreams()
{
    const std::vector<std::shared_ptr<RTPSourceWrap>> wraps = m_client->getSourceWraps();
    std::lock_guard<std::mutex> lock(m_statsMutex);
    m_streamStats.clear();
    for (size_t i = 0; i < wraps.size(); ++i) {
        if (!wraps[i]) {
            // The empty entry keeps later records at their source's index: with wraps {video,
            // empty, audio}, audio stays at 2, while m_streamCount rises by only 2.
            m_streamStats.push_back(nullptr);
            continue;
        }
        m_streamStats.push_back(createObject<StreamStats>(wraps[i]->m_mediumName));
        // If several streams share a medium, the last one's index is kept, and the input getters
        // report that stream.
        if (wraps[i]->m_mediumName == "video")
            m_videoIndex = static_cast<uint32_t>(i);
        else if (wraps[i]->m_mediumName == "audio")
            m_audioIndex = static_cast<uint32_t>(i);
        // Adds to the existing count, so clearStreams has to run before streams are recorded
        // again.
        ++m_streamCount;
    }
}

void RTPRelay::clearStreams()
{
    std::lock_guard<std::mutex> lock(m_statsMutex);
    m_streamStats.clear();
    m_videoIndex = NO_STREAM_INDEX;
    m_audioIndex = NO_STREAM_INDEX;
    m_streamCount = 0;
}

void RTPRelay::updateStats(std::shared_ptr<Event> event)
{
    // Events that arrive before streaming or after a stop are dropped, so they do not enter the
    // bit-rate samples.
    if (m_relayState.load() != RELAY_STATE_STREAMING)
        return;
    auto stats = std::dynamic_pointer_cast<RTPEventSrcStats>(event);
    if (!stats)
        return;
    std::lock_guard<std::mutex> lock(m_statsMutex);
    // The index comes from the event, and the records may have been cleared since it was sent; it
    // is therefore checked under the lock, along with empty entries.
    if (stats->m_sourceIndex >= m_streamStats.size() || !m_streamStats[stats->m_sourceIndex])
        return;
    StreamStats& stream = *m_streamStats[stats->m_sourceIndex];
    // The signed result goes below zero when more packets arrived than were expected: 100 expected
    // and 102 received gives -2.
    stream.m_packetLost = static_cast<int32_t>(stats->m_packetsExpected - stats->m_packetsReceived);
    stream.addBitRateSample(stats->m_kbpsNow);
}

void RTPRelay::cueRetryEvent()
{
    // The environment belongs to the client; without one there is no scheduler to hold the task,
    // and no retry is cued.
    UsageEnvironment* env = m_client ? m_client->getEnv() : nullptr;
    if (!env) {
        VELTORA_LOG_ERROR(logger, "SESSION[" << m_name << "] Failed retry connection, no env!");
        return;
    }
    int64_t delay = RETRY_FIRST_US;
    // With a count of 0 the wait is 5 s. If that attempt fails, retryConnection raises the count
    // to 1 before cueing, so the next wait is 1 s, or 15 s when the source is idle.
    if (m_retryCount != 0)
        delay = m_client->isIdle() ? RETRY_IDLE_SOURCE_US : RETRY_AGAIN_US;
    std::lock_guard<std::mutex> lock(m_retryMutex);
    // Dropping an earlier task first is what keeps at most one retry pending. The lock stays held
    // until the new token is stored.
    cancelRetry();
    VELTORA_LOG_WARN(logger, "SESSION[" << m_name << "] Cue start RTP relay for " << m_link
                                        << ", next connection in " << delay / 1000000 << " seconds");
    m_retryTask = env->taskScheduler().scheduleDelayedTask(StreamingEnv::scaledDelay(delay), wakeUpSchedulerForRetry,
                                                           this);
}

void RTPRelay::cancelRetry()
{
    if (!m_retryTask)
        return;
    // Without an environment nothing can be unscheduled, and the token is simply forgotten.
    if (UsageEnvironment* env = m_client ? m_client->getEnv() : nullptr)
        env->taskScheduler().unscheduleDelayedTask(m_retryTask);
    m_retryTask = nullptr;
}

void RTPRelay::wakeUpSchedulerForRetry(void* clientData)
{
    if (!clientData)
        return;
    auto* self = static_cast<RTPRelay*>(clientData);
    {
        std::lock_guard<std::mutex> lock(self->m_retryMutex);
        // The task has fired, so its token is spent and must not reach unscheduleDelayedTask
        // later. The lock ends with this block because retryConnection may cue again, which takes
        // the same non-recursive mutex.
        self->m_retryTask = nullptr;
    }
    self->retryConnection();
}

void RTPRelay::retryConnection()
{
    connect();
    // connect() returns nothing; its result is read from the state, so it has to be settled by the
    // time the call returns.
    if (m_relayState.load() == RELAY_STATE_CONNECTED) {
        VELTORA_LOG_INFO(logger, "RTPRelay::retryConnection -> CONNECTED " << m_link << " WITH SUCCESS");
        start();
        const RELAY_STATE state = m_relayState.load();
        // Streaming counts as success too, as frames may already have moved the state on from
        // started. Resetting the count makes the next cue wait the full first delay again.
        if (state == RELAY_STATE_STARTED || state == RELAY_STATE_STREAMING) {
            m_retryCount = 0;
            return;
        }
    } else {
        VELTORA_LOG_DEBUG(logger, "RTPRelay::retryConnection -> CONNECTION TO " << m_link << " FAILED!");
        stop();
    }
    ++m_retryCount;
    cueRetryEvent();
}

void RTPRelay::setMuxMode(uint32_t /*mode*/, uint32_t /*rate*/) {}

uint32_t RTPRelay::getMuxMode()
{
    return 0;
}

bool RTPRelay::setRTPReorderingDelay(int microseconds)
{
    return m_client->setRTPReorderingDelay(static_cast<uint32_t>(microseconds));
}

bool RTPRelay::setUDPSocketSizeMax(int bytes)
{
    return m_client->setUDPSocketSizeMax(static_cast<uint32_t>(bytes));
}

int RTPRelay::getUDPSocketSizeHighest()
{
    return static_cast<int>(m_client->getUDPSocketSizeHighest());
}

int RTPRelay::getUDPSocketSizeMax()
{
    return static_cast<int>(m_client->getUDPSocketSizeMax());
}

int RTPRelay::getRTPReorderingDelay()
{
    return static_cast<int>(m_client->getRTPReorderingDelay());
}

void RTPRelay::getRelayURLs(std::vector<std::string>& urls)
{
    m_client->getURLs(urls);
}

// The index argument is pasted in as the member's name, so m_videoIndex or m_audioIndex is read
// after the lock is taken, together with the record it points to. A stream that is absent reads as
// 0.0.
#define RELAY_STATS_GETTER(name, index, read)                                                                        \
    double RTPRelay::name()                                                                                           \
    {                                                                                                                 \
        std::lock_guard<std::mutex> lock(m_statsMutex);                                                               \
        const StreamStats* stream = streamAt(index);                                                                  \
        return stream ? stream->read() : 0.0;                                                                         \
    }

RELAY_STATS_GETTER(getBitRateMinVideoIn, m_videoIndex, getBitRateMin)
RELAY_STATS_GETTER(getBitRateAvgVideoIn, m_videoIndex, getBitRateAvg)
RELAY_STATS_GETTER(getBitRateMaxVideoIn, m_videoIndex, getBitRateMax)
RELAY_STATS_GETTER(getBitRateMinAudioIn, m_audioIndex, getBitRateMin)
RELAY_STATS_GETTER(getBitRateAvgAudioIn, m_audioIndex, getBitRateAvg)
RELAY_STATS_GETTER(getBitRateMaxAudioIn, m_audioIndex, getBitRateMax)

#undef RELAY_STATS_GETTER

int32_t RTPRelay::getPacketLostVideoIn()
{
    // Taken before the index is read, and held until the count has been copied out.
    std::lock_guard<std::mutex> lock(m_statsMutex);
    const StreamStats* stream = streamAt(m_videoIndex);
    return stream ? stream->m_packetLost : 0;
}

int32_t RTPRelay::getPacketLostAudioIn()
{
    std::lock_guard<std::mutex> lock(m_statsMutex);
    const StreamStats* stream = streamAt(m_audioIndex);
    return stream ? stream->m_packetLost : 0;
}

} // namespace Veltora
