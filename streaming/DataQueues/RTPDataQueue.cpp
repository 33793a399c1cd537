/*
 * Keeps one live555 source's read loop going as a chain of scheduled tasks. clientReadTask asks
 * for a frame and the source answers through frameRead, which drops or skips it and schedules the
 * next read, or gives it to the variant's deliverNextData, which schedules that read itself.
 * Delivered audio passes through storeFrame, handOn and broadcastData. A read begun before the run
 * arrives in earlyFrameRead and joins the same path. The callbacks share flags and task tokens
 * without a lock, so they need a single thread.
 */
#include "RTPDataQueue.h"

#include "Assert.h"
#include "EventData.h"
#include "EventError.h"
#include "Logger4CXX.h"
#include "ThreadWorker.h"
#include "TimeScale.h"
#include "createObject.h"

#include <BasicUsageEnvironment.hh>
#include <RTCP.hh>
#include <RTPSource.hh>

namespace Veltora {

std::shared_ptr<Logger> RTPDataQueue::loggerStats = Logger4CXX::create("Veltora.RTPDataQueue.Stats");

namespace {

// How long the reception thread rests after a broadcast that left no
// listener, in milliseconds.
const uint32_t NO_LISTENER_PAUSE_MS = 5;

// The next read follows the previous one at once (live555 task delay, us).
const int64_t READ_DELAY_US = 0;
const int64_t FORWARD_DELAY_US = 0;
// The usage log, every 10 s of a run.
const int64_t STATS_DELAY_US = 10000000;


} // namespace

RTPDataQueue::RTPDataQueue(std::shared_ptr<RTPNotification> notification, BasicUsageEnvironment* in_basicUsageEnv,
                           std::shared_ptr<RTPSourceWrap> source, const std::string& session, uint32_t relayId,
                           uint32_t sourceIndex, std::shared_ptr<Logger> logger)
    : m_basicUsageEnv(in_basicUsageEnv), m_rtpSource(std::move(source)), m_notification(notification),
      m_session(session), m_relayId(relayId), m_sourceIndex(sourceIndex), m_logger(std::move(logger)),
      m_forwarding(false), m_readTask(nullptr), m_startTask(nullptr), m_statsTask(nullptr), m_errorReported(false),
      m_bufferInUse(false), m_analyzed(false), m_inRun(false), m_earlyReading(false), m_earlyFrameReady(false),
      m_earlySize(0), m_earlyTruncated(0), m_earlyTime{0, 0}, m_earlyDuration(0),
      m_dataFaults("SESSION[" + session + "] RTPDataQueue -> [" + std::to_string(sourceIndex) + "] INPUT FAULTS: ",
                   {"FRAMES DROPPED (LARGER THAN THE FRAME BUFFER)"})
{
    VELTORA_ASSERT(in_basicUsageEnv != nullptr);
    // Checks the wrap, not the live555 source inside it: getNextFrame, getLostPackets and
    // isCurrentlyAwaitingData dereference that one and need it present.
    VELTORA_ASSERT(m_rtpSource != nullptr);
    VELTORA_ASSERT(m_logger != nullptr);
}

RTPDataQueue::~RTPDataQueue() = default;

std::string RTPDataQueue::sessionTag() const
{
    return "SESSION[" + m_session + "]";
}

int64_t RTPDataQueue::toMilliseconds(const timeval& time)
{
    // The cast comes before the multiplication because a 32-bit tv_sec would overflow. Parts of a
    // millisecond are cut off: 12 s and 345678 us give 12000 + 345 = 12345.
    return static_cast<int64_t>(time.tv_sec) * 1000 + time.tv_usec / 1000;
}

bool RTPDataQueue::analyzeNextData(std::shared_ptr<MemoryContainer>)
{
    return true;
}

// Stamps the clock flag that frameRead noted onto the attached record, then wraps the frame. The
// stamp must come before the broadcast, after which listeners may read the record. A frame without
// a record goes out unstamped.
void RTPDataQueue::broadcastData(std::shared_ptr<MemoryContainer> frame)
{
    // The record is the queue's until this broadcast: the time's domain goes
    // with it.
    if (frame && frame->getAttachedCount() > 0)
        if (auto info = std::dynamic_pointer_cast<InfoData>(frame->getAttachedObject(0)))
            info->m_senderClock = m_frameOnSenderClock;
    broadcast(createObject<EventData>(std::move(frame)));
}

void RTPDataQueue::startForwarding()
{
    // The start task and a sender report both lead here; whichever comes second finds the flag
    // set. Nothing here clears it between runs, so a later run forwards from its first read.
    if (m_forwarding)
        return;
    VELTORA_LOG_DEBUG(m_logger, "RTPDataQueue::scheduleDataForwarding(" << m_sourceIndex
                                                                         << ") -> Data forward starts NOW");
    m_forwarding = true;
}

void RTPDataQueue::senderReport()
{
    VELTORA_LOG_DEBUG(m_logger, sessionTag() << " RTPDataQueue -> senderReport - [" << m_sourceIndex << "] NEW REPORT");
    startForwarding();
}

void RTPDataQueue::flushPendingData() {}

void RTPDataQueue::armEarlyRead()
{
    RTPSource* source = m_rtpSource->m_rtpSource;
    // The last test protects a frame already waiting in the buffer: the source no longer awaits
    // data then, but m_earlyReading stays true until the frame is taken, so a second call cannot
    // overwrite it.
    if (source == nullptr || source->isCurrentlyAwaitingData() || m_earlyReading)
        return;
    // Set before the request, because a source with data at hand may call back from inside
    // getNextFrame.
    m_earlyReading = true;
    source->getNextFrame(m_frameBuffer->getData(), m_frameBuffer->getAllocSize(), earlyFrameRead, this, frameClose,
                         this);
}

bool RTPDataQueue::forwardingDue() const
{
    // Both terms are needed: a sender report may open forwarding while the task still stands, and
    // without a standing task clientReadTask would reschedule itself with nothing to wait for.
    return !m_forwarding && m_startTask != nullptr;
}

void RTPDataQueue::earlyFrameRead(void* clientData, unsigned frameSize, unsigned numTruncatedBytes,
                                  timeval presentationTime, unsigned durationInMicroseconds)
{
    auto* queue = static_cast<RTPDataQueue*>(clientData);
    if (queue == nullptr)
        return;
    // Once forwarding is open the frame goes straight to frameRead, which keeps the read chain
    // going. While the start is still due it is stored below, and the rescheduled clientReadTask
    // picks it up.
    if (queue->m_inRun && !queue->forwardingDue()) { // arrived during the run: an ordinary read
        queue->m_earlyReading = false;
        frameRead(clientData, frameSize, numTruncatedBytes, presentationTime, durationInMicroseconds);
        return;
    }
    // Before the run: kept in the frame buffer until the run takes it; what
    // follows waits in the source.
    queue->m_earlyFrameReady = true;
    // The arguments are saved because clientReadTask later replays them to frameRead as if the
    // source had just called; the bytes already lie in m_frameBuffer.
    queue->m_earlySize = frameSize;
    queue->m_earlyTruncated = numTruncatedBytes;
    queue->m_earlyTime = presentationTime;
    queue->m_earlyDuration = durationInMicroseconds;
}

void RTPDataQueue::initRTCP()
{
    // Set even without an RTCP instance: earlyFrameRead relies on it to tell a run from the time
    // before it.
    m_inRun = true;
    if (m_rtpSource->m_rtcpInstance != nullptr)
        m_rtpSource->m_rtcpInstance->setSRHandler(clientSRTask, this);
}

// Going through the scheduler instead of calling getNextFrame directly lets the stack unwind and
// other events run between frames. One read task may stand at a time: a second call would
// overwrite the first token, which withdrawTasks could then no longer cancel.
void RTPDataQueue::scheduleRTP()
{
    m_readTask = m_basicUsageEnv->taskScheduler().scheduleDelayedTask(READ_DELAY_US, clientReadTask, this);
}

void RTPDataQueue::scheduleDataForwarding()
{
    // A new run: its buffer error is reported again.
    m_errorReported = false;
    VELTORA_LOG_DEBUG(m_logger, sessionTag() << " RTPDataQueue -> Data forward starts in: " << FORWARD_DELAY_US);
    m_startTask = m_basicUsageEnv->taskScheduler().scheduleDelayedTask(FORWARD_DELAY_US, clientStartTask, this);
}

void RTPDataQueue::scheduleStats()
{
    VELTORA_LOG_DEBUG(m_logger, sessionTag() << " RTPDataQueue -> Data stats in: " << STATS_DELAY_US);
    m_statsTask = m_basicUsageEnv->taskScheduler().scheduleDelayedTask(scaledMicroseconds(STATS_DELAY_US),
                                                                       queueStatsTask, this);
}

// Works on the addresses of the tokens, so the scheduler's reset reaches the members and a second
// call finds nothing to do. It relies on each task callback clearing its own token as it starts.
void RTPDataQueue::withdrawTasks()
{
    // The environment only when a task stands: a queue released after its
    // client's clean-up (no task left) must not reach the reclaimed one.
    for (void** task : {&m_startTask, &m_readTask, &m_statsTask})
        if (*task != nullptr)
            m_basicUsageEnv->taskScheduler().unscheduleDelayedTask(*task); // clears the token
}

void RTPDataQueue::cancelScheduledTask()
{
    m_inRun = false;
    // An early frame not yet taken is forgotten here; with both flags down the frame buffer is
    // free for the next read.
    m_earlyReading = false;
    m_earlyFrameReady = false;
    withdrawTasks();
    // Nothing of this queue may run after its run: between runs the command
    // thread drives the same environment (TEARDOWN) and may release the
    // queue. So the read asked for last is withdrawn (a later run asks
    // again; live555 refuses a second read while one is pending) and the
    // sender-report handler removed.
    RTPSource* source = m_rtpSource->m_rtpSource;
    if (source != nullptr && source->isCurrentlyAwaitingData())
        source->stopGettingFrames();
    if (m_rtpSource->m_rtcpInstance != nullptr)
        m_rtpSource->m_rtcpInstance->setSRHandler(nullptr, nullptr);
}

void RTPDataQueue::getNextFrame()
{
    // One read at a time (live555 aborts on a second): a read still
    // outstanding delivers through its own callback.
    if (m_rtpSource->m_rtpSource->isCurrentlyAwaitingData())
        return;
    // The capacity is passed, not getSize: frameRead has set the size to the last frame's length,
    // and a limit of, say, 300 bytes would cut a longer frame that follows.
    m_rtpSource->m_rtpSource->getNextFrame(m_frameBuffer->getData(), m_frameBuffer->getAllocSize(), frameRead, this,
                                           frameClose, this);
}

void RTPDataQueue::setErrorListener(std::weak_ptr<EventListener> listener)
{
    m_errorListener = std::move(listener);
}

int RTPDataQueue::getLostPackets() const
{
    RTPReceptionStatsDB::Iterator records(m_rtpSource->m_rtpSource->receptionStatsDB());
    RTPReceptionStats* first = records.next(True);
    if (first == nullptr)
        return 0;
    // With base 1000, highest 1099 and 97 packets received this gives 1099 + 1 - 1000 - 97 = 3.
    // Duplicates count as received, so the result can be negative: 101 received give -1.
    return static_cast<int>(first->highestExtSeqNumReceived() + 1 - first->baseExtSeqNumReceived() -
                            first->totNumPacketsReceived());
}

bool RTPDataQueue::isCurrentlyAwaitingData()
{
    return m_rtpSource->m_rtpSource->isCurrentlyAwaitingData();
}

void RTPDataQueue::logUsage()
{
    VELTORA_LOG_DEBUG(loggerStats, sessionTag() << " RTPDataQueue " << m_rtpSource->m_codecName
                                                << " -> CAPACITY = " << getUsageRatio() * 100 << "%");
}

std::shared_ptr<CircularMemoryBlock> RTPDataQueue::storeFrame(const uint8_t* data, uint32_t size,
                                                             const timeval& time)
{
    // A failed write skips the commit, and the block is fetched only after both have succeeded.
    if (!m_circularBuffer->write(const_cast<uint8_t*>(data), size) || !m_circularBuffer->commit(toMilliseconds(time)))
        return nullptr;
    return m_circularBuffer->getNextBlock();
}

void RTPDataQueue::handOn(const std::shared_ptr<CircularMemoryBlock>& block, std::shared_ptr<InfoData> record)
{
    block->attachObject(std::move(record));
    broadcastData(block);
    if (getListenersCount() == 0)
        sleepExecution(NO_LISTENER_PAUSE_MS);
}

void RTPDataQueue::reportBufferError(const std::string& text)
{
    if (m_errorReported)
        return;
    // The text is for the streaming manager only; without it nothing is said.
    std::shared_ptr<EventListener> listener = m_errorListener.lock();
    if (!listener)
        return;
    listener->receive(createObject<EventError>(text, m_relayId));
    // Set only once the error has gone out, so a refusal that met no live listener can still be
    // reported later in the run.
    m_errorReported = true;
}

bool RTPDataQueue::deliverAudioFrame(const uint8_t* data, uint32_t size, const timeval& ringTime,
                                     std::shared_ptr<InfoDataAudio> record, const char* codec)
{
    std::shared_ptr<CircularMemoryBlock> block = storeFrame(data, size, ringTime);
    if (!block) {
        reportBufferError(sessionTag() + " deliverNextData audio " + codec + ", BUFFER ERROR, STOPPING RELAY");
        return false;
    }
    handOn(block, std::move(record));
    return true;
}

void RTPDataQueue::makeBuffers(uint32_t frameBufferSize, const char* ringSuffix, uint32_t ringSize,
                               uint32_t ringMinRoom)
{
    // This size is the largest frame the queue accepts: with 1000 bytes, a frame of 1200 arrives
    // as 1000 plus 200 truncated, and frameRead drops it.
    m_frameBuffer = createObject<MemoryContainer>(frameBufferSize, false);
    m_circularBuffer = createObject<CircularBuffer>(m_logger, (m_session + ringSuffix).c_str(), ringSize, ringMinRoom);
}

void RTPDataQueue::logFrame(const char* queueName, uint64_t frameNumber, const timeval& presentationTime,
                            uint32_t durationInMicroseconds, uint32_t size)
{
    VELTORA_LOG_DEBUG(m_logger, sessionTag() << " " << queueName << " -> FRAME(" << frameNumber << ") TV_SEC("
                                             << presentationTime.tv_sec << ") TV_USEC(" << presentationTime.tv_usec
                                             << ") DUR(" << durationInMicroseconds << ") SIZE: " << size);
}

void RTPDataQueue::clientReadTask(void* clientData)
{
    auto* queue = static_cast<RTPDataQueue*>(clientData);
    if (queue == nullptr)
        return;
    queue->m_readTask = nullptr;
    // Frames that stand ready at a run's start (read early) wait for the
    // forwarding start of the run's first turn instead of being skipped.
    if (queue->forwardingDue()) {
        queue->scheduleRTP();
        return;
    }
    if (queue->m_earlyFrameReady) {
        // Both flags fall before the replay, so the next read task asks the source again instead
        // of delivering this frame twice.
        queue->m_earlyFrameReady = false;
        queue->m_earlyReading = false;
        frameRead(queue, queue->m_earlySize, queue->m_earlyTruncated, queue->m_earlyTime, queue->m_earlyDuration);
        return;
    }
    if (queue->m_earlyReading)
        return; // still outstanding: its frame comes through earlyFrameRead
    queue->getNextFrame();
}

void RTPDataQueue::clientStartTask(void* clientData)
{
    auto* queue = static_cast<RTPDataQueue*>(clientData);
    if (queue == nullptr)
        return;
    queue->m_startTask = nullptr;
    queue->startForwarding();
}

void RTPDataQueue::clientSRTask(void* clientData)
{
    auto* queue = static_cast<RTPDataQueue*>(clientData);
    if (queue != nullptr)
        queue->senderReport();
}

void RTPDataQueue::queueStatsTask(void* clientData)
{
    auto* queue = static_cast<RTPDataQueue*>(clientData);
    if (queue == nullptr)
        return;
    queue->m_statsTask = nullptr;
    queue->logUsage();
    // Rearms itself, so the log repeats until withdrawTasks removes the task.
    queue->scheduleStats();
}

void RTPDataQueue::frameRead(void* clientData, unsigned frameSize, unsigned numTruncatedBytes,
                             timeval presentationTime, unsigned durationInMicroseconds)
{
    auto* queue = static_cast<RTPDataQueue*>(clientData);
    if (queue == nullptr)
        return;
    const std::string& session = queue->m_session;
    const std::shared_ptr<Logger>& logger = queue->m_logger;

    if (frameSize == 0 && numTruncatedBytes == 0) {
        // An empty payload carries no frame (and the ring takes no empty block).
        VELTORA_LOG_DEBUG(logger, "SESSION[" << session << "] RTPDataQueue -> frameRead - [" << queue->m_sourceIndex
                                             << "] empty frame dropped");
        queue->scheduleRTP();
    } else if (numTruncatedBytes != 0) {
        VELTORA_LOG_ERROR(logger, "SESSION[" << session
                                             << "] RTPDataQueue -> frameRead - ERROR data was lost! Truncated bytes detected!");
        VELTORA_LOG_ERROR(logger, "SESSION[" << session << "] RTPDataQueue -> frameRead - Size(" << frameSize
                                             << "), Trunc(" << numTruncatedBytes << "), Time("
                                             << presentationTime.tv_usec << "), Dur(" << durationInMicroseconds
                                             << ")");
        // A cut frame is no frame: it is dropped whole, never handed on cut.
        VELTORA_LOG_DEBUG(logger, "SESSION[" << session << "] RTPDataQueue -> frameRead - [" << queue->m_sourceIndex
                                             << "] frame of " << (frameSize + numTruncatedBytes)
                                             << " bytes dropped: larger than the " << queue->m_frameBuffer->getAllocSize()
                                             << "-byte frame buffer");
        // Index 0 is the single label given in the constructor. Reading goes on, so one oversized
        // frame does not end the run.
        queue->m_dataFaults.count(0);
        queue->scheduleRTP();
    } else {
        // Asked anew for each frame, because live555 moves from local time to the sender's clock
        // once a report has come in. It must be noted before delivery, where broadcastData uses
        // it.
        queue->m_frameOnSenderClock = queue->m_rtpSource->m_rtpSource != nullptr &&
                                      queue->m_rtpSource->m_rtpSource->hasBeenSynchronizedUsingRTCP();
        queue->m_frameBuffer->setSize(frameSize);
        // Runs before the listener test, so analysis can complete while nobody listens, and the
        // frame that completes it can itself be delivered.
        if (!queue->m_analyzed && queue->analyzeNextData(queue->m_frameBuffer))
            queue->m_analyzed = true;

        if (queue->m_analyzed && queue->m_forwarding && queue->getListenersCount() > 0) {
            VELTORA_LOG_DEBUG(logger, "SESSION[" << session << "] RTPDataQueue -> frameRead - [" << queue->m_sourceIndex
                                                 << "] Forwaring data: " << frameSize);
            // No scheduleRTP here: the variant schedules the next read, or none after a ring
            // refusal. Adding one would undo that stop.
            queue->deliverNextData(queue->m_frameBuffer, presentationTime, durationInMicroseconds);
        } else {
            VELTORA_LOG_DEBUG(logger, "SESSION[" << session << "] RTPDataQueue -> frameRead - [" << queue->m_sourceIndex
                                                 << "] Skipping data: " << frameSize << " TV_SEC("
                                                 << presentationTime.tv_sec << ") TV_USEC(" << presentationTime.tv_usec
                                                 << ")");
            queue->skipNextData();
            queue->scheduleRTP();
        }
    }

    queue->m_dataFaults.reportIfDue(logger);
    // Dropped and skipped frames get here too, so they also count as activity for the receiving
    // side.
    if (std::shared_ptr<RTPNotification> notification = queue->m_notification.lock())
        notification->notifyReadFrame(queue->m_sourceIndex);
}

void RTPDataQueue::frameClose(void* clientData)
{
    auto* queue = static_cast<RTPDataQueue*>(clientData);
    if (queue == nullptr)
        return;
    // Schedules no read, so the chain ends here; the other tasks stay until they are withdrawn.
    VELTORA_LOG_INFO(queue->m_logger, queue->sessionTag() << " RTPDataQueue -> frameClose - Received close signal");
}

} // namespace Veltora
