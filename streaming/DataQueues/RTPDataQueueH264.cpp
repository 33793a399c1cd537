#include "RTPDataQueueH264.h"

#include "H264ParameterSets.h"
#include "Logger4CXX.h"
#include "Reception/H264RTPSourceChecked.h"
#include "RtpTime.h"
#include "createObject.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace Veltora {

std::shared_ptr<Logger> RTPDataQueueH264::logger = Logger4CXX::create("Veltora.RTPDataQueue.H264");

namespace {

// The placement by RTP time follows a move of the source's mapping by a
// picture or more, by this much at most (a picture at 25 pictures/s).
const int64_t DEAD_BAND_US = 40000;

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
    if (auto* h264 = dynamic_cast<RTPSourceWrapH264*>(m_rtpSource.get()))
        keepSpropParameterSets(h264->m_spropParameterSets);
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
    H264::SequenceFacts facts;
    if (type == NAL_TYPE_SPS && H264::parseSequenceParameterSet(frame->getData(), frame->getSize(), facts))
        m_sequence = facts;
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

void RTPDataQueueH264::keepSpropParameterSets(const std::string& text)
{
    if (text.empty())
        return;
    H264::ParameterSets sets;
    std::string problem;
    if (!H264::decodeSpropParameterSets(text, sets, problem)) {
        VELTORA_LOG_WARN(logger, sessionTag() << " RTPDataQueueH264 -> sprop-parameter-sets of the SDP ignored ("
                                              << problem << "): waiting for the stream's own");
        return;
    }
    for (const std::vector<uint8_t>* set : {&sets.sps, &sets.pps}) {
        auto copy = createObject<MemoryContainer>(static_cast<uint32_t>(set->size()), false);
        copy->write(set->data(), set->size());
        keepParameterSet(copy);
    }
}

bool RTPDataQueueH264::analyzeNextData(std::shared_ptr<MemoryContainer> frame)
{
    keepParameterSet(frame);
    // Delivery starts with the stream's first parameter set, so that the
    // first of a pair goes out too, or at once with the SDP's.
    const unsigned type = nalType(*frame);
    return isDataDescriptorsReady() || type == NAL_TYPE_SPS || type == NAL_TYPE_PPS;
}

void RTPDataQueueH264::reportH264BufferError()
{
    reportBufferError(sessionTag() + " deliverNextData video H264, BUFFER ERROR, STOPPING RELAY");
}

bool RTPDataQueueH264::beginsNextPicture(const MemoryContainer& nal) const
{
    // Only after a whole frame: the fields of a pair, and the further slices
    // of a picture, stay together.
    if (m_pictureFrames == 0 && m_pictureFields < 2)
        return false;
    return H264::beginsAccessUnit(nal.getData(), nal.getSize());
}

void RTPDataQueueH264::notePictureUnit(const MemoryContainer& nal, bool newPicture)
{
    if (newPicture)
        m_pictureFrames = m_pictureFields = 0;
    const uint8_t* bytes = nal.getData();
    const uint32_t size = nal.getSize();
    if (!H264::firstSliceOfPicture(bytes, size))
        return;
    H264::SliceStart start;
    if (H264::sliceStart(bytes, size, m_sequence, start) && start.field)
        ++m_pictureFields;
    else
        ++m_pictureFrames;
}

bool RTPDataQueueH264::handOnPending(const timeval& next, uint32_t duration, bool nextPicture)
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
    if (nextPicture || next.tv_sec != m_lastPresentationTime.tv_sec ||
        next.tv_usec != m_lastPresentationTime.tv_usec)
        ++m_frameCounter;
    m_lastPresentationTime = next;
    ++m_nalCounter;
    m_nalPending = false;
    return true;
}

timeval RTPDataQueueH264::placedTime(const timeval& given)
{
    const auto* rtp = dynamic_cast<const H264RTPSourceChecked*>(m_rtpSource->m_rtpSource);
    m_placedOnSenderClock = m_frameOnSenderClock;
    if (rtp == nullptr)
        return given;
    const uint32_t timestamp = rtp->lastRtpTimestamp();
    // The NAL units of one picture share its time and its time domain, also
    // when the sender's first report comes between two of them.
    if (m_anchored && timestamp == m_lastRtpTimestamp) {
        m_placedOnSenderClock = m_lastPlacedOnSenderClock;
        return m_lastPlaced;
    }
    m_rtpExtended = m_anchored ? extendRtpTime(m_rtpExtended, m_lastRtpTimestamp, timestamp) : timestamp;
    m_lastRtpTimestamp = timestamp;
    if (m_anchored) {
        const int64_t placed = m_anchorMicros + rtp90kHzToMicroseconds(m_rtpExtended - m_anchorRtp);
        const int64_t deadBand = std::min<int64_t>(m_lastPictureDuration, DEAD_BAND_US);
        if (std::llabs(toMicroseconds(given) - placed) < deadBand && m_frameOnSenderClock == m_anchorOnSenderClock)
            return remember(timeval{static_cast<time_t>(placed / 1000000), static_cast<suseconds_t>(placed % 1000000)});
    }
    // The first NAL unit, the source's mapping moved by a picture or more
    // (a restart), or the sender's first report: its times are followed from
    // here. The pictures go over to the sender's clock with the relay's
    // audio, which keeps the source's A/V timing; staying on the arrival
    // timeline would leave the video as far off the audio as the first
    // packets' arrival was.
    m_anchored = true;
    m_anchorMicros = toMicroseconds(given);
    m_anchorRtp = m_rtpExtended;
    m_anchorOnSenderClock = m_placedOnSenderClock = m_frameOnSenderClock;
    return remember(given);
}

timeval RTPDataQueueH264::remember(const timeval& placed)
{
    m_lastPlaced = placed;
    m_lastPlacedOnSenderClock = m_placedOnSenderClock;
    return placed;
}

void RTPDataQueueH264::deliverNextData(std::shared_ptr<MemoryContainer> frame, timeval& givenTime,
                                       uint32_t durationInMicroseconds)
{
    logFrame("RTPDataQueueH264", m_frameCounter, givenTime, durationInMicroseconds, frame->getSize());
    const timeval presentationTime = placedTime(givenTime);
    keepParameterSet(frame);
    const uint64_t picture = m_frameCounter;
    const bool followsAnother = m_nalPending;
    if (m_nalPending) {
        const int64_t gap = toMicroseconds(presentationTime) - toMicroseconds(m_lastPresentationTime);
        // A picture lasts until the next one's time, also when that is
        // earlier (pictures sent in decode order): never 0.
        uint32_t duration = static_cast<uint32_t>(gap >= 0 ? gap : -gap);
        if (gap > 0)
            m_lastPictureDuration = duration;
        // Times that stand still: where the stream begins the next picture.
        const bool nextPicture = gap == 0 && beginsNextPicture(*frame);
        if (nextPicture)
            duration = std::max<uint32_t>(m_lastPictureDuration, 1);
        if (!handOnPending(presentationTime, duration, nextPicture))
            return;
    }
    notePictureUnit(*frame, !followsAnother || m_frameCounter != picture);
    if (!m_circularBuffer->write(frame->getData(), frame->getSize())) {
        reportH264BufferError();
        return;
    }
    m_lastPresentationTime = presentationTime;
    m_pendingOnSenderClock = m_placedOnSenderClock;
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
