#include "StreamSource.h"

#include "AACAudioConfig.h"
#include "CancelException.h"
#include "DataQueues/EventData.h"
#include "DataQueues/InfoData.h"
#include "DataQueues/RTPDataQueueAAC.h"
#include "DataQueues/RTPDataQueueAC3.h"
#include "DataQueues/RTPDataQueueH264.h"
#include "DataQueues/RTPDataQueueL16.h"
#include "DataQueues/RTPDataQueueMPA.h"
#include "Framers/FramerClock.h"
#include "H264ParameterSets.h"
#include "Logger4CXX.h"
#include "TimeOutException.h"
#include "TimeScale.h"
#include "createObject.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <sstream>

namespace Veltora {

std::shared_ptr<Logger> StreamSource::StreamListener::logger =
    Logger4CXX::create("Veltora.StreamSource.StreamListener");

namespace {

// The pull of a source with nothing queued comes again after this (live555
// task delay, us).
const int64_t POLL_DELAY_US = 10000;
// A source parked on its listener's wake looks again after this only as a
// safety net: the wake of the next frame (or the bye) brings the pull forward
// at once (live555 task delay, us).
const int64_t PARKED_CHECK_US = 1000000;
// The listener's wait for a frame in getNextData, seconds.
const uint32_t FRAME_WAIT_SECONDS = 1;
// Tolerance of the clock-drift check, in steps (frame durations).
const uint32_t DRIFT_TOLERANCE_STEPS = 3;

const int64_t MICROS_PER_SECOND = 1000000;
const int64_t TICKS_PER_SECOND = 90000; // H.264's RTP clock

int64_t micros(const timeval& time)
{
    int64_t seconds;
    if (__builtin_mul_overflow(static_cast<int64_t>(time.tv_sec), MICROS_PER_SECOND, &seconds))
        return time.tv_sec < 0 ? -ServedTimeline::TIME_LIMIT : ServedTimeline::TIME_LIMIT;
    return ServedTimeline::add(seconds, time.tv_usec);
}

// A count of `unitsPerSecond` units in microseconds, saturated.
int64_t microsOfUnits(int64_t units, int64_t unitsPerSecond)
{
    int64_t whole;
    if (__builtin_mul_overflow(units / unitsPerSecond, MICROS_PER_SECOND, &whole))
        return units < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    return ServedTimeline::add(whole, units % unitsPerSecond * MICROS_PER_SECOND / unitsPerSecond);
}

// 90 kHz ticks as an RTP sink's duration in microseconds (0 when not positive).
unsigned durationOfTicks(int64_t ticks)
{
    return static_cast<unsigned>(std::max<int64_t>(0, std::min<int64_t>(microsOfUnits(ticks, TICKS_PER_SECOND),
                                                                          std::numeric_limits<unsigned>::max())));
}

// Microseconds as the source's clock figures use them: 0 when not
// positive, then seconds in single precision widened to double.
double secondsOf(int64_t microseconds)
{
    if (microseconds <= 0)
        return 0.0;
    return static_cast<double>(static_cast<float>(microseconds) / 1000000.0f);
}

// A frame queue may hold about half of its data queue's ring: the frames are
// views of that ring, and the queue needs the rest to go on receiving.
void boundByQueueKind(StreamSource::StreamListener& listener, const std::shared_ptr<RTPDataQueue>& queue)
{
    uint32_t ring = StreamSource::StreamListener::DEFAULT_MAX_BYTES * 2;
    if (std::dynamic_pointer_cast<RTPDataQueueH264>(queue))
        ring = RTPDataQueueH264::RING_SIZE;
    else if (std::dynamic_pointer_cast<RTPDataQueueAAC>(queue))
        ring = RTPDataQueueAAC::RING_SIZE;
    else if (std::dynamic_pointer_cast<RTPDataQueueMPA>(queue))
        ring = RTPDataQueueMPA::RING_SIZE;
    else if (std::dynamic_pointer_cast<RTPDataQueueAC3>(queue))
        ring = RTPDataQueueAC3::RING_SIZE;
    else if (std::dynamic_pointer_cast<RTPDataQueueL16>(queue))
        ring = RTPDataQueueL16::RING_SIZE;
    listener.setBound(StreamSource::StreamListener::DEFAULT_MAX_FRAMES, ring / 2);
}

} // namespace

// ---- StreamListener -------------------------------------------------------

StreamSource::StreamListener::StreamListener() : m_frames(createObject<ThreadQueue<MemoryContainer>>()) {}

StreamSource::StreamListener::~StreamListener()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    while (m_frames->size() > 0)
        popOldest();
    VELTORA_LOG_INFO(logger, tag() << "DESTROYED");
}

