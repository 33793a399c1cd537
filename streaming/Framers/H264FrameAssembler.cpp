#include "Framers/H264FrameAssembler.h"

#include "Framers/FramerClock.h"
#include "H264ParameterSets.h"
#include "Logger4CXX.h"
#include "Reception/H264RTPSourceChecked.h"
#include "RtpTime.h"
#include "createObject.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace Veltora {

std::shared_ptr<Logger> H264FrameAssembler::logger = Logger4CXX::create("Veltora.Framers.H264FrameAssembler");

namespace {

const uint8_t START_CODE[4] = {0x00, 0x00, 0x00, 0x01};

uint32_t padded(uint32_t size) { return (size + 3) & ~3u; }

// An origin move of the time base (a drift correction) is slewed in, one
// larger than this (the card's clock set) taken at once; a source time
// that jumps more is a restart. H.264 over RTP has a 90 kHz clock.
constexpr int64_t MOVE_AT_ONCE_TICKS = 90000;
constexpr long long MOVE_AT_ONCE_US = 1000000;

// Pictures without a random-access point for this long (on the card's
// clock: a source's times may leap about) are reported once: a receiver
// that joins meanwhile cannot start decoding.
constexpr long long WITHOUT_RANDOM_ACCESS_US = 10000000;

enum InputFault { RECOVERY_POINT_MALFORMED, RECOVERY_POINT_OUT_OF_RANGE, PARAMETER_SET_CHANGED };

} // namespace

H264FrameAssembler* H264FrameAssembler::createNew(const std::string& sessionName, uint32_t relayId,
                                                  UsageEnvironment& env, FramedSource* input)
{
    return new H264FrameAssembler(sessionName, relayId, env, input);
}

H264FrameAssembler::H264FrameAssembler(const std::string& sessionName, uint32_t relayId, UsageEnvironment& env,
                                       FramedSource* input)
    : BaseFrameAssembler(sessionName, relayId, env, input), m_inputBuffer(nullptr), m_inputBufferSize(0),
      m_accessUnitOpen(false), m_heldTime{0, 0}, m_heldSize(0), m_heldOnSenderClock(false),
      m_unitOnSenderClock(false),
      m_inputFaults("SESSION[" + sessionName + "] VIDEO, INPUT: ",
                    {"RECOVERY POINT SEI MALFORMED", "RECOVERY POINT SEI OUT OF RANGE", "PARAMETER SETS CHANGED"},
                    framerTimeOfDay)
{
    m_inputContainer = createObject<MemoryContainer>(INPUT_BUFFER_SIZE, false);
    m_inputBuffer = m_inputContainer->getData();
    m_inputBufferSize = m_inputContainer->getAllocSize();
    VELTORA_LOG_DEBUG(logger, "SESSION[" << m_sessionName << "," << m_relayId << "] VIDEO H264 FRAMER CREATED");
}

H264FrameAssembler::~H264FrameAssembler()
{
    VELTORA_LOG_DEBUG(logger, "SESSION[" << m_sessionName << "," << m_relayId << "] VIDEO H264 FRAMER DESTROYED");
}

void H264FrameAssembler::senderReport()
{
    VELTORA_LOG_DEBUG(logger, "SESSION[" << m_sessionName << "] H264FrameAssembler -> senderReport NEW REPORT");
    BaseFrameAssembler::senderReport();
}

void H264FrameAssembler::setParameterSets(const std::string& spropParameterSets)
{
    if (spropParameterSets.empty())
        return;
    H264::ParameterSets sets;
    std::string problem;
    if (!H264::decodeSpropParameterSets(spropParameterSets, sets, problem)) {
        VELTORA_LOG_WARN(logger, "SESSION[" << m_sessionName << "] VIDEO sprop-parameter-sets of the SDP ignored ("
                                            << problem << "): waiting for the stream's own");
        return;
    }
    if (m_sps.empty())
        keepParameterSet(sets.sps.data(), static_cast<uint32_t>(sets.sps.size()), false);
    if (m_pps.empty())
        keepParameterSet(sets.pps.data(), static_cast<uint32_t>(sets.pps.size()), false);
    VELTORA_LOG_INFO(logger, "SESSION[" << m_sessionName << "] VIDEO parameter sets of the SDP: SPS "
                                        << sets.sps.size() << " bytes, PPS " << sets.pps.size() << " bytes");
}

