#include "Framers/TSPacketDelayFramer.h"

#include "CircularMemoryBlock.h"
#include "EventError.h"
#include "Framers/FramerClock.h"
#include "Logger4CXX.h"
#include "StreamingGlobals.h"
#include "createObject.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace Veltora {

std::shared_ptr<Logger> TSPacketDelayFramer::logger = Logger4CXX::create("Veltora.Framers.TSPacketDelayFramer");
std::shared_ptr<Logger> TSPacketDelayFramer::loggerCircular =
    Logger4CXX::create("Veltora.Framers.TSPacketDelayFramer.Circular");

namespace {

constexpr uint32_t TS_PACKET_SIZE = 188;
constexpr int32_t BITS_PER_PACKET = 1504;
constexpr float START_USAGE = 0.1f;        // the output starts above it, and a low refill ends above it
constexpr float HIGH_REFILL_END = 0.01f;   // a high refill ends below it
constexpr float TOO_HIGH_USAGE = 0.85f;    // a commit at or above it starts a high refill
constexpr double HIGH_ZONE = 0.75;         // window averages above it
constexpr double LOW_ZONE = 0.04;          // window averages below it

} // namespace

// Every message of a relay starts with its session.
#define DELAY_LOG(level, message) VELTORA_LOG_##level(logger, "SESSION[" << m_session << "] " << message)

TSPacketDelayFramer* TSPacketDelayFramer::createNew(const std::string& session, uint32_t relayId, int bitRate,
                                                    UsageEnvironment& env, FramedSource* source)
{
    return new TSPacketDelayFramer(session, relayId, bitRate, env, source);
}

TSPacketDelayFramer::TSPacketDelayFramer(const std::string& session, uint32_t relayId, int bitRate,
                                         UsageEnvironment& env, FramedSource* source)
    : FramedFilter(env, source), m_tsFramer(nullptr), m_session(session), m_relayId(relayId), m_bitRate(0),
      m_scratch(nullptr), m_scratchSize(0), m_pending(0), m_commitTime(0), m_ratePerMicrosecond(0.0),
      m_started(false), m_firstRequest(true), m_waitingForRefill(false), m_state(BUFFER_STATE_INIT),
      m_usageMax(0.0), m_usageMin(1.0), m_usageSum(0.0), m_sampleCount(0), m_statsTask(nullptr),
      m_deliveryTask(nullptr), m_inputTask(nullptr), m_reading(false), m_answered(false), m_blockOffset(0), m_blockLimit(0), m_lastBlockDuration(0), m_chunkStreamTime(0), m_timelineOrigin(0),
      m_timelineOriginStreamTime(0)
{
    m_scratchContainer = createObject<MemoryContainer>(SCRATCH_SIZE, false);
    m_scratch = m_scratchContainer->getData();
    m_scratchSize = m_scratchContainer->getAllocSize();

    m_bitRate = bitRate / BITS_PER_PACKET * BITS_PER_PACKET;
    if (m_bitRate <= 0) {
        DELAY_LOG(ERROR, "TSPacketDelayFramer INVALID BIT RATE, DEFAULTING TO 10 mbits");
        m_bitRate = DEFAULT_BIT_RATE;
    }
    const uint32_t ringSize = static_cast<uint32_t>(m_bitRate / 8 * 5);
    DELAY_LOG(INFO, "CIRCULAR BUFFER(" << ringSize << "), BITRATE(" << m_bitRate << ")");
    m_ring = createObject<CircularBufferSingleThread>(loggerCircular, m_session.c_str(), ringSize, RING_MIN_SIZE);
    m_ratePerMicrosecond = m_bitRate / 1000000.0;
    // A block closes before one more packet would pass the datagram limit,
    // and early enough that the chunk after it always finds room behind it.
    m_blockLimit = std::min<uint32_t>(MAX_UDP_PACKET_SIZE, RING_MIN_SIZE - SCRATCH_SIZE);
}

TSPacketDelayFramer::~TSPacketDelayFramer()
{
    TaskScheduler& scheduler = envir().taskScheduler();
    scheduler.unscheduleDelayedTask(m_statsTask);
    scheduler.unscheduleDelayedTask(m_deliveryTask);
    scheduler.unscheduleDelayedTask(m_inputTask);
    DELAY_LOG(DEBUG, "TSPacketDelayFramer destroyed");
    m_listener.reset();
    m_block.reset();
    m_ring.reset();
    m_scratchContainer.reset();
}

void TSPacketDelayFramer::setEventListener(std::weak_ptr<EventListener> listener) { m_listener = std::move(listener); }