std::string StreamSource::StreamListener::tag() const
{
    return "SESSION[" + m_sessionName + "] LISTENER(" + std::to_string(m_clientId) + "-" +
           std::to_string(m_streamId) + ") -> ";
}

void StreamSource::StreamListener::initStreamInfo(const std::string& sessionName, uint32_t clientId,
                                                  uint32_t streamId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sessionName = sessionName;
    m_clientId = clientId;
    m_streamId = streamId;
    m_drops.setPrefix(tag());
}

void StreamSource::StreamListener::setBound(uint32_t maxFrames, uint32_t maxBytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_maxFrames = std::max<uint32_t>(maxFrames, 1);
    m_maxBytes = std::max<uint32_t>(maxBytes, 1);
}

void StreamSource::StreamListener::popOldest()
{
    std::shared_ptr<MemoryContainer> frame = m_frames->pop(0);
    if (!m_arrivals.empty())
        m_arrivals.pop_front(); // one per entry queued, whatever it holds
    if (!frame)
        return;
    m_queuedBytes -= std::min<uint64_t>(m_queuedBytes, frame->getSize());
    if (m_taken > 0)
        m_keptAside.push_back(std::move(frame));
}

// The deleter of a frame handed to the reader: the frame goes back first,
// then the listener lets go of what it kept aside meanwhile.
class StreamSource::StreamListener::Taken {
public:
    Taken(std::shared_ptr<StreamListener> listener, std::shared_ptr<MemoryContainer> frame)
        : m_listener(std::move(listener)), m_frame(std::move(frame))
    {
    }
    void operator()(MemoryContainer*)
    {
        m_frame.reset();
        m_listener->frameReturned();
        m_listener.reset();
    }

private:
    std::shared_ptr<StreamListener> m_listener;
    std::shared_ptr<MemoryContainer> m_frame;
};

void StreamSource::StreamListener::frameReturned()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_taken > 0)
        --m_taken;
    if (m_taken != 0)
        return;
    // Under the mutex: a drop that comes meanwhile must not go back first.
    for (auto& frame : m_keptAside)
        frame.reset();
    m_keptAside.clear();
}

void StreamSource::StreamListener::receive(std::shared_ptr<Event> event)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!event)
        return;
    if (event->isBye()) {
        m_ended = true;
        VELTORA_LOG_INFO(logger, tag() << "Received BYE event");
        wakeReader();
        return;
    }
    auto data = std::dynamic_pointer_cast<EventData>(event);
    if (!data || !data->m_data)
        return; // a data queue broadcasts nothing else
    if (m_closed) {
        // Not queued; while the reader still holds a frame it goes back after it.
        if (m_taken > 0)
            m_keptAside.push_back(data->m_data);
        return;
    }
    m_queuedBytes += data->m_data->getSize();
    timeval arrived;
    if (m_clock)
        arrived = m_clock();
    else
        gettimeofday(&arrived, nullptr);
    m_arrivals.push_back(arrived);
    m_frames->push(data->m_data);
    // Beyond the bound the oldest frames go, but never the one just queued.
    while (m_frames->size() > 1 && (m_frames->size() > m_maxFrames || m_queuedBytes > m_maxBytes)) {
        popOldest();
        ++m_dropped;
        m_drops.count(0);
    }
    m_drops.reportIfDue(logger);
    VELTORA_LOG_DEBUG(logger, tag() << "Received DATA event, UNITS: " << m_frames->size());
    wakeReader();
}

void StreamSource::StreamListener::setWake(std::shared_ptr<WakeableScheduler::LoopWake> wake)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_wake = std::move(wake);
}

void StreamSource::StreamListener::setClock(std::function<timeval()> clock)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_clock = std::move(clock);
}

bool StreamSource::StreamListener::armWake()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_frames->size() > 0 || m_ended)
        return false;
    m_wakeWanted = m_wake != nullptr;
    return m_wakeWanted;
}

bool StreamSource::StreamListener::hasWork()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_frames->size() > 0 || m_ended;
}

void StreamSource::StreamListener::wakeReader()
{
    // Under m_mutex: close() cannot pass meanwhile, so the reader's loop
    // (and its scheduler) is still there. Only a parked reader is woken.
    if (!m_wakeWanted || m_closed)
        return;
    m_wakeWanted = false;
    m_wake->wake();
}