void H264FrameAssembler::setParameterSets(const std::vector<uint8_t>& sps, const std::vector<uint8_t>& pps)
{
    if (m_sps.empty() && !sps.empty())
        keepParameterSet(sps.data(), static_cast<uint32_t>(sps.size()), false);
    if (m_pps.empty() && !pps.empty())
        keepParameterSet(pps.data(), static_cast<uint32_t>(pps.size()), false);
}

timeval H264FrameAssembler::lastDecodeTime() const
{
    return m_timeStamping ? m_decodeTime : fPresentationTime;
}

void H264FrameAssembler::keepParameterSet(const uint8_t* nal, uint32_t size, bool inBand)
{
    if (!H264::isUsableParameterSet(nal, size)) {
        if (!m_badSetLogged)
            VELTORA_LOG_WARN(logger, "SESSION[" << m_sessionName << "] VIDEO malformed parameter set (NAL type "
                                                << H264::nalType(nal[0]) << ", " << size
                                                << " bytes) passed on, not repeated");
        m_badSetLogged = true;
        return;
    }
    const bool sps = H264::nalType(nal[0]) == H264::NAL_SPS;
    std::vector<uint8_t>& kept = sps ? m_sps : m_pps;
    bool& keptInBand = sps ? m_spsInBand : m_ppsInBand;
    // A set of the stream's that differs from the one it sent before: the
    // source changed its format (or lies); the new one is repeated.
    if (inBand && keptInBand && !std::equal(kept.begin(), kept.end(), nal, nal + size))
        m_inputFaults.count(PARAMETER_SET_CHANGED);
    kept.assign(nal, nal + size);
    keptInBand = inBand;
    if (sps && H264::parseSequenceParameterSet(nal, size, m_sequence))
        m_decodeTimes.setSequence(m_sequence);
}

void H264FrameAssembler::placeNalUnit(const uint8_t* nal, uint32_t size)
{
    uint32_t length = padded(size);
    const uint32_t room = fFrameSize < fMaxSize ? fMaxSize - fFrameSize : 0;
    if (room < length + sizeof START_CODE) {
        if (room <= sizeof START_CODE) {
            // Not even a byte of it after a start code: dropped whole.
            fNumTruncatedBytes += length + sizeof START_CODE;
            return;
        }
        fNumTruncatedBytes += length + sizeof START_CODE - room;
        length = room - sizeof START_CODE;
    }
    uint8_t* to = fTo + fFrameSize;
    std::memcpy(to, START_CODE, sizeof START_CODE);
    const uint32_t copied = std::min(size, length);
    std::memcpy(to + sizeof START_CODE, nal, copied);
    std::memset(to + sizeof START_CODE + copied, 0, length - copied);
    fFrameSize += length + sizeof START_CODE;
}

void H264FrameAssembler::insertParameterSets()
{
    const bool sps = !m_unitHasSps && !m_sps.empty();
    const bool pps = !m_unitHasPps && !m_pps.empty();
    const uint32_t bytes = (sps ? padded(static_cast<uint32_t>(m_sps.size())) + sizeof START_CODE : 0) +
                           (pps ? padded(static_cast<uint32_t>(m_pps.size())) + sizeof START_CODE : 0);
    if (bytes == 0 || fFrameSize + bytes > fMaxSize)
        return;
    const uint32_t tail = fFrameSize - m_unitInsertAt;
    std::memmove(fTo + m_unitInsertAt + bytes, fTo + m_unitInsertAt, tail);
    fFrameSize = m_unitInsertAt;
    if (sps)
        placeNalUnit(m_sps.data(), static_cast<uint32_t>(m_sps.size()));
    if (pps)
        placeNalUnit(m_pps.data(), static_cast<uint32_t>(m_pps.size()));
    fFrameSize += tail;
    m_unitHasSps = m_unitHasSps || sps;
    m_unitHasPps = m_unitHasPps || pps;
}