const char* TSPacketDelayFramer::stateName() const
{
    static const char* const names[] = {"0", "1", "2", "3", "4", "5", "6"};
    return m_state >= 0 && m_state <= BUFFER_STATE_ERROR ? names[m_state] : "?";
}

// ---- input side ----------------------------------------------------------

void TSPacketDelayFramer::getNextFrameFromSourceCallback(void* clientData)
{
    if (clientData == nullptr)
        return;
    auto* self = static_cast<TSPacketDelayFramer*>(clientData);
    self->m_inputTask = nullptr;
    self->getNextFrameFromSource();
}

void TSPacketDelayFramer::getNextFrameFromSource()
{
    // The multiplexor answers at once, one TS packet a call: up to a
    // datagram's worth of packets is read here in a loop, then the next read
    // waits for the next pass of the event loop (one select() per datagram,
    // not per packet), so the delivery timers still run in between.
    const uint32_t reads = std::max<uint32_t>(1, m_blockLimit / TS_PACKET_SIZE);
    for (uint32_t read = 0; read < reads; ++read) {
        if (fInputSource == nullptr || fInputSource->isCurrentlyAwaitingData())
            return;
        m_answered = false;
        m_reading = true;
        try {
            fInputSource->getNextFrame(m_scratch, m_scratchSize, afterGettingFrame, this,
                                       FramedSource::handleClosure, this);
        } catch (...) {
            m_reading = false; // later answers re-arm the read again
            throw;
        }
        m_reading = false;
        if (!m_answered)
            return; // the source answers later, from the event loop
    }
    if (m_inputTask == nullptr)
        m_inputTask = envir().taskScheduler().scheduleDelayedTask(0, getNextFrameFromSourceCallback, this);
}

void TSPacketDelayFramer::afterGettingFrame(void* clientData, unsigned frameSize, unsigned numTruncatedBytes,
                                            timeval presentationTime, unsigned)
{
    static_cast<TSPacketDelayFramer*>(clientData)->afterGettingFrame1(frameSize, numTruncatedBytes, presentationTime);
}

void TSPacketDelayFramer::afterGettingFrame1(unsigned frameSize, unsigned, timeval)
{
    GLOBAL_ERROR_LAST_RTP_RELAY_ID = static_cast<int32_t>(m_relayId);
    const uint32_t size = std::min(frameSize, m_scratchSize);
    bool write = true;
    if (m_state == BUFFER_STATE_ERROR) {
        write = false;
    } else if (m_state == BUFFER_STATE_REFILL_HIGH) {
        const float usage = m_ring->getUsageRatio();
        if (usage < HIGH_REFILL_END)
            toNormal("HIGH", usage);
        else
            write = false;
    } else if (m_state == BUFFER_STATE_REFILL_LOW) {
        const float usage = m_ring->getUsageRatio();
        if (usage > START_USAGE)
            toNormal("LOW", usage);
    }

    if (write && size > 0) {
        if (!m_ring->write(m_scratch, size)) {
            handleOverflow();
        } else {
            m_pending += size;
            if (commitWhenFull())
                afterCommit();
        }
    }

    DELAY_LOG(DEBUG, "get next from source now, state = " << stateName());
    if (m_reading) {
        m_answered = true; // the loop in getNextFrameFromSource reads on
        return;
    }
    if (m_inputTask == nullptr)
        m_inputTask = envir().taskScheduler().scheduleDelayedTask(0, getNextFrameFromSourceCallback, this);
}

bool TSPacketDelayFramer::commitWhenFull()
{
    if (m_pending + TS_PACKET_SIZE <= m_blockLimit)
        return false;
    DELAY_LOG(DEBUG, "TS BLOCK(" << m_pending << "), COMMIT AT " << m_commitTime);
    m_ring->commit(m_commitTime);
    m_commitTime += static_cast<int64_t>(m_pending) * 8 * 1000000000LL / m_bitRate;
    m_pending = 0;
    return true;
}