std::shared_ptr<MemoryContainer> StreamSource::StreamListener::getNextData(timeval* arrived)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_frames->size() == 0) {
        // Waiting without the mutex, so that receive can queue meanwhile;
        // the frame is taken under it, so that no drop comes in between.
        lock.unlock();
        if (!m_frames->waitUntilNotEmpty(std::chrono::steady_clock::now() + scaledSeconds(FRAME_WAIT_SECONDS)))
            throw TimeOutException("ThreadQueue::waitIfEmpty, timeout for a new element");
        lock.lock();
    }
    std::shared_ptr<MemoryContainer> frame = m_frames->pop(0);
    m_queuedBytes -= std::min<uint64_t>(m_queuedBytes, frame ? frame->getSize() : 0);
    if (!m_arrivals.empty()) {
        if (arrived != nullptr)
            *arrived = m_arrivals.front();
        m_arrivals.pop_front();
    }
    m_drops.reportIfDue(logger);
    if (!frame)
        return frame;
    ++m_taken;
    MemoryContainer* raw = frame.get();
    return std::shared_ptr<MemoryContainer>(raw, Taken(shared_from_this(), std::move(frame)));
}

uint32_t StreamSource::StreamListener::getQueueSize()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<uint32_t>(m_frames->size());
}

bool StreamSource::StreamListener::hasEnded()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ended;
}

void StreamSource::StreamListener::flushAll()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    while (m_frames->size() > 0)
        popOldest();
}

void StreamSource::StreamListener::close()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_closed = true;
    while (m_frames->size() > 0)
        popOldest();
}

uint64_t StreamSource::StreamListener::getDroppedCount()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_dropped;
}

// ---- StreamSource ---------------------------------------------------------

StreamSource::StreamSource(UsageEnvironment& env)
    : FramedSource(env), m_listener(createObject<StreamListener>()),
      m_waker(WakeableScheduler::of(env.taskScheduler())),
      m_timeJumps("", {"SOURCE TIME JUMPS"}, [this] {
          timeval now;
          localTime(now);
          return now;
      })
{
    // The arrival of each frame on the source's own clock (virtual: read
    // once the source is whole, until its derived destructor's leave()).
    m_listener->setClock([this] {
        timeval now;
        localTime(now);
        return now;
    });
    if (m_waker != nullptr && m_waker->canWake()) {
        m_listener->setWake(m_waker->loopWake());
        m_waker->addWatcher(this);
    } else {
        m_waker = nullptr; // the 10 ms look is all there is
    }
}

StreamSource::~StreamSource()
{
    if (m_waker != nullptr)
        m_waker->removeWatcher(this);
    unschedulePending();
    flushAll();
}

void StreamSource::init(std::shared_ptr<RTPDataQueue> queue, const std::string& sessionName, uint32_t clientId,
                        uint32_t streamId, ServerMediaSubsession* subsession)
{
    if (queue && m_listener) {
        boundByQueueKind(*m_listener, queue);
        queue->registerListener(m_listener);
    }
    if (queue && queue->getRelayTimeBase())
        m_timeBase = queue->getRelayTimeBase();
    m_sessionName = sessionName;
    m_clientId = clientId;
    m_streamId = streamId;
    m_tags[0].clear();
    m_tags[1].clear();
    if (m_listener)
        m_listener->initStreamInfo(sessionName, clientId, streamId);
    m_subsession = subsession;
}

void StreamSource::flushAll()
{
    if (m_listener)
        m_listener->close();
    m_listener.reset();
}

void StreamSource::unschedulePending()
{
    m_timeBase->cancelAwait(this);
    if (m_pendingCheck != nullptr)
        envir().taskScheduler().unscheduleDelayedTask(m_pendingCheck);
    m_pendingCheck = nullptr;
}

void StreamSource::doGetNextFrame()
{
    if (m_pendingCheck != nullptr)
        return; // a pull is on its way
    const bool queued = m_listener && m_listener->getQueueSize() != 0;
    if (queued)
        m_pendingCheck = envir().taskScheduler().scheduleDelayedTask(0, checkForStreamData, this);
    else
        scheduleDelayedCheck();
}

void StreamSource::scheduleDelayedCheck()
{
    unschedulePending();
    // Parked: the listener wakes the loop when a frame or the bye comes, and
    // the pull is brought forward then, with no polling meanwhile. Without a
    // wake (no wakeable loop, no listener) the source looks every 10 ms.
    m_parked = m_waker != nullptr && m_listener && m_listener->armWake();
    int64_t delay = m_parked ? PARKED_CHECK_US : POLL_DELAY_US;
    if (m_waker != nullptr && !m_parked && m_listener && m_listener->hasWork())
        delay = 0; // came while the source looked
    m_pendingCheck = envir().taskScheduler().scheduleDelayedTask(delay, checkForStreamData, this);
}

void StreamSource::woken()
{
    if (!m_parked || m_pendingCheck == nullptr || !m_listener || !m_listener->hasWork())
        return;
    m_parked = false;
    envir().taskScheduler().rescheduleDelayedTask(m_pendingCheck, 0, checkForStreamData, this);
}

void StreamSource::checkForStreamData(void* clientData)
{
    if (clientData == nullptr)
        return;
    auto* source = static_cast<StreamSource*>(clientData);
    source->m_pendingCheck = nullptr;
    source->m_parked = false;
    source->doReadFromStream();
}