void H264FrameAssembler::noteRecoveryPoint(const uint8_t* nal, uint32_t size)
{
    uint32_t recoveryFrameCount = 0;
    switch (H264::findRecoveryPoint(nal, size, recoveryFrameCount)) {
    case H264::RecoveryPoint::NONE:
        return;
    case H264::RecoveryPoint::MALFORMED:
        m_inputFaults.count(RECOVERY_POINT_MALFORMED);
        return;
    case H264::RecoveryPoint::FOUND:
        // A frame count no frame_num of the current SPS reaches (7.4.3:
        // below MaxFrameNum) is no recovery point a decoder can keep.
        if (!m_sps.empty() && recoveryFrameCount >= (1u << m_sequence.log2MaxFrameNum)) {
            m_inputFaults.count(RECOVERY_POINT_OUT_OF_RANGE);
            return;
        }
        m_unitRecoveryPoint = true;
        return;
    }
}

void H264FrameAssembler::addNalUnit(uint32_t size)
{
    const unsigned type = size > 0 ? H264::nalType(m_inputBuffer[0]) : 0;
    if (type == H264::NAL_SPS || type == H264::NAL_PPS) {
        keepParameterSet(m_inputBuffer, size, true);
        (type == H264::NAL_SPS ? m_unitHasSps : m_unitHasPps) = true;
    } else if (type == H264::NAL_SEI && !m_unitHasSlice) {
        noteRecoveryPoint(m_inputBuffer, size);
    }
    if (!m_unitHasSlice)
        H264DecodeTimes::pictureOf(m_inputBuffer, size, m_unitPicture);
    if (H264::isVcl(type)) {
        H264::SliceStart start;
        if ((!m_unitHasSlice || H264::firstSliceOfPicture(m_inputBuffer, size)) &&
            H264::sliceStart(m_inputBuffer, size, m_sequence, start))
            ++(start.field ? m_unitFields : m_unitFrames);
        m_unitHasSlice = true;
    }
    if (type < H264::NAL_SEI || type > H264::NAL_AUD)
        m_unitLeadersOnly = false;
    const bool leadingDelimiter = type == H264::NAL_AUD && fFrameSize == 0;
    placeNalUnit(m_inputBuffer, size);
    if (leadingDelimiter)
        m_unitInsertAt = fFrameSize;
}

bool H264FrameAssembler::beginsAnotherPicture(uint32_t size, const PacketMark& mark) const
{
    // Only after a whole frame: the fields of a pair, and any NAL unit of
    // the same picture, stay together.
    if (!m_unitHasSlice || size == 0 || m_sps.empty() || (m_unitFrames == 0 && m_unitFields < 2))
        return false;
    if (!H264::beginsAccessUnit(m_inputBuffer, size))
        return false;
    // The sender ended the access unit (the marker bit of an earlier
    // packet), or the unit has been open for longer than a picture takes to
    // arrive.
    if (m_lastMark.known && m_lastMark.marked && mark.known && mark.packet != m_lastMark.packet)
        return true;
    return microsecondsBetween(m_unitOpenedAt, framerTimeOfDay()) > nominalFrameTicks() * 100 / 9 * 3 / 2;
}

bool H264FrameAssembler::inputPacketMark(PacketMark& mark) const
{
    const auto* rtp = dynamic_cast<const H264RTPSourceChecked*>(fInputSource);
    if (rtp == nullptr)
        return false;
    mark.marked = rtp->curPacketMarkerBit();
    mark.packet = rtp->curPacketRTPSeqNum();
    return true;
}