void TSPacketDelayFramer::afterCommit()
{
    const float usage = m_ring->getUsageRatio();
    if (!m_started) {
        if (usage <= START_USAGE)
            return;
        DELAY_LOG(INFO, "STARTED AT " << m_commitTime << ", USAGE = " << usage);
        m_started = true;
        m_state = BUFFER_STATE_NORMAL;
        scheduleCheckStats();
        // The first block answers the request made before the start; with no
        // request open it waits in the ring for the next one.
        if (!isCurrentlyAwaitingData())
            return;
        if (!copyNextBlock()) {
            DELAY_LOG(ERROR, "INVALID STATE, LAST COMMIT BLOCK IS GONE?");
            return;
        }
        DELAY_LOG(INFO, "FORWARD(" << fFrameSize << "), FIRST, DUR = " << fDurationInMicroseconds);
        anchorTimeline();
        deliverNextPacket();
        return;
    }

    if (usage >= TOO_HIGH_USAGE && m_state != BUFFER_STATE_ERROR && m_state != BUFFER_STATE_REFILL_HIGH) {
        DELAY_LOG(WARN, "Buffer level too high, setting high threshold, USAGE = " << usage);
        m_state = BUFFER_STATE_REFILL_HIGH;
        cancelStats();
        return;
    }
    if (!m_waitingForRefill)
        return;
    m_waitingForRefill = false;
    if (!isCurrentlyAwaitingData())
        return; // the reader stopped asking meanwhile
    if (!copyNextBlock()) {
        DELAY_LOG(ERROR, "INVALID STATE, LAST COMMIT BLOCK IS GONE?");
        return;
    }
    DELAY_LOG(DEBUG, "FORWARD(" << fFrameSize << "), RESTARTING, DUR = " << fDurationInMicroseconds);
    // The timeline holds across a dry ring: what the multiplexor made up
    // meanwhile catches up, a block early for its place waits for it.
    const unsigned wait = waitForChunk();
    if (wait == 0)
        deliverNextPacket();
    else
        scheduleDelivery(wait, deliverNextPacketCallback);
}

void TSPacketDelayFramer::toNormal(const char* from, float usage)
{
    DELAY_LOG(INFO, "-> BUFFER STATE FROM " << from << " TO TARGET NOW, USAGE = " << usage);
    m_state = BUFFER_STATE_NORMAL;
    m_timelineOrigin = 0; // the output held back or the input dropped: the timeline starts again
    resetTSFramer();
    scheduleCheckStats();
}

void TSPacketDelayFramer::resetTSFramer()
{
    if (m_tsFramer == nullptr)
        return;
    DELAY_LOG(INFO, "-> RESET TS FRAMER TABLES");
    m_tsFramer->clearPIDStatusTable();
}

void TSPacketDelayFramer::handleOverflow()
{
    const float usage = m_ring->getUsageRatio();
    DELAY_LOG(ERROR, "Circular buffer overflow, setting error state");
    std::ostringstream text;
    text << "SESSION[" << m_session << "] Circular buffer overflow, setting error state, USAGE = " << usage
         << ", forcing restart";
    const std::shared_ptr<EventListener> listener = m_listener.lock();
    if (listener)
        listener->receive(createObject<EventError>(text.str(), m_relayId));
    else
        DELAY_LOG(ERROR, "Circular buffer overflow, missing error event notifier!!!");
    m_state = BUFFER_STATE_ERROR;
    cancelStats();
    if (!listener) {
        // Nobody will restart the relay: start over rather than stay silent.
        resetBuffer();
    }
}

// ---- output side ---------------------------------------------------------

void TSPacketDelayFramer::doGetNextFrame()
{
    GLOBAL_ERROR_LAST_RTP_RELAY_ID = static_cast<int32_t>(m_relayId);
    if (m_firstRequest) {
        m_firstRequest = false;
        DELAY_LOG(DEBUG, "FIRST GET FROM SOURCE");
        getNextFrameFromSource();
        return;
    }
    if (!m_started) {
        if (m_state != BUFFER_STATE_INIT)
            DELAY_LOG(ERROR, "doGetNextFrame NOT STARTED - WRONG STATE");
        return;
    }

    const float usage = m_ring->getUsageRatio();
    if (m_state == BUFFER_STATE_REFILL_LOW) {
        if (usage <= START_USAGE) {
            // The last block's duration: live555 clears fDurationInMicroseconds
            // with every request, which would make this wait a busy loop.
            const unsigned last = m_lastBlockDuration;
            const unsigned wait = last + last / 2;
            DELAY_LOG(DEBUG, "FORWARD  USAGE(" << usage << "), WAIT(" << wait << ")");
            scheduleDelivery(wait, doGetNextFrameCallback);
            return;
        }
        toNormal("LOW", usage);
    }

    if (!copyNextBlock()) {
        fFrameSize = 0;
        fNumTruncatedBytes = 0;
        DELAY_LOG(DEBUG, "NO MORE DATA BLOCKS, USAGE(" << usage << "), wait for refill...");
        m_waitingForRefill = true;
        return;
    }
    DELAY_LOG(DEBUG, "FORWARD NOW  (" << fFrameSize << "), USAGE(" << usage << ")");
    scheduleDelivery(waitForChunk(), deliverNextPacketCallback);
}