void StreamSource::localTime(timeval& now)
{
    gettimeofday(&now, nullptr);
}

bool StreamSource::isTimeToLogInfo(timeval& now)
{
    if (m_lastInfoTime.tv_sec == 0 || now.tv_sec - m_lastInfoTime.tv_sec > m_infoPeriod) {
        m_lastInfoTime = now;
        return true;
    }
    return false;
}

bool StreamSource::isTimeToCheckClockDrift(timeval& now)
{
    if (m_lastDriftCheckTime.tv_sec == 0) {
        m_lastDriftCheckTime = now;
        return false;
    }
    if (now.tv_sec - m_lastDriftCheckTime.tv_sec > m_driftCheckPeriod) {
        m_lastDriftCheckTime = now;
        return true;
    }
    return false;
}

void StreamSource::checkClockDrift(std::shared_ptr<Logger> logger, const char* label, double sourceSeconds,
                                   double localSeconds, uint32_t stepMicroseconds, uint32_t maxSteps)
{
    const double step = stepMicroseconds / 1000000.0;
    const std::string clock = "SESSION[" + m_sessionName + "] CLOCK " + label + "(" + std::to_string(m_clientId) +
                              "-" + std::to_string(m_streamId) + ") -> ";
    const time_t q = stepMicroseconds / MICROS_PER_SECOND;
    const suseconds_t r = stepMicroseconds % MICROS_PER_SECOND;
    const timeval old = m_clockOffset;

    if (sourceSeconds > localSeconds) {
        const double drift = sourceSeconds - localSeconds;
        m_clockDrift = drift;
        if (drift / step > maxSteps) {
            // Ahead: the time base goes back one step, pulling what follows earlier.
            if (r > m_clockOffset.tv_usec) {
                m_clockOffset.tv_sec -= 1;
                m_clockOffset.tv_usec += MICROS_PER_SECOND;
            }
            m_clockOffset.tv_usec -= r;
            m_clockOffset.tv_sec -= q;
            m_timeBase->moveOrigins(-static_cast<long long>(stepMicroseconds)); // the relay's streams move together
            VELTORA_LOG_INFO(logger, clock << "CORRECTION, SRC TOO FAST: " << stepMicroseconds << ", O_SEC("
                                           << old.tv_sec << "), O_USEC(" << old.tv_usec << "), N_SEC("
                                           << m_clockOffset.tv_sec << "), N_USEC(" << m_clockOffset.tv_usec << ")");
            m_clockCorrection += step;
            return;
        }
    } else if (sourceSeconds < localSeconds) {
        const double drift = localSeconds - sourceSeconds;
        m_clockDrift = drift;
        if (drift / step > maxSteps) {
            m_clockOffset.tv_sec += q;
            m_clockOffset.tv_usec += r;
            if (m_clockOffset.tv_usec >= MICROS_PER_SECOND) {
                m_clockOffset.tv_sec += 1;
                m_clockOffset.tv_usec -= MICROS_PER_SECOND;
            }
            m_timeBase->moveOrigins(stepMicroseconds);
            VELTORA_LOG_INFO(logger, clock << "CORRECTION, SRC TOO SLOW: " << stepMicroseconds << ", O_SEC("
                                           << old.tv_sec << "), O_USEC(" << old.tv_usec << "), N_SEC("
                                           << m_clockOffset.tv_sec << "), N_USEC(" << m_clockOffset.tv_usec << ")");
            m_clockCorrection -= step;
            return;
        }
    }
    VELTORA_LOG_DEBUG(logger, clock << "DRIFT CHECK OK");
}

std::string StreamSource::tag(const char* label) const
{
    return "SESSION[" + m_sessionName + "] " + label + ", STREAM: " + std::to_string(m_streamId);
}