void H264FrameAssembler::openAccessUnit(uint32_t size)
{
    fNumTruncatedBytes = 0;
    fFrameSize = 0;
    m_unitHasSps = m_unitHasPps = m_unitHasSlice = m_unitRecoveryPoint = false;
    m_unitLeadersOnly = true;
    m_unitFrames = m_unitFields = 0;
    m_unitOpenedAt = framerTimeOfDay();
    m_unitPicture = H264DecodeTimes::Picture::OTHER;
    m_unitInsertAt = 0;
    addNalUnit(size);
    m_accessUnitOpen = true;
}

void H264FrameAssembler::deliveredFramesDropped()
{
    m_pictureSent = false;
}

void H264FrameAssembler::completeAccessUnit()
{
    if (!m_unitHasSlice)
        return;
    // Delivered, or dropped while the clock waits (the time base's rule).
    const bool delivering = !m_timeStamping || m_clockStarted;
    const bool randomAccess = m_unitPicture == H264DecodeTimes::Picture::IDR || m_unitRecoveryPoint;
    if (randomAccess || (delivering && !m_pictureSent))
        insertParameterSets();
    m_inputFaults.reportIfDue(logger);
    if (!delivering)
        return;
    if (m_unitRecoveryPoint && m_unitPicture != H264DecodeTimes::Picture::IDR && !m_recoveryPointsLogged) {
        VELTORA_LOG_INFO(logger, "SESSION[" << m_sessionName
                                            << "] VIDEO random-access points by recovery-point SEI (open GOP or "
                                               "intra refresh): the parameter sets go before each");
        m_recoveryPointsLogged = true;
    }
    const timeval now = framerTimeOfDay();
    const long long without = microsecondsBetween(m_withoutRandomAccessSince, now);
    if (randomAccess || !m_pictureSent || without < 0) {
        if (randomAccess && m_withoutRandomAccessWarned)
            VELTORA_LOG_INFO(logger, "SESSION[" << m_sessionName << "] VIDEO random-access point after "
                                                << without / 1000 << " ms without one");
        m_withoutRandomAccessSince = now;
        m_withoutRandomAccessWarned = false;
    } else if (without > WITHOUT_RANDOM_ACCESS_US && !m_withoutRandomAccessWarned) {
        VELTORA_LOG_WARN(logger, "SESSION[" << m_sessionName << "] VIDEO no random-access point (IDR picture or "
                                               "recovery-point SEI) for "
                                            << WITHOUT_RANDOM_ACCESS_US / 1000000
                                            << " s: receivers that join cannot start decoding");
        m_withoutRandomAccessWarned = true;
    }
    m_pictureSent = true;
}

void H264FrameAssembler::doGetNextFrame()
{
    markRelay();
    if (m_heldSize != 0) {
        openAccessUnit(m_heldSize);
        fPresentationTime = m_heldTime;
        m_unitRtpTicks = m_heldRtpTicks;
        m_lastPresentationTime = m_heldTime;
        m_unitOnSenderClock = m_heldOnSenderClock;
        m_heldSize = 0;
    }
    readInput(m_inputBuffer, m_inputBufferSize, afterGettingFrame);
}

void H264FrameAssembler::afterGettingFrame(void* clientData, unsigned frameSize, unsigned numTruncatedBytes,
                                           timeval presentationTime, unsigned)
{
    static_cast<H264FrameAssembler*>(clientData)->afterGettingFrame1(frameSize, numTruncatedBytes, presentationTime);
}

