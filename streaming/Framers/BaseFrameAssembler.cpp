#include "Framers/BaseFrameAssembler.h"

#include "Framers/FramerClock.h"
#include "RtpTime.h"
#include "StreamingGlobals.h"

#include <Groupsock.hh>
#include <RTPSource.hh>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <sstream>

namespace Veltora {

namespace {

// A source time step beyond this (back, or forward past the wall time that
// passed), and a stream's reordering, is a discontinuity, not media time:
// a multiplexor would hold the relay's other stream behind a frame stamped
// that far ahead, or send its clock back by as much.
constexpr long long SOURCE_STEP_LIMIT_US = 500000;
// A wall clock set back by more than this restarts the clock's wait, and a
// restarted stream goes back onto the relay's time base no further ahead of
// the card's clock than this.
constexpr long long SOURCE_JUMP_LIMIT_US = 1000000;
// A frame mapped further than this behind the card's clock is a source
// fallen behind: its timestamps stand still or crawl (or it paused and went
// on from where it stood). Its timeline restarts STILL_BEHIND_LIMIT_US
// behind the clock, and within STILL_BEHIND_WATCH_US of the last such
// restart any frame further behind restarts it there again: a source that
// stays so is served at its arrival pace, in steps no larger than its
// arrival's (a multiplexor that sends audio by the video's PCR sends it in
// those steps, none late).
constexpr long long SOURCE_BEHIND_LIMIT_US = SOURCE_JUMP_LIMIT_US;
// A wall step between two frames beyond this, and beyond twice the pace the
// frames come at, is a gap: no frame came, or the card did not read one.
constexpr long long GAP_FLOOR_US = 100000;
constexpr long long STILL_BEHIND_LIMIT_US = 200000;
constexpr long long STILL_BEHIND_WATCH_US = 2000000;
// A stream restarted off the relay's time base goes back onto it once its
// source's times have needed no restart for this long and fit there again:
// after a fault (a picture stamped ahead, timestamps that jumped to and fro
// or stood still) it is back in the relay's lip sync.
constexpr long long REJOIN_QUIET_US = 1000000;

// With high latency the drift check moves the relay's times by one frame a
// check while they lie within this of the card's clock (s): a quarter of
// what a stream may fall behind before it is taken for a source whose
// timestamps stand still or crawl.
constexpr float HI_LATENCY_DRIFT_LIMIT_S = SOURCE_BEHIND_LIMIT_US / 4 / 1e6f;

enum TimeFault { SOURCE_TIME_JUMP, SOURCE_TIME_BEHIND };

RTPReceptionStats* firstReceptionStats(FramedSource* input)
{
    if (input == nullptr || !input->isRTPSource())
        return nullptr;
    RTPReceptionStatsDB::Iterator iterator(static_cast<RTPSource*>(input)->receptionStatsDB());
    return iterator.next(True);
}

// The drift check judges the frames of the last one to two seconds.
constexpr long long LEAD_SECOND_US = 1000000;

// A change of time domain that moves the mapping by less than this is left
// out of a stream's timeline (the H.264 assembler's rule too).
constexpr long long DOMAIN_MOVE_FOLLOWED_US = 500000;

// live555 keeps an RTP source's timestamp, and any source's last
// presentation time, from its readers (only its MediaSubsession sees the
// timestamp); member pointers formed in a class derived from them reach
// both on any RTP source.
struct RtpSourceFields : RTPSource {
    static constexpr u_int32_t RTPSource::*timestamp = &RtpSourceFields::fCurPacketRTPTimestamp;
    static constexpr timeval FramedSource::*presentationTime = &RtpSourceFields::fPresentationTime;
};

// Microseconds from `from` to `to`, 0 when `to` is not later.
long long elapsedOrZero(const timeval& from, const timeval& to)
{
    const long long elapsed = microsecondsBetween(from, to);
    return elapsed > 0 ? elapsed : 0;
}

} // namespace

BaseFrameAssembler::BaseFrameAssembler(const std::string& sessionName, uint32_t relayId, UsageEnvironment& env,
                                       FramedSource* input)
    : FramedFilter(env, input), m_inputBitRate(0.0f), m_clockStartDelayInMicroSec(0), m_hiLatency(false),
      m_checkClockDrift(true), m_sessionName(sessionName), m_relayId(relayId), m_clockStarted(false),
      m_lastClockDriftCheck{0, 0}, m_localStartTime{0, 0}, m_sourceStartTime{0, 0}, m_frameCount(0),
      m_frameDurationInMicroSec(0), m_lastPresentationTime{0, 0}, m_lastBitRateCheck{0, 0},
      m_kBytesBaseline(0.0f), m_sourceIndex(0xFFFF), m_timeStamping(true),
      m_leads{{0, 0, false}, {0, 0, false}}, m_leadSecondStart{0, 0}, m_referenceLeadUs(0),
      m_referenceLeadSet(false),
      m_timeBase(std::make_shared<RelayTimeBase>()), m_jumpOffsetUs(0),
      m_timeFaults("", {"SOURCE TIME JUMPS", "SOURCE TIMES BEHIND THE CLOCK"}, framerTimeOfDay),
      m_lastOnSenderClock(false),
      m_lastDeliveredTime{0, 0}, m_lastDeliveredSource{0, 0}, m_lastDeliveredAt{0, 0}
{
}

BaseFrameAssembler::~BaseFrameAssembler() = default;

void BaseFrameAssembler::disableTimeStamping()
{
    m_timeStamping = false;
    m_clockStartDelayInMicroSec = 0;
    m_checkClockDrift = false;
}

void BaseFrameAssembler::setRTPNotification(std::shared_ptr<RTPNotification> notification, uint32_t sourceIndex)
{
    m_rtpNotification = std::move(notification);
    m_sourceIndex = sourceIndex;
}

void BaseFrameAssembler::setRelayTimeBase(std::shared_ptr<RelayTimeBase> timeBase)
{
    if (timeBase)
        m_timeBase = std::move(timeBase);
}

bool BaseFrameAssembler::inputOnSenderClock() const
{
    return fInputSource != nullptr && fInputSource->isRTPSource() &&
           static_cast<RTPSource*>(fInputSource)->hasBeenSynchronizedUsingRTCP();
}

bool BaseFrameAssembler::inputArrivalTime(timeval& arrival) const
{
    if (fInputSource == nullptr || !fInputSource->isRTPSource())
        return false;
    const Groupsock* socket = static_cast<RTPSource*>(fInputSource)->RTPgs();
    // The first ask turns the socket's receive stamps on.
    return socket != nullptr && socket->socketNum() >= 0 && ioctl(socket->socketNum(), SIOCGSTAMP, &arrival) == 0;
}

bool BaseFrameAssembler::inputRtpTime(uint32_t& timestamp, unsigned& frequency, timeval& unitTime) const
{
    if (fInputSource == nullptr || !fInputSource->isRTPSource())
        return false;
    const RTPSource& source = *static_cast<RTPSource*>(fInputSource);
    if (source.timestampFrequency() == 0)
        return false;
    timestamp = source.*RtpSourceFields::timestamp;
    frequency = source.timestampFrequency();
    unitTime = source.*RtpSourceFields::presentationTime;
    return true;
}

void BaseFrameAssembler::clientSRTask(void* clientData)
{
    if (clientData != nullptr)
        static_cast<BaseFrameAssembler*>(clientData)->senderReport();
}

void BaseFrameAssembler::senderReport() { m_clockStartDelayInMicroSec = 0; }

void BaseFrameAssembler::markRelay() const { GLOBAL_ERROR_LAST_RTP_RELAY_ID = static_cast<int32_t>(m_relayId); }

void BaseFrameAssembler::notifyRead()
{
    if (const std::shared_ptr<RTPNotification> notification = m_rtpNotification.lock())
        notification->notifyReadFrame(m_sourceIndex);
}

void BaseFrameAssembler::readInput(uint8_t* buffer, unsigned size, afterGettingFunc* afterGetting)
{
    markRelay();
    if (fInputSource == nullptr)
        return; // cut from its source by a stopping relay: nothing comes
    fInputSource->getNextFrame(buffer, size, afterGetting, this, FramedSource::handleClosure, this);
}

void BaseFrameAssembler::logUnit(std::shared_ptr<Logger>& logger, const char* label, unsigned size,
                                 const timeval& time) const
{
    VELTORA_LOG_DEBUG(logger, "SESSION[" << m_sessionName << "] " << label << ", FRAME(" << m_frameCount << "), SIZE("
                                         << size << "), TV_SEC(" << time.tv_sec << "), TV_USEC(" << time.tv_usec
                                         << ")");
}

bool BaseFrameAssembler::isTimeToCheckClockDrift(timeval& now)
{
    if (!m_checkClockDrift)
        return false;
    if (m_lastClockDriftCheck.tv_sec == 0)
        m_lastClockDriftCheck = now;
    if (!m_timeBase->isTimeToCheckDrift(now))
        return false;
    m_lastClockDriftCheck = now;
    return true;
}

void BaseFrameAssembler::checkClockDrift(std::shared_ptr<Logger>& logger, const char* label, float position,
                                         float clock, uint32_t frameDurationInMicroSec, uint32_t maxDriftFrames)
{
    const char* prefix = "] CLOCK DRIFT ";
    if (position == clock) {
        VELTORA_LOG_DEBUG(logger, "SESSION[" << m_sessionName << prefix << label << " -> CHECK OK, DRIFT = "
                                             << 0.0 << ", FRAME COUNT = " << 0.0);
        return;
    }
    const bool sourceAhead = position > clock;
    const float frameSeconds = static_cast<float>(frameDurationInMicroSec / 1000000.0);
    const float drift = std::fabs(position - clock);
    const float frames = drift / frameSeconds;
    unsigned count = 0;
    // No more frames than the drift holds, whatever the times said. With
    // high latency one frame a check, as long as the drift stays within
    // HI_LATENCY_DRIFT_LIMIT_S; what lies beyond goes at once: a sender
    // whose clock runs a percent off would otherwise leave the relay's
    // times ever further from the card's, until its frames were taken for
    // a source whose timestamps crawl.
    const float beyond = (drift - HI_LATENCY_DRIFT_LIMIT_S) / frameSeconds;
    if (frames > static_cast<float>(maxDriftFrames))
        count = static_cast<unsigned>(std::min(
            m_hiLatency ? std::max(1.0, static_cast<double>(beyond) + 0.5)
                        : static_cast<double>(frames - maxDriftFrames) + 0.5,
            static_cast<double>(UINT32_MAX)));
    if (count == 0) {
        VELTORA_LOG_DEBUG(logger, "SESSION[" << m_sessionName << prefix << label << " -> CHECK OK, DRIFT = "
                                             << static_cast<double>(drift)
                                             << ", FRAME COUNT = " << static_cast<double>(frames));
        return;
    }

    const long long correction = static_cast<long long>(frameDurationInMicroSec) * count;
    const long long move = sourceAhead ? -correction : correction;
    const timeval old = m_localStartTime;
    m_localStartTime = addMicroseconds(m_localStartTime, move);
    m_timeBase->moveOrigins(move); // every stream of the relay moves with it
    const auto describe = [&](const char* what) {
        std::ostringstream text;
        text << "SESSION[" << m_sessionName << prefix << label << what << correction << ", COUNT = " << count
             << ", O_SEC(" << old.tv_sec << "), O_USEC(" << old.tv_usec << "), N_SEC(" << m_localStartTime.tv_sec
             << "), N_USEC(" << m_localStartTime.tv_usec << ")";
        return text.str();
    };
    if (sourceAhead && count == 1)
        VELTORA_LOG_DEBUG(logger, describe(" -> CORRECTION, SRC TOO FAST: "));
    else if (sourceAhead)
        VELTORA_LOG_INFO(logger, describe(" -> CORRECTION, SRC TOO FAST: "));
    else
        VELTORA_LOG_INFO(logger, describe(" -> CORRECTION, SRC TOO SLOW: "));
}

bool BaseFrameAssembler::isTimeToCheckBitRate(timeval& now) { return now.tv_sec - m_lastBitRateCheck.tv_sec > 5; }

void BaseFrameAssembler::initInputSourceBitRate()
{
    if (m_kBytesBaseline != 0.0f)
        return;
    if (RTPReceptionStats* stats = firstReceptionStats(fInputSource))
        m_kBytesBaseline = static_cast<float>(stats->totNumKBytesReceived());
    m_lastBitRateCheck = framerTimeOfDay();
}

void BaseFrameAssembler::computeInputSourceBitRate(std::shared_ptr<Logger>& logger, const char* label)
{
    const timeval now = framerTimeOfDay();
    if (fInputSource == nullptr || !fInputSource->isRTPSource()) {
        m_inputBitRate = 0.0f;
    } else if (RTPReceptionStats* stats = firstReceptionStats(fInputSource)) {
        const double kBytes = stats->totNumKBytesReceived() - static_cast<double>(m_kBytesBaseline);
        const float seconds = static_cast<float>(now.tv_sec - m_lastBitRateCheck.tv_sec) +
                              static_cast<float>((now.tv_usec - m_lastBitRateCheck.tv_usec) / 1000000.0);
        m_inputBitRate = seconds == 0.0f ? 0.0f : static_cast<float>(kBytes * 8 / seconds * 1000.0);
    }
    VELTORA_LOG_DEBUG(logger, "SESSION[" << m_sessionName << "] " << label << " INPUT BIT RATE = "
                                         << static_cast<long long>((m_inputBitRate + 500) / 1000) << " kbps");
    m_lastBitRateCheck = now;
}

bool BaseFrameAssembler::clockWaitEnds(const timeval& now, long long& waited)
{
    if (isZero(m_localStartTime))
        m_localStartTime = framerTimeOfDay();
    // A wall clock set back during the wait restarts the wait rather than
    // stretching it by the step.
    if (microsecondsBetween(now, m_localStartTime) > SOURCE_JUMP_LIMIT_US)
        m_localStartTime = now;
    waited = elapsedOrZero(m_localStartTime, now);
    if (waited > static_cast<long long>(m_clockStartDelayInMicroSec))
        m_clockStarted = true;
    return m_clockStarted;
}

void BaseFrameAssembler::restartBitRateInterval(std::shared_ptr<Logger>& logger, const char* label)
{
    computeInputSourceBitRate(logger, label);
    m_kBytesBaseline = 0.0f;
    initInputSourceBitRate();
}

bool BaseFrameAssembler::restartOnSourceJump(std::shared_ptr<Logger>& logger, const char* label,
                                             const timeval& source, const timeval& mapped, const timeval& now)
{
    // Judged on the card's times: a change of time domain moves the source
    // times, not the mapped ones. The relay's own drift corrections since
    // the frame before moved the mapping, not the source: left out.
    const __int128 ownMoves = static_cast<__int128>(m_timeBase->originMovesUs()) - m_lastMappedMovesUs;
    const long long step = static_cast<long long>(
        std::clamp<__int128>(microsecondsBetween(m_lastMappedTime, mapped) - ownMoves, LLONG_MIN, LLONG_MAX));
    const long long wallStep = microsecondsBetween(m_lastDeliveredAt, now);
    const long long behind = microsecondsBetween(mapped, now);
    // A gap between frames (a pause, the card's clock set forward, the card
    // itself not running: the machine kept the process from it, and what
    // came meanwhile is read in a burst after it) is no source falling
    // behind: the lag it brings beyond the frames' pace is the drift
    // check's to take back, with the relay's other streams, or goes as the
    // burst is read. A source falls behind by the lag that grows while its
    // frames come at their pace.
    const long long gap = std::min(SOURCE_JUMP_LIMIT_US, std::max(GAP_FLOOR_US, 2 * m_wallPaceUs));
    if (wallStep > gap)
        m_lagOfGapsUs += std::max(0LL, wallStep - std::max(step, m_wallPaceUs));
    else
        m_wallPaceUs += (std::max(0LL, wallStep) - m_wallPaceUs) / 8;
    m_lagOfGapsUs = std::clamp(m_lagOfGapsUs, 0LL, std::max(0LL, behind));
    // Behind as far as the data's arrival shows at most: live555 may have
    // read ahead of this frame, never behind it.
    long long sourceBehind = behind - m_lagOfGapsUs;
    timeval arrival{0, 0};
    if (inputArrivalTime(arrival) && microsecondsBetween(arrival, now) >= 0)
        sourceBehind = std::min(sourceBehind, microsecondsBetween(mapped, arrival));
    const bool watching = !isZero(m_behindRestartAt) &&
                          microsecondsBetween(m_behindRestartAt, now) < STILL_BEHIND_WATCH_US &&
                          microsecondsBetween(m_behindRestartAt, now) >= 0;
    // While watching, a well-timed picture's reordering restarts the
    // timeline once at most: from a picture shown early in its run on,
    // none maps behind it.
    const long long behindLimit = watching ? STILL_BEHIND_LIMIT_US : SOURCE_BEHIND_LIMIT_US + behindAllowanceUs();
    std::ostringstream latest;
    timeval restartAt = now;
    const long long stepLimit = SOURCE_STEP_LIMIT_US + behindAllowanceUs();
    if (step < -stepLimit || step > wallStep + stepLimit) {
        // The report names the latest jump and counts them all.
        latest << "SESSION[" << m_sessionName << "] " << label << ", SOURCE TIME JUMP OF "
               << microsecondsBetween(m_lastDeliveredSource, source) << " US AT FRAME(" << m_frameCount << ") AFTER "
               << wallStep << " US, RESTARTING THE TIME BASE; INPUT FAULTS: ";
        reportRestart(logger, SOURCE_TIME_JUMP, latest.str());
    } else if (sourceBehind > behindLimit) {
        latest << "SESSION[" << m_sessionName << "] " << label << ", SOURCE TIME " << behind
               << " US BEHIND THE CLOCK AT FRAME(" << m_frameCount
               << ") (ITS TIMESTAMPS STAND STILL OR CRAWL), RESTARTING THE TIME BASE; INPUT FAULTS: ";
        reportRestart(logger, SOURCE_TIME_BEHIND, latest.str());
        m_behindRestartAt = now;
        restartAt = addMicroseconds(now, -STILL_BEHIND_LIMIT_US);
    } else if (m_timeFault && backOnTimeBase(behind + m_jumpOffsetUs, sourceBehind + m_jumpOffsetUs, behindLimit, now)) {
        // The timeline restarts once more, on the relay's time base.
        VELTORA_LOG_INFO(logger, "SESSION[" << m_sessionName << "] " << label
                                            << ", SOURCE TIME BACK ON THE RELAY'S TIME BASE AT FRAME(" << m_frameCount
                                            << "), " << -m_jumpOffsetUs << " US FROM ITS RESTARTED TIMES");
        m_jumpOffsetUs = 0;
        m_timeFault = false;
        m_rejoining = true;
        m_timeFaults.reportIfDue(logger);
        return true;
    } else {
        m_timeFaults.reportIfDue(logger);
        return false;
    }
    if (!m_timeFault) {
        // The lead of the relay's time base, good again once the stream is.
        m_faultReferenceLeadUs = m_referenceLeadUs;
        m_faultReferenceLeadSet = m_referenceLeadSet;
    }
    m_lastRestartAt = now;
    m_timeFault = true;
    const timeval floor = restartFloor();
    const timeval restart = microsecondsBetween(floor, restartAt) > 0 ? restartAt : floor;
    m_jumpOffsetUs += microsecondsBetween(mapped, restart);
    m_frameDurationInMicroSec = 0;
    return true;
}

bool BaseFrameAssembler::backOnTimeBase(long long naturalBehind, long long naturalSourceBehind, long long behindLimit,
                                        const timeval& now) const
{
    // The source's times have needed no restart for a while, and put this
    // frame where a well-timed one of the relay goes: no further behind the
    // card's clock than a restart allows, no more than a second ahead.
    const long long quiet = microsecondsBetween(m_lastRestartAt, now);
    return (quiet >= REJOIN_QUIET_US || quiet < 0) && naturalSourceBehind <= behindLimit &&
           -naturalBehind <= SOURCE_JUMP_LIMIT_US;
}

void BaseFrameAssembler::reportRestart(std::shared_ptr<Logger>& logger, size_t kind, const std::string& latest)
{
    m_timeFaults.setPrefix(latest);
    m_timeFaults.count(kind);
    m_timeFaults.reportIfDue(logger);
}

long long BaseFrameAssembler::behindAllowanceUs() const { return 0; }

timeval BaseFrameAssembler::restartFloor() const { return m_lastDeliveredTime; }

timeval BaseFrameAssembler::stampFrame(const timeval& presentation, const timeval& source, long long& mediaElapsed)
{
    // The source's own pace: the RTP timeline, its anchor's mapping moved
    // only as the class comment says.
    long long leftOut = 0;
    uint32_t timestamp = 0;
    unsigned frequency = 0;
    timeval unitTime{0, 0};
    if (inputRtpTime(timestamp, frequency, unitTime)) {
        const bool anchor = m_reanchor || !m_rtpPlaced;
        const int32_t rtpStep = anchor ? 0 : static_cast<int32_t>(timestamp - m_lastRtpTimestamp);
        m_rtpExtended = anchor ? timestamp : extendRtpTime(m_rtpExtended, m_lastRtpTimestamp, timestamp);
        m_lastRtpTimestamp = timestamp;
        if (anchor) {
            m_rtpAnchor = m_rtpExtended;
            m_domainShiftUs = m_reportShiftUs = 0;
        }
        const long long rtpUs = rtpTicksToMicroseconds(m_rtpExtended - m_rtpAnchor, frequency);
        // The card time of the input's last unit (an L16 frame began in an
        // earlier one), less its RTP time: where the mapping puts RTP time 0.
        const long long placement =
            microsecondsBetween(timeval{0, 0}, presentation) + microsecondsBetween(source, unitTime) - rtpUs;
        const long long originMoves = m_timeBase->originMovesUs();
        if (!anchor) {
            const long long move = placement - m_lastPlacementUs - (originMoves - m_originMovesSeenUs);
            if (m_newDomain) {
                if (std::llabs(m_domainShiftUs + move) < DOMAIN_MOVE_FOLLOWED_US)
                    m_domainShiftUs += move;
            } else {
                // A frame or more (by the RTP step; several frames of one
                // packet share a timestamp): followed.
                const long long frameUs = std::max<long long>(
                    rtpStep > 0 ? static_cast<long long>(rtpStep) * 1000000 / frequency : m_frameDurationInMicroSec, 1);
                m_reportShiftUs += move;
                if (std::llabs(m_reportShiftUs) >= frameUs)
                    m_reportShiftUs = 0;
            }
        }
        m_lastPlacementUs = placement;
        m_originMovesSeenUs = originMoves;
        m_rtpPlaced = true;
        leftOut = m_domainShiftUs + m_reportShiftUs;
    } else {
        m_rtpPlaced = false;
    }
    m_reanchor = false;
    const timeval placed = addMicroseconds(presentation, -leftOut);
    mediaElapsed = elapsedOrZero(m_localStartTime, placed);
    if (m_frameCount == 0)
        return placed;
    // Never earlier than the previous frame, and at least half a frame
    // after it while a correction that pulled the times earlier slews in:
    // audio whose time steps back overlaps the frame before, which a decoder
    // drops or plays over it.
    const timeval floor = addMicroseconds(m_lastDeliveredTime, m_frameDurationInMicroSec / 2);
    return microsecondsBetween(placed, floor) > 0 ? floor : placed;
}

void BaseFrameAssembler::noteLead(long long leadUs, const timeval& now)
{
    const long long sinceStart = microsecondsBetween(m_leadSecondStart, now);
    if (!m_referenceLeadSet && m_leads[1].seen && (sinceStart >= LEAD_SECOND_US || sinceStart < 0)) {
        // The first second is over: its lead is the reference, and the
        // seconds judged are those noted beyond it.
        m_referenceLeadUs = m_leads[1].most;
        m_referenceLeadSet = true;
        m_leadsRetaken = false;
        m_leads[1].seen = false;
    }
    leadUs -= m_referenceLeadUs;
    if (!m_leads[1].seen || sinceStart >= LEAD_SECOND_US || sinceStart < 0) {
        m_leads[0] = m_leads[1];
        // A second that ended longer ago (a pause, the card's clock set) is
        // no longer the last one.
        m_leads[0].seen = m_leads[0].seen && sinceStart >= 0 && sinceStart < 2 * LEAD_SECOND_US;
        m_leads[1] = LeadSecond{leadUs, leadUs, true};
        m_leadSecondStart = now;
        return;
    }
    m_leads[1].most = std::max(m_leads[1].most, leadUs);
    m_leads[1].least = std::min(m_leads[1].least, leadUs);
}

long long BaseFrameAssembler::judgedLeadUs() const
{
    long long most = m_leads[1].most, least = m_leads[1].least;
    if (m_leads[0].seen) {
        most = std::max(most, m_leads[0].most);
        least = std::min(least, m_leads[0].least);
    }
    // A frame the card took late runs less ahead than it is: the most ahead
    // is the least delayed. The spread is the delay the card's scheduling
    // adds (and that of the frame that set the origin), no drift: only what
    // lies beyond it counts.
    const long long margin = most - least;
    if (most > margin)
        return most - margin;
    if (most < -margin)
        return most + margin;
    return 0;
}

bool BaseFrameAssembler::deliverOnTimeBase(std::shared_ptr<Logger>& logger, const char* label,
                                           const timeval& source, bool trackDuration, bool initBitRateWhileWaiting)
{
    return deliverOnTimeBase(logger, label, source, trackDuration, initBitRateWhileWaiting, inputOnSenderClock());
}

bool BaseFrameAssembler::deliverOnTimeBase(std::shared_ptr<Logger>& logger, const char* label,
                                           const timeval& source, bool trackDuration, bool initBitRateWhileWaiting,
                                           bool senderClock)
{
    if (!m_timeStamping) {
        fPresentationTime = source;
        ++m_frameCount;
        VELTORA_LOG_DEBUG(logger, "SESSION[" << m_sessionName << "] " << label << ", FRAME(" << m_frameCount
                                             << ") TBC DISABLED");
        FramedSource::afterGetting(this);
        return true;
    }

    timeval now = framerTimeOfDay();
    if (!m_clockStarted) {
        if (initBitRateWhileWaiting)
            initInputSourceBitRate();
        fPresentationTime = source;
        long long waited = 0;
        if (clockWaitEnds(now, waited)) {
            VELTORA_LOG_DEBUG(logger, "SESSION[" << m_sessionName << "] " << label << ", STARTING CLOCK CHECK NOW");
            restartBitRateInterval(logger, label);
        }
        VELTORA_LOG_DEBUG(logger, "SESSION[" << m_sessionName << "] " << label << ", FRAME(" << m_frameCount
                                             << "), TV_SEC(" << source.tv_sec << "), TV_USEC(" << source.tv_usec
                                             << "), DURATION(" << m_frameDurationInMicroSec << "), POS("
                                             << static_cast<double>(static_cast<float>(waited)) / 1000000.0 << ")");
        doGetNextFrame();
        return false;
    }

    // Source times of two time domains are no span: the duration stays.
    if (m_frameCount != 0 && trackDuration && senderClock == m_lastOnSenderClock)
        m_frameDurationInMicroSec =
            static_cast<uint32_t>(std::min<long long>(elapsedOrZero(m_lastPresentationTime, source), UINT32_MAX));
    if (trackDuration)
        m_lastPresentationTime = source;
    m_newDomain = m_frameCount != 0 && senderClock != m_lastOnSenderClock;
    if (m_newDomain) {
        // Another origin: the lead of its first second is taken anew.
        m_referenceLeadUs = 0;
        m_referenceLeadSet = false;
        m_faultReferenceLeadSet = false;
        m_leads[0].seen = m_leads[1].seen = false;
    }
    if (m_frameCount == 0 || senderClock != m_lastOnSenderClock)
        m_jumpOffsetUs = 0; // a new domain: this stream joins the relay's origin of it
    timeval mapped = addMicroseconds(m_timeBase->toLocal(source, senderClock, now), m_jumpOffsetUs);
    m_localStartTime = m_timeBase->localOrigin(senderClock);
    m_sourceStartTime = m_timeBase->sourceOrigin(senderClock);
    if (m_frameCount != 0 && senderClock == m_lastOnSenderClock &&
        restartOnSourceJump(logger, label, source, mapped, now)) {
        mapped = addMicroseconds(m_timeBase->toLocal(source, senderClock, now), m_jumpOffsetUs);
        m_reanchor = true;
        // Leads on the timeline before say nothing of this one: its first
        // second is the reference again, and until then this stream leaves
        // the drift check to the relay's others; back on the relay's time
        // base, the reference is the one it had there.
        m_leads[0].seen = m_leads[1].seen = false;
        m_referenceLeadSet = m_rejoining && m_faultReferenceLeadSet;
        m_referenceLeadUs = m_referenceLeadSet ? m_faultReferenceLeadUs : 0;
        m_leadsRetaken = !m_referenceLeadSet;
    }
    m_localStartTime = addMicroseconds(m_localStartTime, m_jumpOffsetUs);
    // The relay's origin moves that `mapped` holds (the drift check below
    // may move it again).
    const long long mappedMoves = m_timeBase->originMovesUs();

    long long elapsed = elapsedOrZero(m_localStartTime, mapped);
    const timeval presentation = stampFrame(mapped, source, elapsed);
    m_reanchor = false;
    m_rejoining = false;
    noteLead(elapsed - microsecondsBetween(m_localStartTime, now), now);

    if (!m_leadsRetaken && isTimeToCheckClockDrift(now) && m_frameDurationInMicroSec != 0) {
        // Lateness is no drift: the frames of the last seconds are judged,
        // beyond the scheduling delay they show, not this one frame.
        const long long clockUs = elapsedOrZero(m_localStartTime, now);
        const float position = static_cast<float>(std::max(0LL, clockUs + judgedLeadUs()) / 1000000.0);
        const float clock = static_cast<float>(clockUs / 1000000.0);
        const timeval origin = m_localStartTime;
        checkClockDrift(logger, label, position, clock, m_frameDurationInMicroSec, 3);
        if (!sameTime(origin, m_localStartTime))
            m_leads[0].seen = m_leads[1].seen = false; // measured against the old origin
    }
    if (isTimeToCheckBitRate(now))
        restartBitRateInterval(logger, label);
    VELTORA_LOG_DEBUG(logger, "SESSION[" << m_sessionName << "] " << label << ", FRAME(" << m_frameCount
                                         << "), TV_SEC(" << presentation.tv_sec << "), TV_USEC("
                                         << presentation.tv_usec << "), DURATION(" << m_frameDurationInMicroSec
                                         << "), POS("
                                         << static_cast<float>(elapsedOrZero(m_localStartTime, presentation) /
                                                               1000000.0)
                                         << "), CLOCK("
                                         << static_cast<float>(elapsedOrZero(m_localStartTime, now) / 1000000.0)
                                         << ")");

    fPresentationTime = presentation;
    m_lastDeliveredTime = presentation;
    m_lastMappedTime = mapped;
    m_lastMappedMovesUs = mappedMoves;
    m_lastDeliveredSource = source;
    m_lastDeliveredAt = now;
    m_lastOnSenderClock = senderClock;
    ++m_frameCount;
    FramedSource::afterGetting(this);
    return true;
}

} // namespace Veltora