uint32_t StreamSource::copyFrame(FrameCopy copy, const MemoryContainer& frame, const InfoData& info)
{
    static const uint8_t START_CODE[4] = {0, 0, 0, 1};
    const uint32_t size = frame.getSize();
    const uint8_t* bytes = frame.getData();
    uint32_t offset = 0;
    uint8_t header[7];
    const uint8_t* prefix = nullptr;

    if (copy == COPY_NAL_START_CODE) {
        prefix = START_CODE;
        offset = sizeof START_CODE;
    } else if (copy == COPY_AAC_RAW) {
        // RTP carries AAC access units bare (RFC 3640): a frame that came
        // with an ADTS header (sync word, layer 0) loses it, 7 bytes, or 9
        // with its CRC.
        const uint32_t header = size >= 2 && bytes[0] == 0xFF && (bytes[1] & 0xF6) == 0xF0 ? (bytes[1] & 1 ? 7 : 9) : 0;
        if (header > 0 && size > header) {
            const uint32_t length = size - header;
            fFrameSize = std::min<uint32_t>(length, fMaxSize);
            memcpy(fTo, bytes + header, fFrameSize);
            fNumTruncatedBytes = length - fFrameSize;
            return length;
        }
    } else if (copy == COPY_ADTS && !AACAudioConfig::isADTS(bytes, size)) {
        // ADTS fixed and variable header, MPEG-4, AAC LC, no CRC; the length
        // field holds the whole ADTS frame even when the delivery is cut.
        const auto* audio = dynamic_cast<const InfoDataAudio*>(&info);
        const uint32_t frequency = audio != nullptr ? audio->m_samplingFrequency : 0;
        const uint32_t channels = audio != nullptr ? audio->m_channels : 0;
        AACAudioConfig::fromRateAndChannels(frequency, channels).writeADTSHeader(header, size + sizeof header);
        prefix = header;
        offset = sizeof header;
    }

    const uint32_t length = size + offset;
    fFrameSize = std::min<uint32_t>(length, fMaxSize);
    if (prefix != nullptr)
        memcpy(fTo, prefix, std::min<uint32_t>(offset, fMaxSize));
    if (fFrameSize > offset)
        memcpy(fTo + offset, bytes, fFrameSize - offset);
    fNumTruncatedBytes = length > fMaxSize ? length - fMaxSize : 0;
    return length;
}

void StreamSource::noteTimeJump(const std::shared_ptr<Logger>& logger, const std::string& prefix,
                                ServedTimeline::Placement how, int64_t step, int64_t wallStep, int64_t unitsPerSecond)
{
    if (how == ServedTimeline::Placement::NATURAL)
        return;
    // The report names the latest jump and counts them all.
    std::ostringstream latest;
    latest << prefix << ", SOURCE TIME JUMP OF " << microsOfUnits(step, unitsPerSecond) << " US AT FRAME("
           << m_deliveredCount << ") AFTER " << microsOfUnits(wallStep, unitsPerSecond) << " US, "
           << (how == ServedTimeline::Placement::RESTARTED ? "RESTARTING THE TIME BASE"
                                                          : "BACK ON THE RELAY'S TIME BASE")
           << "; INPUT FAULTS: ";
    m_timeJumps.setPrefix(latest.str());
    m_timeJumps.count(0);
    m_timeJumps.reportIfDue(logger);
}

void StreamSource::noteSequence(const uint8_t* nal, uint32_t size)
{
    H264::SequenceFacts facts;
    if (H264::parseSequenceParameterSet(nal, size, facts))
        m_decodeTimes.setSequence(facts);
}

int64_t StreamSource::pictureFloor(int64_t natural) const
{
    if (m_deliveredCount == 0)
        return ServedTimeline::NO_FLOOR;
    // Two pictures never share a time: one of a time that stood still goes
    // after every picture served.
    if (natural == m_lastPictureNatural)
        return ServedTimeline::add(m_timeline.frontier(), 1);
    // With the reorder depth the SPS gives, a picture comes after the decode
    // time of the one before (with no reordering, after the one before).
    if (m_decodeTimes.depthFromSequence())
        return ServedTimeline::add(m_lastDecodeTicks, 1);
    // Else (the depth is learnt from the reordering seen) a picture may lie
    // as far back as the deepest reordering.
    return ServedTimeline::sub(m_timeline.frontier(),
                               (H264DecodeTimes::MAX_DEPTH + 1) * m_decodeTimes.frameTicks() - 1);
}

void StreamSource::closeStream(const std::shared_ptr<Logger>& logger, const std::string& message)
{
    VELTORA_LOG_INFO(logger, message);
    FramedSource::handleClosure(this);
}