void H264FrameAssembler::afterGettingFrame1(unsigned frameSize, unsigned, timeval presentationTime)
{
    markRelay();
    logUnit(logger, "VIDEO", frameSize, presentationTime);
    if (frameSize > m_inputBufferSize)
        frameSize = m_inputBufferSize;
    int64_t rtpTicks = 0;
    const bool overRtp = noteRtpTime(rtpTicks);

    if (!m_accessUnitOpen) {
        initInputSourceBitRate();
        m_unitRtpTicks = rtpTicks;
        openAccessUnit(frameSize);
        fPresentationTime = presentationTime;
        m_unitOnSenderClock = inputOnSenderClock();
        doGetNextFrame();
        return;
    }
    PacketMark mark;
    mark.known = inputPacketMark(mark);
    const bool sameUnitTime = overRtp ? rtpTicks == m_unitRtpTicks : sameTime(presentationTime, fPresentationTime);
    const bool nextPicture = sameUnitTime && beginsAnotherPicture(frameSize, mark);
    m_lastMark = mark;
    // The units that lead a picture (delimiter, SEI, parameter sets) are
    // part of it, also when its slice comes with another time (a sender
    // that re-based its timestamps between them): the unit takes the
    // slice's time.
    const bool leadersSlice = !sameUnitTime && m_unitLeadersOnly && frameSize > 0 &&
                              H264::isVcl(H264::nalType(m_inputBuffer[0]));
    if (leadersSlice) {
        fPresentationTime = presentationTime;
        m_unitRtpTicks = rtpTicks;
        m_unitOnSenderClock = inputOnSenderClock();
    }
    if ((sameUnitTime && !nextPicture) || leadersSlice) {
        addNalUnit(frameSize);
        doGetNextFrame();
        return;
    }

    // A new time, or a picture after a whole frame of the same time (the
    // source's timestamps stand still): the access unit in fTo is complete;
    // the new NAL unit opens the next one when the reader asks again.
    m_heldSize = frameSize;
    m_heldTime = presentationTime;
    m_heldRtpTicks = rtpTicks;
    m_heldOnSenderClock = inputOnSenderClock();
    m_accessUnitOpen = false;
    // A copy: delivering overwrites fPresentationTime, which the time base
    // reads as the unit's source time to the end.
    const timeval unitTime = fPresentationTime;
    completeAccessUnit();
    if (!m_timeStamping) {
        deliverOnTimeBase(logger, "VIDEO", unitTime, false, false, m_unitOnSenderClock);
        return;
    }
    // Told once per completed access unit, delivered or dropped; before the
    // delivery, after which the reader may have closed this assembler.
    notifyRead();
    deliverOnTimeBase(logger, "VIDEO", unitTime, false, false, m_unitOnSenderClock);
}