void TSPacketDelayFramer::anchorTimeline()
{
    const timeval now = framerTimeOfDay();
    m_timelineOrigin = static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_usec;
    m_timelineOriginStreamTime = m_chunkStreamTime;
}

unsigned TSPacketDelayFramer::waitForChunk()
{
    if (m_timelineOrigin == 0) {
        anchorTimeline();
        return 0;
    }
    const timeval now = framerTimeOfDay();
    const int64_t due = m_timelineOrigin + (m_chunkStreamTime - m_timelineOriginStreamTime) / 1000;
    const int64_t wait = due - (static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_usec);
    if (wait > TIMELINE_SLACK_US || wait < -TIMELINE_BEHIND_LIMIT_US) {
        // The wall clock was set: start the timeline again here rather than
        // wait for it, or send a ring's worth at once.
        anchorTimeline();
        return 0;
    }
    // Behind (a stall): at once, until the output is back on the timeline.
    return wait > 0 ? static_cast<unsigned>(wait) : 0;
}

bool TSPacketDelayFramer::copyNextBlock()
{
    if (!m_block) {
        m_block = m_ring->getNextBlock();
        m_blockOffset = 0;
        if (!m_block)
            return false;
    }
    // Where this chunk sits on the stream's timeline at the bit rate.
    m_chunkStreamTime = m_block->getTimestamp() + static_cast<int64_t>(m_blockOffset) * 8 * 1000000000LL / m_bitRate;
    const uint32_t remaining = m_block->getSize() - m_blockOffset;
    // Whole packets of the reader's room, all of the block when it fits; the
    // rest of a packet that a smaller room split goes first.
    const uint32_t room = fMaxSize >= TS_PACKET_SIZE ? fMaxSize - fMaxSize % TS_PACKET_SIZE : fMaxSize;
    uint32_t size = std::min(remaining, room);
    if (m_blockOffset % TS_PACKET_SIZE != 0)
        size = std::min(size, TS_PACKET_SIZE - m_blockOffset % TS_PACKET_SIZE);
    std::memcpy(fTo, m_block->getData() + m_blockOffset, size);
    fFrameSize = size;
    fNumTruncatedBytes = size == 0 ? remaining : 0; // a reader without room
    m_blockOffset += size == 0 ? remaining : size;
    computePresentationTime();
    if (m_blockOffset >= m_block->getSize())
        m_block.reset(); // its region goes back to the ring
    return true;
}

void TSPacketDelayFramer::scheduleDelivery(unsigned delayUs, TaskFunc* task)
{
    // One answer at a time: a stale one (of a request the reader dropped)
    // is replaced.
    TaskScheduler& scheduler = envir().taskScheduler();
    scheduler.unscheduleDelayedTask(m_deliveryTask);
    m_deliveryTask = scheduler.scheduleDelayedTask(delayUs, task, this);
}

void TSPacketDelayFramer::doGetNextFrameCallback(void* clientData)
{
    if (clientData == nullptr)
        return;
    auto* self = static_cast<TSPacketDelayFramer*>(clientData);
    self->m_deliveryTask = nullptr;
    self->doGetNextFrameFromCallback();
}

void TSPacketDelayFramer::doGetNextFrameFromCallback()
{
    if (!m_started) {
        DELAY_LOG(WARN, "-> doGetNextFrameFromCallback, state is not started after callback");
        return;
    }
    if (isCurrentlyAwaitingData())
        doGetNextFrame();
}

void TSPacketDelayFramer::computePresentationTime()
{
    fDurationInMicroseconds =
        static_cast<unsigned>(static_cast<float>(fFrameSize * 8.0 / m_ratePerMicrosecond) + 0.5f);
    m_lastBlockDuration = fDurationInMicroseconds;
}

void TSPacketDelayFramer::deliverNextPacketCallback(void* clientData)
{
    if (clientData == nullptr)
        return;
    auto* self = static_cast<TSPacketDelayFramer*>(clientData);
    self->m_deliveryTask = nullptr;
    self->deliverNextPacket();
}

void TSPacketDelayFramer::deliverNextPacket()
{
    if (!isCurrentlyAwaitingData())
        return; // the reader stopped asking: nothing goes to its handler
    fPresentationTime = framerTimeOfDay();
    const double usage = m_ring->getUsageRatio();
    m_usageSum += usage;
    ++m_sampleCount;
    if (usage > m_usageMax)
        m_usageMax = usage;
    if (usage < m_usageMin)
        m_usageMin = usage;
    FramedSource::afterGetting(this);
}

// ---- level control -------------------------------------------------------