void StreamSource::deliverFrame(const std::shared_ptr<Logger>& logger, FrameCopy copy)
{
    const bool video = copy == COPY_NAL || copy == COPY_NAL_START_CODE;
    const char* label = video ? "VIDEO" : "AUDIO";
    // Made once, not for every frame.
    std::string& prefix = m_tags[video ? 0 : 1];
    if (prefix.empty())
        prefix = tag(label);

    if (!m_listener || m_listener->getQueueSize() == 0) {
        // After the data queue's bye nothing more comes: the stream ends.
        if (m_listener && m_listener->hasEnded()) {
            closeStream(logger, prefix + " -> Stream source is cancelled");
            return;
        }
        scheduleDelayedCheck();
        VELTORA_LOG_DEBUG(logger, prefix << " -> No data, rescheduling");
        return;
    }

    std::shared_ptr<MemoryContainer> frame;
    timeval arrived{0, 0};
    try {
        frame = m_listener->getNextData(&arrived);
    } catch (const TimeOutException&) {
        closeStream(logger, prefix + " -> Stream source has timed out");
        return;
    } catch (const CancelException&) {
        closeStream(logger, prefix + " -> Stream source is cancelled");
        return;
    }

    std::shared_ptr<InfoData> info;
    if (frame && frame->getAttachedCount() > 0)
        info = std::dynamic_pointer_cast<InfoData>(frame->getAttachedObject(0));
    if (!frame || frame->getSize() == 0 || !info) {
        // A frame without bytes (or without its record) is skipped: the
        // client's stream goes on with the next one.
        if (video)
            VELTORA_LOG_ERROR(logger, "VIDEO(" << m_streamId << ") -> Invalid data size = 0");
        else
            VELTORA_LOG_ERROR(logger, prefix << " -> Invalid data size = 0");
        unschedulePending();
        m_pendingCheck = envir().taskScheduler().scheduleDelayedTask(
            m_listener->getQueueSize() != 0 ? 0 : POLL_DELAY_US, checkForStreamData, this);
        return;
    }
    const uint32_t size = frame->getSize();
    if (!info->m_senderClock) {
        timeval arrival;
        localTime(arrival);
        if (m_timeBase->holdsArrivalTime(arrival)) {
            // Not served before the sender's clock: a stream served on its
            // arrival time beside one on the sender's would be as far off it
            // as the first packets' arrival was.
            if (!m_heldForSenderClock)
                VELTORA_LOG_INFO(logger, prefix << " -> WAITING FOR THE SENDER'S CLOCK");
            m_heldForSenderClock = true;
            frame.reset();
            unschedulePending();
            if (m_listener->getQueueSize() != 0)
                m_pendingCheck = envir().taskScheduler().scheduleDelayedTask(0, checkForStreamData, this);
            else
                scheduleDelayedCheck();
            return;
        }
    }
    VELTORA_LOG_DEBUG(logger, prefix << " -> Next data, size: " << size << ", queue: " << m_listener->getQueueSize());

    auto* h264 = dynamic_cast<InfoDataH264*>(info.get());
    const uint64_t nalNumber = h264 != nullptr ? h264->m_nalNumber : 0;
    if (video)
        VELTORA_LOG_DEBUG(logger, prefix << " -> NAL  IN(" << nalNumber << "), FRAME(" << info->m_frameNumber
                                         << "), TV_SEC(" << info->m_presentationTime.tv_sec << "), TV_USEC("
                                         << info->m_presentationTime.tv_usec << ")");
    else
        VELTORA_LOG_DEBUG(logger, prefix << " -> AUDIO IN(" << info->m_frameNumber << "), TV_SEC("
                                         << info->m_presentationTime.tv_sec << "), TV_USEC("
                                         << info->m_presentationTime.tv_usec << ")");

    const uint32_t wanted = copyFrame(copy, *frame, *info);
    if (fNumTruncatedBytes != 0) {
        if (video)
            VELTORA_LOG_ERROR(logger, prefix << " -> NAL  IN(" << nalNumber << "), TRUNCATED BYTES("
                                             << fNumTruncatedBytes << "), SRC SIZE(" << size << "), DST SIZE("
                                             << fFrameSize << ")");
        else
            VELTORA_LOG_ERROR(logger, prefix << " -> AUDIO IN(" << info->m_frameNumber << "), TRUNCATED BYTES("
                                             << fNumTruncatedBytes << "), SRC SIZE(" << wanted << "), DST SIZE("
                                             << fMaxSize << ")");
    }

    if (video && info->m_duration != 0)
        m_endOfPicture = true;
    if (h264 != nullptr && h264->m_nalType == H264::NAL_SPS)
        noteSequence(frame->getData(), size);

    timeval now;
    localTime(now);
    const bool newPicture = m_deliveredCount == 0 || info->m_frameNumber != m_lastFrameNumber;
    if (m_deliveredCount == 0) {
        m_firstPresentationTime = info->m_presentationTime;
        m_timeline = ServedTimeline(video ? TICKS_PER_SECOND : MICROS_PER_SECOND);
        m_originMovesSeen = m_timeBase->originMovesUs();
    }

    // The stream's own spacing, on the relay's local time base; a video
    // picture sent in decode order may come before the origin.
    fPresentationTime = m_timeBase->toLocal(info->m_presentationTime, info->m_senderClock, now);
    m_clockOffset = m_timeBase->localOrigin(info->m_senderClock);
    ServedTimeline::Placement placement = ServedTimeline::Placement::NATURAL;
    // How far the relay's own drift corrections moved its time base since
    // this stream's frame before (that much early is no fault of the source).
    const int64_t moved = m_timeBase->originMovesUs() - m_originMovesSeen;
    m_originMovesSeen = m_timeBase->originMovesUs();
    if (!video) {
        const int64_t natural = micros(fPresentationTime);
        // Audio frames never come out of order, nor two within a frame: none
        // is served before a quarter of a frame after the latest (the times
        // live555 makes of one RTP time that stands still wobble by
        // microseconds as the sender's reports come; a timeline coming back
        // onto the relay's goes half a frame a frame).
        const int64_t floor =
            m_deliveredCount == 0
                ? ServedTimeline::NO_FLOOR
                : ServedTimeline::add(m_timeline.frontier(), std::max<int64_t>(1, info->m_duration / 4));
        const int64_t placed =
            m_timeline.place(natural, micros(now), info->m_duration, 0, placement, floor, moved, micros(arrived));
        if (placed != natural)
            fPresentationTime = addMicroseconds(timeval{0, 0}, placed);
        noteTimeJump(logger, prefix, placement, m_timeline.lastStep(), m_timeline.lastWallStep(), MICROS_PER_SECOND);
    }

    double position = secondsOf(micros(fPresentationTime) - micros(m_clockOffset));
    // The card time the frame is due (video: its decode time).
    int64_t dueUs = micros(fPresentationTime);
    if (video) {
        // On the 90 kHz grid: the RTP timestamps that the sink makes of these
        // times keep the source's, tick for tick.
        const int64_t target = ticksOf(m_clockOffset);
        int64_t originMoved = 0; // by a drift correction, slewed in
        if (!m_pictureOriginSet || info->m_senderClock != m_pictureOriginOnSenderClock ||
            std::llabs(target - m_pictureOrigin) > 90000) {
            // The first picture, a new time domain (its source origin changes
            // with it) or a new run: taken at once.
            m_pictureOrigin = target;
            m_pictureOriginSet = true;
            m_pictureOriginOnSenderClock = info->m_senderClock;
        } else if (newPicture && target != m_pictureOrigin) {
            const int64_t limit = m_decodeTimes.slewPerPicture();
            originMoved = std::max(-limit, std::min(limit, target - m_pictureOrigin));
            m_pictureOrigin += originMoved;
        }
        const int64_t origin = m_pictureOrigin;
        // The source's time since the domain's origin, within what ticks can hold.
        const int64_t sinceOrigin = std::max(-ServedTimeline::TIME_LIMIT / 8,
                                             std::min(ServedTimeline::TIME_LIMIT / 8,
                                                      ServedTimeline::sub(micros(info->m_presentationTime),
                                                                          micros(m_timeBase->sourceOrigin(
                                                                              info->m_senderClock)))));
        const int64_t natural = ServedTimeline::add(origin, ticksNearest(sinceOrigin));
        // A picture's NAL units share its place.
        if (newPicture) {
            const int64_t frame = m_decodeTimes.frameTicks();
            // The pictures follow a correction of the time base as their
            // origin does, a little per picture.
            m_timeline.place(natural, ticksOf(now), frame, (m_decodeTimes.depth() + 1) * frame, placement,
                             pictureFloor(natural), originMoved, ticksOf(arrived));
            m_lastPictureNatural = natural;
            noteTimeJump(logger, prefix, placement, m_timeline.lastStep(), m_timeline.lastWallStep(),
                         TICKS_PER_SECOND);
        } else {
            m_timeline.followed(ticksOf(now));
        }
        const int64_t pts = m_timeline.last();
        fPresentationTime = timeOfTicks(pts);
        m_timeBase->noteVideoServed(fPresentationTime, now);
        // Pictures are paced and their drift checked in decode order, which
        // the arrival follows; the display order runs ahead of it.
        if (newPicture) {
            H264DecodeTimes::Finding finding;
            // Back on the relay's time base after a leap: the pictures still
            // to be decoded were of the old run.
            if (placement == ServedTimeline::Placement::REJOINED)
                m_decodeTimes.restart();
            // A client that joins at a picture other than an IDR picture
            // lacks the pictures decoded before it: those shown before it
            // are no step back. A picture led by parameter sets, SEI or a
            // delimiter, and a run after a leap, start as at an IDR picture.
            H264DecodeTimes::Picture picture = H264DecodeTimes::Picture::IDR;
            if (m_deliveredCount == 0)
                H264DecodeTimes::pictureOf(frame->getData(), size, picture);
            const int64_t decode = m_decodeTimes.next(pts, finding, picture);
            // A picture's step is waited no longer than the card's clock ran
            // since the one before, and a frame: a time that leapt ahead of
            // the pictures' coming (within the limit of a jump) darkens no viewer.
            const int64_t step = ServedTimeline::sub(decode, m_lastDecodeTicks);
            fDurationInMicroseconds =
                m_deliveredCount == 0
                    ? 0
                    : durationOfTicks(std::min(step, ServedTimeline::add(m_timeline.lastWallStep(),
                                                                         m_decodeTimes.frameTicks())));
            // After a jump a picture is paced as one frame after the one
            // before: the leap of its time is no time to wait.
            if (placement != ServedTimeline::Placement::NATURAL)
                fDurationInMicroseconds = durationOfTicks(m_decodeTimes.frameTicks());
            m_lastDecodeTicks = decode;
            m_lastDuration = durationOfTicks(m_decodeTimes.frameTicks());
        } else {
            fDurationInMicroseconds = 0;
        }
        const int64_t decodePosition =
            m_lastDecodeTicks + static_cast<int64_t>(m_decodeTimes.depth()) * m_decodeTimes.frameTicks() - origin;
        position = secondsOf(decodePosition * 100 / 9);
        dueUs = micros(timeOfTicks(origin + decodePosition));
    } else {
        fDurationInMicroseconds = info->m_duration;
        m_lastDuration = info->m_duration;
    }

    const double clock = secondsOf(micros(now) - micros(m_clockOffset));
    // Only a frame served in line with its stream tells the drift of the
    // sender's clock: one of a timing fault would move the relay's time
    // base for good (a reference taken during it, a correction after it).
    if (m_timeline.inLine())
        m_timeBase->noteLateness(static_cast<double>(micros(now) - dueUs) / 1e6, video ? 0 : 1);
    else
        m_timeBase->spoilDriftPeriod();
    // One check per period for the whole relay (its streams share the
    // origin), on how much the relay's lateness moved since its first
    // period: a correction follows a drift that lasts, not frames that came
    // late once.
    if (m_lastDuration != 0 && m_timeBase->isTimeToCheckDrift(now, m_driftCheckPeriod))
        checkClockDrift(logger, label, position, position + m_timeBase->driftSinceReference(), m_lastDuration,
                        DRIFT_TOLERANCE_STEPS);

    if (video)
        VELTORA_LOG_DEBUG(logger, prefix << " -> NAL OUT(" << m_deliveredCount << "), FRAME(" << info->m_frameNumber
                                         << "), TV_SEC(" << fPresentationTime.tv_sec << "), TV_USEC("
                                         << fPresentationTime.tv_usec << "), DURATION(" << fDurationInMicroseconds
                                         << "), POS(" << position << "), CLOCK(" << clock << ")");
    else
        VELTORA_LOG_DEBUG(logger, prefix << " -> AUDIO OUT(" << m_deliveredCount << "), TV_SEC("
                                         << fPresentationTime.tv_sec << "), TV_USEC(" << fPresentationTime.tv_usec
                                         << "), DURATION(" << fDurationInMicroseconds << "), POS(" << position
                                         << "), CLOCK(" << clock << ")");
    if (isTimeToLogInfo(now))
        VELTORA_LOG_INFO(logger, prefix << " -> COUNT(" << m_deliveredCount << "), POS(" << position << "), CLOCK("
                                        << clock << "), DRIFT(" << clock - position << "), QUEUE("
                                        << m_listener->getQueueSize() << ")");

    if (video)
        m_lastFrameNumber = info->m_frameNumber;
    ++m_deliveredCount;

    if (m_listener->getQueueSize() != 0) {
        // A backlog drains at once.
        VELTORA_LOG_DEBUG(logger, prefix << " -> QUEUE NOT EMPTY, FAST SCHEDULE");
        fDurationInMicroseconds = 0;
    }
    frame.reset();
    if (copy == COPY_AAC_RAW) {
        // Over RTP the AAC leaves no further ahead of its time than the video.
        if (m_timeBase->audioWaitUs(fPresentationTime, now) > 0) {
            holdFrame(now);
            return;
        }
    }
    FramedSource::afterGetting(this);
}

void StreamSource::releaseHeldFrame(void* clientData)
{
    auto* source = static_cast<StreamSource*>(clientData);
    source->m_pendingCheck = nullptr;
    source->m_timeBase->cancelAwait(source);
    timeval now;
    source->localTime(now);
    if (source->m_timeBase->audioWaitUs(source->fPresentationTime, now) > 0) {
        source->holdFrame(now);
        return;
    }
    FramedSource::afterGetting(source);
}

void StreamSource::holdFrame(const timeval& now)
{
    unschedulePending();
    // The hold ends with a picture served (which releases the frame at
    // once) or at the video's wait limit: no look in between would find
    // anything changed.
    m_pendingCheck =
        envir().taskScheduler().scheduleDelayedTask(m_timeBase->holdLimitUs(now), releaseHeldFrame, this);
    m_timeBase->awaitVideo(this, [this] {
        envir().taskScheduler().rescheduleDelayedTask(m_pendingCheck, 0, releaseHeldFrame, this);
    });
}

} // namespace Veltora