timeval H264FrameAssembler::stampFrame(const timeval&, const timeval& source, long long& mediaElapsed)
{
    const int64_t frame = m_decodeTimes.frameTicks();
    // The base's mapping of the picture in whole ticks, signed: a reordered
    // picture may come before the source origin.
    const int64_t mapped = ticksOf(m_localStartTime) + ticksNearest(microsecondsBetween(m_sourceStartTime, source));
    // Its place by the source's own clock, exact: its RTP time, else its
    // source time. Tied to the mapping once, and again after a restart of
    // the source: a source time that jumps by more than a second, or an RTP
    // time that parts from it by as much.
    if (!m_stamped)
        m_sourceEpoch = source;
    const int64_t sourceTicks = ticksNearest(microsecondsBetween(m_sourceEpoch, source));
    const int64_t clock = m_hasRtpTime ? m_unitRtpTicks : sourceTicks;
    const bool restarted =
        m_stamped && (restartsTimeline() ||
                      std::llabs(microsecondsBetween(m_lastSourceTime, source)) > MOVE_AT_ONCE_US ||
                      std::llabs(clock - m_clockAnchor - (sourceTicks - m_sourceAnchor)) > MOVE_AT_ONCE_TICKS);
    m_lastSourceTime = source;
    if (!m_stamped || restarted) {
        m_clockAnchor = clock;
        m_sourceAnchor = sourceTicks;
        m_mappedAnchor = mapped;
    }
    const int64_t placed = m_mappedAnchor + (clock - m_clockAnchor);
    // A change of time domain (the sender's first report) moves the mapping
    // by how late the card took the first picture of each domain, not by
    // the source's clock: the pictures keep their places, and later moves
    // (drift corrections) count from there. A move of half a second or
    // more is followed: the base judges source jumps on its mapping.
    const int64_t domainMove = (mapped - placed) - m_lastOffset;
    if (!m_stamped || restarted)
        m_domainShift = 0;
    else if (m_unitOnSenderClock != m_stampedOnSenderClock && std::llabs(domainMove) < MOVE_AT_ONCE_TICKS / 2)
        m_domainShift += domainMove;
    m_lastOffset = mapped - placed;
    m_stampedOnSenderClock = m_unitOnSenderClock;
    if (restarted && rejoinsTimeBase()) {
        // The source's times are good again: the pictures go back onto the
        // relay's time base at once, in step with its other streams, a new
        // run of decode times at the reorder depth from before the fault.
        if (m_inTimeFault)
            m_decodeTimes.restart(m_depthBeforeFault, m_depthBeforeFaultFromSequence);
        else
            m_decodeTimes.restart();
        m_inTimeFault = false;
        m_correction = 0;
        m_slewing = false;
    } else if (restarted) {
        if (restartsTimeline() && !m_inTimeFault) {
            m_depthBeforeFault = m_decodeTimes.depth();
            m_depthBeforeFaultFromSequence = m_decodeTimes.depthFromSequence();
            m_inTimeFault = true;
        }
        // Shown after every picture shown so far, then slewed back to the
        // mapping; but pictures shown further ahead of the clock than a run
        // of reordered pictures reaches were placed by bad times (restarts
        // that came faster than pictures do): the run starts again at the
        // mapping rather than ahead of the relay's other streams.
        const int64_t after = m_maxPts + frame - placed;
        const bool ranAhead =
            m_maxPts + frame - ticksOf(framerTimeOfDay()) > reorderSpreadPictures() * nominalFrameTicks();
        if (ranAhead)
            m_decodeTimes.restart();
        m_correction = ranAhead ? 0 : std::max<int64_t>(0, after);
        m_slewing = m_correction != 0;
    }
    followMapping(mapped - placed - m_domainShift, frame);
    const int64_t pts = placed + m_correction;

    H264DecodeTimes::Finding finding;
    m_lastDts = m_decodeTimes.next(pts, finding, m_unitPicture);
    if (finding != H264DecodeTimes::Finding::NONE)
        logFinding(finding, pts, m_lastDts);
    // A picture is never shown before it is decoded: when the decode times
    // ran past it (a mapping slewed back across reordered pictures, or
    // reordering deeper than known), it is shown at its decode time.
    const int64_t shown = std::max(pts, m_lastDts);
    m_decodeTime = timeOfTicks(m_lastDts);
    m_maxPts = m_stamped ? std::max(m_maxPts, shown) : shown;
    m_stamped = true;
    // The drift check follows the decode order, which the arrival follows;
    // the display order runs up to the reorder depth ahead of it.
    const int64_t decodeElapsed = m_decodeTimes.lastInLine() + static_cast<int64_t>(m_decodeTimes.depth()) * frame -
                                  ticksOf(m_localStartTime);
    mediaElapsed = decodeElapsed > 0 ? decodeElapsed * 100 / 9 : 0;
    m_frameDurationInMicroSec = static_cast<uint32_t>(std::min<int64_t>(frame * 100 / 9, UINT32_MAX));
    return timeOfTicks(shown);
}

int64_t H264FrameAssembler::reorderSpreadPictures() const
{
    // Pictures shown one after the other lie up to 2 (N + 1) apart in
    // decode order (H264DecodeTimes), and one more for the arrival.
    return 2 * (static_cast<int64_t>(m_decodeTimes.depth()) + 1) + 1;
}

