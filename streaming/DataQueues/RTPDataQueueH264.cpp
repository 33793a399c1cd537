#include "RTPDataQueueH264.h"

#include "Logger4CXX.h"
#include "createObject.h"

#include <cstring>

namespace Veltora {

std::shared_ptr<Logger> RTPDataQueueH264::logger = Logger4CXX::create("Veltora.RTPDataQueue.H264");

namespace {

const unsigned NAL_TYPE_SPS = 7;
const unsigned NAL_TYPE_PPS = 8;

unsigned nalType(const MemoryContainer& nal)
{
    return nal.getSize() > 0 ? nal.getData()[0] & 0x1Fu : 0u;
}

int64_t toMicroseconds(const timeval& time)
{
    return static_cast<int64_t>(time.tv_sec) * 1000000 + time.tv_usec;
}

bool sameBytes(const std::shared_ptr<MemoryContainer>& kept, const MemoryContainer& frame)
{
    return kept && kept->getSize() == frame.getSize() && memcmp(kept->getData(), frame.getData(), frame.getSize()) == 0;
}

} // namespace

RTPDataQueueH264::RTPDataQueueH264(std::shared_ptr<RTPNotification> notification,
                                   BasicUsageEnvironment* in_basicUsageEnv, std::shared_ptr<RTPSourceWrap> source,
                                   const std::string& session, uint32_t relayId, uint32_t sourceIndex)
    : RTPDataQueue(std::move(notification), in_basicUsageEnv, std::move(source), session, relayId, sourceIndex,
                   logger),
      m_frameCounter(0), m_nalCounter(0), m_nalPending(false), m_lastPresentationTime{0, 0},
      m_lastPictureDuration(0)
{
    makeBuffers(FRAME_BUFFER_SIZE, "-H264", RING_SIZE, RING_MIN_ROOM);
}

RTPDataQueueH264::~RTPDataQueueH264() = default;

bool RTPDataQueueH264::isDataDescriptorsReady()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sps && m_pps;
}

std::shared_ptr<MemoryContainer> RTPDataQueueH264::getSPS()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sps;
}

std::shared_ptr<MemoryContainer> RTPDataQueueH264::getPPS()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pps;
}

void RTPDataQueueH264::keepParameterSet(const std::shared_ptr<MemoryContainer>& frame)
{
    const unsigned type = nalType(*frame);
    if (type != NAL_TYPE_SPS && type != NAL_TYPE_PPS)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    std::shared_ptr<MemoryContainer>& kept = type == NAL_TYPE_SPS ? m_sps : m_pps;
    if (sameBytes(kept, *frame))
        return;
    const bool first = !kept;
    // A new container: a copy already handed out stays as it was.
    auto copy = createObject<MemoryContainer>(frame->getSize(), false);
    copy->copy(frame);
    kept = copy;
    if (first)
        VELTORA_LOG_INFO(logger, sessionTag() << " RTPDataQueueH264 -> " << (type == NAL_TYPE_SPS ? "SPS" : "PPS")
                                              << " NAL FOUND!");
    else
        VELTORA_LOG_INFO(logger, sessionTag() << " RTPDataQueueH264 -> new " << (type == NAL_TYPE_SPS ? "SPS" : "PPS")
                                              << " NAL of " << frame->getSize() << " bytes replaces the one kept");
}

bool RTPDataQueueH264::analyzeNextData(std::shared_ptr<MemoryContainer> frame)
{
    keepParameterSet(frame);
    return isDataDescriptorsReady();
}

void RTPDataQueueH264::reportH264BufferError()
{
    reportBufferError(sessionTag() + " deliverNextData video H264, BUFFER ERROR, STOPPING RELAY");
}

bool RTPDataQueueH264::handOnPending(const timeval& next, uint32_t duration)
{
    if (!m_circularBuffer->commit(toMilliseconds(m_lastPresentationTime))) {
        reportH264BufferError();
        return false;
    }
    std::shared_ptr<CircularMemoryBlock> block = m_circularBuffer->getNextBlock();
    if (!block) {
        reportH264BufferError();
        return false;
    }
    auto record = createObject<InfoDataH264>();
    record->m_presentationTime = m_lastPresentationTime;
    record->m_nalNumber = m_nalCounter;
    record->m_duration = duration;
    record->m_nalType = nalType(*block);
    record->m_frameNumber = m_frameCounter;
    VELTORA_LOG_DEBUG(logger, sessionTag() << " RTPDataQueueH264 -> NAL (" << m_nalCounter << ") FRAME ("
                                           << m_frameCounter << ") TV_SEC(" << record->m_presentationTime.tv_sec
                                           << ") TV_USEC(" << record->m_presentationTime.tv_usec << ") DUR("
                                           << record->m_duration << ") SIZE: " << block->getSize() << ", NAL CODE: "
                                           << std::hex << record->m_nalType << std::dec);
    // The held unit's time domain is its own, not that of the unit just read.
    const bool current = m_frameOnSenderClock;
    m_frameOnSenderClock = m_pendingOnSenderClock;
    handOn(block, record);
    m_frameOnSenderClock = current;
    // The next NAL unit starts a new picture when its time differs.
    if (next.tv_sec != m_lastPresentationTime.tv_sec || next.tv_usec != m_lastPresentationTime.tv_usec)
        ++m_frameCounter;
    m_lastPresentationTime = next;
    ++m_nalCounter;
    m_nalPending = false;
    return true;
}

void RTPDataQueueH264::deliverNextData(std::shared_ptr<MemoryContainer> frame, timeval& presentationTime,
                                       uint32_t durationInMicroseconds)
{
    logFrame("RTPDataQueueH264", m_frameCounter, presentationTime, durationInMicroseconds, frame->getSize());
    keepParameterSet(frame);
    if (m_nalPending) {
        const int64_t gap = toMicroseconds(presentationTime) - toMicroseconds(m_lastPresentationTime);
        const uint32_t duration = gap > 0 ? static_cast<uint32_t>(gap) : 0;
        if (duration > 0)
            m_lastPictureDuration = duration;
        if (!handOnPending(presentationTime, duration))
            return;
    }
    if (!m_circularBuffer->write(frame->getData(), frame->getSize())) {
        reportH264BufferError();
        return;
    }
    m_lastPresentationTime = presentationTime;
    m_pendingOnSenderClock = m_frameOnSenderClock;
    m_bufferInUse = true;
    m_nalPending = true;
    scheduleRTP();
}

void RTPDataQueueH264::flushPendingData()
{
    if (!m_nalPending || !m_forwarding || getListenersCount() == 0)
        return;
    VELTORA_LOG_DEBUG(logger, sessionTag() << " RTPDataQueueH264 -> last NAL of the run handed on");
    handOnPending(m_lastPresentationTime, m_lastPictureDuration);
}

void RTPDataQueueH264::skipNextData()
{
    if (!m_bufferInUse)
        return;
    m_circularBuffer->resetBuffer();
    m_nalCounter = 0;
    m_frameCounter = 0;
    m_nalPending = false;
    m_bufferInUse = false;
}

float RTPDataQueueH264::getUsageRatio()
{
    return m_circularBuffer->getUsageRatio();
}

} // namespace Veltora