void TSPacketDelayFramer::resetStats()
{
    m_sampleCount = 0;
    m_usageMin = 1.0;
    m_usageSum = 0.0;
    m_usageMax = 0.0;
}

void TSPacketDelayFramer::scheduleCheckStats()
{
    if (m_statsTask != nullptr) {
        DELAY_LOG(ERROR, "-> scheduleCheckStats all ready scheduled");
        return;
    }
    resetStats();
    m_statsTask = envir().taskScheduler().scheduleDelayedTask(CHECK_PERIOD_US, checkStatusCallback, this);
}

void TSPacketDelayFramer::cancelStats()
{
    DELAY_LOG(INFO, "-> Stats check canceled");
    envir().taskScheduler().unscheduleDelayedTask(m_statsTask);
}

void TSPacketDelayFramer::checkStatusCallback(void* clientData)
{
    if (clientData != nullptr)
        static_cast<TSPacketDelayFramer*>(clientData)->checkStatus();
}

void TSPacketDelayFramer::checkStatus()
{
    m_statsTask = nullptr;
    // No sample: not a number, in no zone.
    m_usageSum = m_sampleCount > 0 ? m_usageSum / m_sampleCount : std::numeric_limits<double>::quiet_NaN();
    const double average = m_usageSum;
    DELAY_LOG(INFO, "-> STATS: USAGE AVG(" << average << "), USAGE MIN(" << m_usageMin << "), USAGE MAX("
                                           << m_usageMax << ")");
    bool rearm = false;
    switch (m_state) {
    case BUFFER_STATE_NORMAL:
        if (average > HIGH_ZONE) {
            DELAY_LOG(INFO, "-> BUFFER STATE HIGH ZONE REACHED");
            m_state = BUFFER_STATE_HIGH;
        } else if (average < LOW_ZONE) {
            DELAY_LOG(INFO, "-> BUFFER STATE LOW  ZONE REACHED");
            m_state = BUFFER_STATE_LOW;
        }
        rearm = true;
        break;
    case BUFFER_STATE_LOW:
        if (average < LOW_ZONE) {
            DELAY_LOG(INFO, "-> BUFFER STATE LOW REFILL STATE STARTING");
            m_state = BUFFER_STATE_REFILL_LOW;
        } else if (average > HIGH_ZONE) {
            DELAY_LOG(ERROR, "-> BUFFER STATE SWITCHING FROM LOW TO HIGH, NO SENSE!");
            m_state = BUFFER_STATE_HIGH;
            rearm = true; // the level check goes on
        } else {
            DELAY_LOG(INFO, "-> BUFFER STATE - BACK TO NORMAL");
            m_state = BUFFER_STATE_NORMAL;
            rearm = true;
        }
        break;
    case BUFFER_STATE_HIGH:
        if (average > HIGH_ZONE) {
            DELAY_LOG(INFO, "-> BUFFER STATE HIGH REFILL STATE STARTING");
            m_state = BUFFER_STATE_REFILL_HIGH;
        } else if (average < LOW_ZONE) {
            DELAY_LOG(ERROR, "-> BUFFER STATE SWITCHING FROM HIGH TO LOW, NO SENSE!");
            m_state = BUFFER_STATE_LOW;
            rearm = true; // the level check goes on
        } else {
            DELAY_LOG(INFO, "-> BUFFER STATE - BACK TO NORMAL");
            m_state = BUFFER_STATE_NORMAL;
            rearm = true;
        }
        break;
    case BUFFER_STATE_REFILL_LOW:
        DELAY_LOG(INFO, "-> BUFFER STATE STILL IN REFILL LOW");
        break;
    case BUFFER_STATE_REFILL_HIGH:
        DELAY_LOG(INFO, "-> BUFFER STATE STILL IN REFILL HIGH");
        break;
    default:
        break;
    }
    if (rearm)
        scheduleCheckStats();
}

void TSPacketDelayFramer::resetBuffer()
{
    DELAY_LOG(INFO, "TSPacketDelayFramer::resetBuffer STARTING...");
    resetStats();
    m_started = false;
    m_pending = 0;
    m_commitTime = 0;
    m_block.reset();
    m_ring->resetBuffer();
    m_state = BUFFER_STATE_INIT;
    m_waitingForRefill = false;
    m_timelineOrigin = 0;
    TaskScheduler& scheduler = envir().taskScheduler();
    scheduler.unscheduleDelayedTask(m_statsTask);
    scheduler.unscheduleDelayedTask(m_deliveryTask);
    DELAY_LOG(INFO, "TSPacketDelayFramer::resetBuffer DONE!");
}

} // namespace Veltora