int64_t H264FrameAssembler::nominalFrameTicks() const
{
    // The SPS's where it says: steps seen while the timestamps are bad say
    // nothing.
    const int64_t sequenceTicks = static_cast<int64_t>(m_sequence.frameTicks());
    return sequenceTicks > 0 && sequenceTicks <= MOVE_AT_ONCE_TICKS
               ? sequenceTicks
               : std::min(m_decodeTimes.frameTicks(), H264DecodeTimes::DEFAULT_FRAME_TICKS);
}

long long H264FrameAssembler::behindAllowanceUs() const
{
    // A picture shown early in its run of reordered pictures maps behind
    // its arrival by up to the spread of display and decode order.
    return std::min<long long>(reorderSpreadPictures() * nominalFrameTicks() * 100 / 9, MOVE_AT_ONCE_US);
}

void H264FrameAssembler::followMapping(int64_t wanted, int64_t frame)
{
    const int64_t move = wanted - m_correction;
    if (move < -MOVE_AT_ONCE_TICKS) {
        // The card's clock went back: a discontinuity, the times follow it.
        m_decodeTimes.restart();
        m_correction = wanted;
        m_slewing = false;
    } else if (move > MOVE_AT_ONCE_TICKS) {
        m_correction = wanted;
        m_slewing = false;
    } else if (m_slewing || std::llabs(move) >= frame) {
        // A drift correction (whole frames), or sender reports that moved
        // the mapping by a frame or more; less is left, so that the
        // pictures keep their exact spacing.
        const int64_t fastest = m_decodeTimes.slewPerPicture();
        m_correction += std::clamp(move, -fastest, fastest);
        m_slewing = m_correction != wanted;
    }
}

bool H264FrameAssembler::inputRtpTimestamp(uint32_t& timestamp) const
{
    const auto* rtp = dynamic_cast<const H264RTPSourceChecked*>(fInputSource);
    if (rtp == nullptr)
        return false;
    timestamp = rtp->lastRtpTimestamp();
    return true;
}

bool H264FrameAssembler::noteRtpTime(int64_t& ticks)
{
    uint32_t timestamp = 0;
    if (!inputRtpTimestamp(timestamp)) {
        m_hasRtpTime = false;
        return false;
    }
    m_rtpExtended = m_hasRtpTime ? extendRtpTime(m_rtpExtended, m_lastRtpTimestamp, timestamp) : timestamp;
    m_lastRtpTimestamp = timestamp;
    m_hasRtpTime = true;
    ticks = m_rtpExtended;
    return true;
}

void H264FrameAssembler::logFinding(H264DecodeTimes::Finding finding, int64_t pts, int64_t decode)
{
    switch (finding) {
    case H264DecodeTimes::Finding::DEPTH_LEARNT:
        VELTORA_LOG_INFO(logger, "SESSION[" << m_sessionName << "] VIDEO pictures reordered " << m_decodeTimes.depth()
                                            << " deep (the SPS does not say): decode times from now on");
        break;
    case H264DecodeTimes::Finding::DEEPER_THAN_SPS:
    case H264DecodeTimes::Finding::BEHIND:
        if (!m_reorderWarned)
            VELTORA_LOG_WARN(logger, "SESSION[" << m_sessionName << "] VIDEO picture "
                                                << (finding == H264DecodeTimes::Finding::BEHIND
                                                        ? "shown before the picture decoded ahead of it"
                                                        : "reordered deeper than its SPS says")
                                                << " (PTS " << pts << ", DTS " << decode
                                                << "): decode times held, depth now " << m_decodeTimes.depth());
        m_reorderWarned = true;
        break;
    case H264DecodeTimes::Finding::NONE:
        break;
    }
}

} // namespace Veltora
