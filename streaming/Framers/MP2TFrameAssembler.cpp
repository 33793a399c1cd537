#include "Framers/MP2TFrameAssembler.h"

#include "Framers/FramerClock.h"
#include "Logger4CXX.h"
#include "createObject.h"

#include <algorithm>
#include <cstring>

namespace Veltora {

std::shared_ptr<Logger> MP2TFrameAssembler::logger = Logger4CXX::create("Veltora.Framers.MP2TFrameAssembler");

namespace {

constexpr uint32_t TS_PACKET_SIZE = 188;
constexpr uint8_t TS_SYNC_BYTE = 0x47;
constexpr uint16_t NULL_PID = 0x1FFF;
constexpr uint8_t NO_CONTINUITY = 0xFF;
// The kinds of m_inputFaults, in report order.
enum InputFault { BYTES_OUT_OF_SYNC, CONTINUITY_ERRORS, PAYLOADS_DROPPED };

int64_t milliseconds(const timeval& time)
{
    return static_cast<int64_t>(time.tv_sec) * 1000 + time.tv_usec / 1000;
}

} // namespace

MP2TFrameAssembler* MP2TFrameAssembler::createNew(const std::string& session, uint32_t relayId,
                                                  UsageEnvironment& env, FramedSource* source)
{
    return new MP2TFrameAssembler(session, relayId, env, source);
}

MP2TFrameAssembler::MP2TFrameAssembler(const std::string& session, uint32_t relayId, UsageEnvironment& env,
                                       FramedSource* source)
    : BaseFrameAssembler(session, relayId, env, source), m_groupOpen(false),
      m_scratchContainer(createObject<MemoryContainer>(SCRATCH_SIZE, false)),
      m_store(createObject<MemoryContainer>(STORE_SIZE, false)), m_writeOffset(0), m_releaseOffset(0), m_lapEnd(0),
      m_wrapped(false), m_reserve(RESERVE), m_groupSize(0), m_firstTime(0), m_readingStarted(false),
      m_deliveryTask(nullptr), m_deliveryPeriod(DELIVERY_PERIOD_US), m_deliveryStarted(false), m_chunkSize(0),
      m_readOffset(0), m_baseTime{0, 0}, m_nextTime(0), m_groupTime{0, 0}, m_storeFull(false),
      m_inputFaults("SESSION[" + session + "] MP2T, INPUT FAULTS: ",
                    {"BYTES OUT OF SYNC DROPPED", "CONTINUITY ERRORS", "PAYLOADS DROPPED ON A FULL BUFFER"},
                    framerTimeOfDay)
{
    std::memset(m_continuity, NO_CONTINUITY, sizeof m_continuity);
}

MP2TFrameAssembler::~MP2TFrameAssembler()
{
    envir().taskScheduler().unscheduleDelayedTask(m_deliveryTask);
    // The blocks come back while the assembler is still whole.
    releaseBlocks();
}

void MP2TFrameAssembler::releaseBlocks()
{
    // Oldest first: a deque's clear() destroys its middle before its ends.
    m_currentBlock.reset();
    while (!m_queue.empty())
        m_queue.pop_front();
}

void MP2TFrameAssembler::senderReport()
{
    VELTORA_LOG_DEBUG(logger, "SESSION[" << m_sessionName << "] MP2TFrameAssembler -> senderReport NEW REPORT");
    BaseFrameAssembler::senderReport();
}

void MP2TFrameAssembler::askNewData()
{
    readInput(m_scratchContainer->getData(), m_scratchContainer->getAllocSize(), afterGettingFrame);
}

void MP2TFrameAssembler::afterGettingFrame(void* clientData, unsigned frameSize, unsigned numTruncatedBytes,
                                           timeval presentationTime, unsigned)
{
    static_cast<MP2TFrameAssembler*>(clientData)->afterGettingFrame1(frameSize, numTruncatedBytes, presentationTime);
}

uint32_t MP2TFrameAssembler::keepWholePackets(uint32_t size)
{
    uint8_t* data = m_scratchContainer->getData();
    uint32_t kept = 0;
    uint32_t position = 0;
    uint32_t chainEnd = 0; // end of the last packet taken, in payload offsets
    while (position + TS_PACKET_SIZE <= size) {
        // A sync byte counts when it follows the packet before, or when the
        // next packet (or the payload's end) follows it.
        const uint32_t next = position + TS_PACKET_SIZE;
        const bool aligned = data[position] == TS_SYNC_BYTE &&
                             ((kept > 0 && position == chainEnd) || next == size ||
                              (next < size && data[next] == TS_SYNC_BYTE));
        if (!aligned) {
            ++position;
            continue;
        }
        if (kept != position)
            std::memmove(data + kept, data + position, TS_PACKET_SIZE);
        countContinuity(data + kept);
        kept += TS_PACKET_SIZE;
        position = next;
        chainEnd = next;
    }
    m_inputFaults.count(BYTES_OUT_OF_SYNC, size - kept);
    return kept;
}

void MP2TFrameAssembler::countContinuity(const uint8_t* packet)
{
    const uint16_t pid = static_cast<uint16_t>(((packet[1] & 0x1F) << 8) | packet[2]);
    const uint8_t adaptation = (packet[3] >> 4) & 3;
    const uint8_t counter = packet[3] & 0x0F;
    if (pid == NULL_PID || (adaptation & 1) == 0)
        return; // the counter only advances with a payload
    const bool discontinuity = (adaptation & 2) != 0 && packet[4] > 0 && (packet[5] & 0x80) != 0;
    const uint8_t last = m_continuity[pid];
    // A repeated packet may carry the same counter once.
    if (last != NO_CONTINUITY && !discontinuity && counter != ((last + 1) & 0x0F) && counter != last)
        m_inputFaults.count(CONTINUITY_ERRORS);
    m_continuity[pid] = counter;
}

void MP2TFrameAssembler::reportInputFaults()
{
    m_inputFaults.reportIfDue(logger);
}

uint32_t MP2TFrameAssembler::room() const
{
    return m_wrapped ? m_releaseOffset - m_writeOffset : m_store->getAllocSize() - m_writeOffset;
}

uint32_t MP2TFrameAssembler::bytesInUse() const
{
    return m_wrapped ? m_lapEnd - m_releaseOffset + m_writeOffset : m_writeOffset - m_releaseOffset;
}

bool MP2TFrameAssembler::append(uint32_t size)
{
    if (size > room())
        return false;
    std::memcpy(m_store->getData() + m_writeOffset, m_scratchContainer->getData(), size);
    m_writeOffset += size;
    m_groupSize += size;
    return true;
}

bool MP2TFrameAssembler::wrapIfRoomier()
{
    // The writer goes back to the start of the store when more is free
    // there (ahead of the oldest block still in use) than at the end.
    if (m_wrapped || m_groupSize != 0 || m_releaseOffset <= room())
        return false;
    if (bytesInUse() == 0) {
        emptyStore(); // nothing is out: no lap to wait for
        return true;
    }
    m_lapEnd = m_writeOffset;
    m_writeOffset = 0;
    m_wrapped = true;
    return true;
}

void MP2TFrameAssembler::emptyStore()
{
    // Only while no block is out: the store holds nothing else.
    m_writeOffset = 0;
    m_releaseOffset = 0;
    m_lapEnd = 0;
    m_wrapped = false;
    m_groupSize = 0;
}

bool MP2TFrameAssembler::storeStillFull(uint32_t size)
{
    if (!m_storeFull)
        return false;
    if (!m_groupOpen)
        wrapIfRoomier();
    if (room() >= size + m_reserve || bytesInUse() == 0)
        m_storeFull = false; // taken again with a reserve of room, so that it does not flap
    return m_storeFull;
}

void MP2TFrameAssembler::afterGettingFrame1(unsigned frameSize, unsigned, timeval presentationTime)
{
    markRelay();
    VELTORA_LOG_DEBUG(logger, "SESSION[" << m_sessionName << "] MP2T, FRAME(" << m_frameCount << "), SIZE("
                                         << frameSize << "), TV_SEC(" << presentationTime.tv_sec << "), TV_USEC("
                                         << presentationTime.tv_usec << "), FREE OFFSET(" << m_writeOffset
                                         << "), CURR SIZE(" << m_groupSize << ")");
    const uint32_t size = keepWholePackets(std::min<uint32_t>(frameSize, SCRATCH_SIZE));
    reportInputFaults();
    if (size == 0 || storeStillFull(size)) {
        if (size != 0)
            m_inputFaults.count(PAYLOADS_DROPPED);
        askNewData();
        // Dropped or not, the source is not quiet.
        notifyRead();
        return;
    }

    if (!m_groupOpen) {
        initInputSourceBitRate();
        m_groupOpen = true;
        m_groupTime = presentationTime;
        if (!append(size) && !(wrapIfRoomier() && append(size))) {
            VELTORA_LOG_ERROR(logger, "SESSION[" << m_sessionName << "] MP2T, BUFFER IS FULL");
            m_storeFull = true;
            m_inputFaults.count(PAYLOADS_DROPPED);
            m_groupOpen = false;
        }
        askNewData();
        return;
    }

    const timeval now = framerTimeOfDay();
    if (sameTime(presentationTime, m_groupTime)) {
        if (!m_clockStarted) {
            emptyStore();
        } else if (!append(size)) {
            // The group outgrew the room left: it closes here, and the
            // packet opens the next one.
            m_groupOpen = false;
            closeGroup(size, now);
            return;
        }
        askNewData();
        return;
    }

    m_groupOpen = false;
    if (!m_clockStarted) {
        long long waited = 0;
        const bool started = clockWaitEnds(now, waited);
        emptyStore();
        if (started) {
            m_chunkSize = size;
            VELTORA_LOG_DEBUG(logger, "SESSION[" << m_sessionName << "] MP2T, STARTING CLOCK CHECK NOW, FRAME SIZE = "
                                                 << size);
            restartBitRateInterval(logger, "MP2T");
            append(size);
        }
        askNewData();
        notifyRead();
        return;
    }
    closeGroup(size, now);
}

bool MP2TFrameAssembler::closeGroup(uint32_t size, const timeval& now)
{
    timeval time = now;
    const bool bitRateChecked = isTimeToCheckBitRate(time);
    if (bitRateChecked)
        restartBitRateInterval(logger, "MP2T");

    const bool endOfBuffer = !m_wrapped && room() < m_reserve;
    const uint32_t groupOffset = m_writeOffset - m_groupSize;
    VELTORA_LOG_DEBUG(logger, "SESSION[" << m_sessionName << "] MP2T, FREE OFFSET = " << groupOffset << ", SIZE = "
                                         << m_groupSize << (endOfBuffer ? ", END OF BUFFER" : ""));
    auto block = std::make_shared<MemoryBlock>();
    block->data = m_store->getData() + groupOffset;
    block->size = m_groupSize;
    block->offset = groupOffset;
    block->endOfBuffer = endOfBuffer;
    block->timestamp = milliseconds(m_groupTime);
    block->releaseCallback = &MP2TFrameAssembler::freeMemoryBlockStatic;
    block->owner = this;
    const int64_t timestamp = block->timestamp;
    m_queue.push_back(std::move(block));
    m_groupSize = 0;

    if (m_firstTime == 0) {
        m_firstTime = timestamp;
        m_nextTime = timestamp;
    }
    if (bitRateChecked)
        VELTORA_LOG_INFO(logger, "SESSION[" << m_sessionName << "] MP2T, BUFFER DELAY = " << timestamp - m_nextTime
                                            << ", QUEUE = " << m_queue.size());

    // The block ends a lap when the writer goes back to the start after it.
    MemoryBlock& queued = *m_queue.back();
    queued.endOfBuffer = endOfBuffer && wrapIfRoomier();
    bool appended = append(size);
    if (!appended && wrapIfRoomier()) {
        queued.endOfBuffer = true;
        appended = append(size);
    }
    if (!appended) {
        VELTORA_LOG_ERROR(logger, "SESSION[" << m_sessionName << "] MP2T, BUFFER IS FULL");
        // Reading goes on; payloads are dropped until the replay has
        // released room again.
        m_storeFull = true;
        m_inputFaults.count(PAYLOADS_DROPPED);
        startDeliveryIfBuffered(timestamp, true);
        askNewData();
        notifyRead();
        return false;
    }
    ++m_frameCount;
    startDeliveryIfBuffered(timestamp, false);
    askNewData();
    notifyRead();
    return true;
}

void MP2TFrameAssembler::startDeliveryIfBuffered(int64_t timestamp, bool storeFull)
{
    if (m_deliveryStarted)
        return;
    if (timestamp < m_firstTime) {
        VELTORA_LOG_ERROR(logger, "SESSION[" << m_sessionName << "] MP2T, INVALID BUFFER TIME, NOW = " << timestamp
                                             << ", START = " << m_firstTime);
        return;
    }
    // A stream too fast for 5 s in the store starts with half of it: the
    // other half keeps the writer's room for a lap while the replay runs.
    if (timestamp - m_firstTime < BUFFERING_MS && bytesInUse() < m_store->getAllocSize() / 2 && !storeFull)
        return;
    VELTORA_LOG_DEBUG(logger, "SESSION[" << m_sessionName << "] MP2T, BUFFER READY - READY TO START, DELAY = "
                                         << timestamp - m_firstTime);
    m_deliveryStarted = true;
    scheduleNextDelivery();
}

void MP2TFrameAssembler::scheduleNextDelivery()
{
    if (isZero(m_baseTime))
        m_baseTime = framerTimeOfDay();
    if (m_deliveryTask != nullptr)
        return; // one wake-up is armed already
    m_deliveryTask = envir().taskScheduler().scheduleDelayedTask(m_deliveryPeriod, wakeUpForDelivery, this);
}

void MP2TFrameAssembler::wakeUpForDelivery(void* clientData)
{
    if (clientData == nullptr)
        return;
    auto* self = static_cast<MP2TFrameAssembler*>(clientData);
    self->m_deliveryTask = nullptr;
    // A reader that stopped asking gets nothing written into its buffer.
    if (self->isCurrentlyAwaitingData())
        self->doGetNextFrame();
}

int64_t MP2TFrameAssembler::delayOfQueue() const
{
    if (m_queue.empty())
        return 0;
    const int64_t delay = m_queue.back()->timestamp - m_nextTime;
    return delay > 0 ? delay : 0;
}

void MP2TFrameAssembler::takeFrontBlock()
{
    m_currentBlock = std::move(m_queue.front());
    m_queue.pop_front();
    m_readOffset = 0;
}

void MP2TFrameAssembler::doGetNextFrame()
{
    markRelay();
    if (!m_readingStarted) {
        m_readingStarted = true;
        askNewData();
        return;
    }
    if (m_currentBlock) {
        handOnChunk();
        return;
    }
    if (m_queue.empty()) {
        scheduleNextDelivery();
        return;
    }

    if (!m_deliveryStarted)
        return; // still buffering: the request waits for the buffer
    const timeval now = framerTimeOfDay();
    if (m_nextTime == 0) {
        takeFrontBlock();
        m_nextTime = m_queue.empty() ? 0 : m_queue.front()->timestamp;
        VELTORA_LOG_DEBUG(logger, "SESSION[" << m_sessionName << "] MP2T, DELIVER READY, FIRST, NEXT POS = "
                                             << m_nextTime);
        handOnChunk();
        return;
    }

    const int64_t elapsedMs = std::max<int64_t>(milliseconds(now) - milliseconds(m_baseTime), 0);
    const int64_t target = std::max<int64_t>(m_nextTime - m_firstTime, 0);
    if (elapsedMs < target) {
        VELTORA_LOG_DEBUG(logger, "SESSION[" << m_sessionName << "] MP2T, WAITING, TARGET =  " << target
                                             << ", ELAPSED = " << elapsedMs);
        scheduleNextDelivery();
        return;
    }
    takeFrontBlock();
    if (!m_queue.empty())
        m_nextTime = m_queue.front()->timestamp;
    int64_t delay = delayOfQueue();
    VELTORA_LOG_DEBUG(logger, "SESSION[" << m_sessionName << "] MP2T, DELIVER READY, TARGET =  " << target
                                         << ", ELAPSED = " << elapsedMs << ", SIZE = " << m_currentBlock->size
                                         << ", QUEUE = " << m_queue.size() << ", DELAY = " << delay);

    if (delay < MIN_DELAY_MS) {
        VELTORA_LOG_INFO(logger, "SESSION[" << m_sessionName << "] MP2T, DELAY TOO LOW = " << delay);
        resetBuffering();
        return;
    }
    if (delay > MAX_DELAY_MS) {
        VELTORA_LOG_INFO(logger, "SESSION[" << m_sessionName << "] MP2T, DELAY TOO HIGH = " << delay);
        do {
            VELTORA_LOG_INFO(logger, "SESSION[" << m_sessionName << "] MP2T, FLUSHING BUFFER AT TIME : " << m_nextTime);
            m_currentBlock.reset();
            takeFrontBlock();
            if (!m_queue.empty())
                m_nextTime = m_queue.front()->timestamp;
            delay = delayOfQueue();
        } while (!m_queue.empty() && delay > BUFFERING_MS);
        VELTORA_LOG_INFO(logger, "SESSION[" << m_sessionName << "] MP2T, DELAY CORRECTED TO = " << delay);
    }
    handOnChunk();
}

void MP2TFrameAssembler::handOnChunk()
{
    const uint32_t remaining = m_currentBlock->size - m_readOffset;
    uint32_t size = m_chunkSize != 0 ? std::min(remaining, m_chunkSize) : remaining;
    // Never past the reader's room; whole packets when it holds one, and
    // the rest of a packet that a smaller room split before anything else.
    const uint32_t room = fMaxSize >= TS_PACKET_SIZE ? fMaxSize - fMaxSize % TS_PACKET_SIZE : fMaxSize;
    size = std::min(size, room);
    if (m_readOffset % TS_PACKET_SIZE != 0)
        size = std::min(size, TS_PACKET_SIZE - m_readOffset % TS_PACKET_SIZE);
    const int64_t time = m_currentBlock->timestamp;
    fPresentationTime.tv_sec = static_cast<time_t>(time / 1000);
    fPresentationTime.tv_usec = static_cast<suseconds_t>((time % 1000) * 1000);
    fNumTruncatedBytes = 0;
    if (size == 0 && remaining != 0) {
        // A reader without room: the rest of the block is reported as cut.
        fNumTruncatedBytes = remaining;
        m_readOffset = m_currentBlock->size;
    }
    fFrameSize = size;
    std::memcpy(fTo, m_currentBlock->data + m_readOffset, size);
    m_readOffset += size;
    VELTORA_LOG_DEBUG(logger, "SESSION[" << m_sessionName << "] MP2T, DELIVER SIZE = " << size << ", REMAINING = "
                                         << m_currentBlock->size - m_readOffset);
    if (m_readOffset >= m_currentBlock->size) {
        m_currentBlock.reset();
        m_readOffset = 0;
    }
    FramedSource::afterGetting(this);
}

void MP2TFrameAssembler::freeMemoryBlockStatic(void* owner, uint8_t* data, uint32_t size, uint32_t offset,
                                               bool endOfBuffer)
{
    static_cast<MP2TFrameAssembler*>(owner)->freeMemoryBlock(data, size, offset, endOfBuffer);
}

void MP2TFrameAssembler::freeMemoryBlock(uint8_t*, uint32_t size, uint32_t offset, bool)
{
    // Blocks come back in the order they were made: the oldest byte in use
    // moves to the end of the block, and to the start of the store at the
    // end of the writer's previous lap.
    if (offset != m_releaseOffset) {
        VELTORA_LOG_ERROR(logger, "SESSION[" << m_sessionName
                                             << "] freeMemoryBlock, invalid buffer offset, does not match last used pos");
    }
    m_releaseOffset = offset + size;
    if (m_wrapped && m_releaseOffset >= m_lapEnd) {
        m_wrapped = false;
        m_releaseOffset = 0;
        m_lapEnd = 0;
    }
    VELTORA_LOG_DEBUG(logger, "SESSION[" << m_sessionName << "] MP2T, FREE BLOCK, USED OFFSET = " << m_releaseOffset
                                         << ", FREE SIZE = " << room());
}

void MP2TFrameAssembler::resetBuffering()
{
    VELTORA_LOG_INFO(logger, "SESSION[" << m_sessionName << "] MP2T, RESET BUFFER NOW!");
    releaseBlocks();
    m_nextTime = 0;
    m_firstTime = 0;
    m_deliveryPeriod = DELIVERY_PERIOD_US;
    m_groupOpen = false;
    emptyStore();
    m_reserve = RESERVE;
    m_deliveryStarted = false;
    m_readOffset = 0;
    m_groupTime = timeval{0, 0};
    m_baseTime = timeval{0, 0};
    m_storeFull = false;
    // Unscheduled, not just forgotten: a forgotten wake-up would fire during
    // the new buffering and set the replay's base time then, so that the
    // blocks of the next buffer all fall due at once; nor could the
    // destructor unschedule it.
    envir().taskScheduler().unscheduleDelayedTask(m_deliveryTask);
}

} // namespace Veltora
