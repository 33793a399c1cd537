#pragma once
// The common base of a TS relay's frame assemblers (H.264, ADTS, MPEG
// audio, AC-3, L16, MP2T): a live555 filter over one received elementary
// stream that hands units to the multiplexor's input, restamped on the
// card's wall clock.
//
// The time base. A frame with source presentation time S is delivered at
//   T = local origin + (S - source origin)
// through the relay's RelayTimeBase, which every stream of the relay shares
// (one origin per relay and time domain, set by the first frame mapped; an
// assembler without one set has its own). Before its first delivery the assembler waits for its clock: the
// frame that begins the wait and every frame until one arrives more than
// the clock start delay (0: the next one) after it are read, notified and
// dropped. About every 10 s the source's elapsed time is compared with the
// wall clock's, and the relay's origin moves by whole frame durations when
// they differ by more than a tolerance (SRC TOO FAST / SRC TOO SLOW). A
// frame the card takes late is no drift: the comparison takes the frame
// least delayed in the last one to two seconds, less the spread of the
// delays seen there. Such a move is the relay's own: no stream takes the
// step it brings for a jump of its source's time.
// About every 6 s the input bit rate is measured over the RTP source's
// reception statistics (m_inputBitRate, read by the multiplexor's input).
//
// Delivered times never go backwards (stampFrame): a frame is never stamped
// earlier than the frame before it, and a correction that pulls the times
// earlier is slewed in at most half a frame per frame; H.264 stamps its
// reordered pictures in their own order (H264FrameAssembler). Over RTP a
// frame keeps the source's own pace, its RTP timestamps: live555 moves its
// presentation times by whatever each sender report says and when the
// sender's clock takes over (the first report); the timeline follows the
// drift corrections of the relay, a move within a time domain once it
// reaches a frame, and a change of domain only from half a second on (as
// H.264 does), never the rest. A source
// time that jumps back by more than half a second, or forward by more than
// half a second beyond the wall time that passed (for H.264, beyond its
// reordering too: a multiplexor would hold the audio behind a picture
// stamped that far ahead), restarts this stream's times at that frame
// (logged): the stream goes on from the card's clock, offset from the
// relay's origin. So does a frame whose time falls more than a second
// behind the card's clock while frames keep coming (timestamps that stand
// still or crawl), so that neither the multiplexor's clock nor the relay's
// other stream is held behind it; what a gap between frames brings (a pause,
// the card's clock set forward, or the card's own process not running, after
// which what came meanwhile is read in a burst) is no source falling behind:
// it is left to the drift check, which moves the whole relay, or goes as the
// burst is read. A gap is a wall step of more than 0.1 s and more than twice
// the pace the frames come at. Where the input's socket tells when the last
// datagram read arrived, a frame is no further behind than it maps before
// that arrival: a card too slow to read as fast as its source sends is no
// source falling behind either. For two seconds after such a restart a fifth
// of a second behind restarts again, so that a source that goes on standing
// still or crawling is served at about its arrival pace; a source that comes
// good goes on at its own pace from the last restart, and once its times have
// needed no restart for a second and put a frame where the relay's time base
// takes one (no further behind the card's clock than a restart allows, no
// more than a second ahead), back on the relay's time base (logged at INFO),
// in the source's own lip sync: with the reference lead of its drift check
// from before the fault, and for H.264 at once, with the reorder depth from
// before it.
//
// Threads: every operation here and in the assemblers is called on the
// thread that drives the assembler's live555 environment (the TS streaming
// thread, or the emission thread for the ES server's transport stream), the
// sender-report handler included; none blocks, nothing is locked. The
// assembler is a live555 medium: each createNew returns a new one that its
// holder ends with Medium::close; as a FramedFilter it then closes its input
// unless the input was detached first.

#include "FaultCounter.h"
#include "RelayTimeBase.h"
#include "Logger.h"
#include "Reception/RTPNotification.h"

#include <FramedFilter.hh>

#include <cstdint>
#include <memory>
#include <string>
#include <sys/time.h>

namespace Veltora {

class BaseFrameAssembler : public FramedFilter {
public:
    // From now on frames pass with their source times; no wait, no drift
    // check. Any time.
    void disableTimeStamping();

    // Who is told of each unit read, and with which index. The relay's RTSP
    // client calls it right after creating the assembler; it owns the
    // assembler, so only a weak reference is kept (a strong one would keep
    // a client dropped mid-teardown, its sessions and environment alive).
    void setRTPNotification(std::shared_ptr<RTPNotification> notification, uint32_t sourceIndex);

    uint32_t getClockStartDelayInMicroSec() const { return m_clockStartDelayInMicroSec; }

    // The time base shared with the relay's other streams; set by the
    // relay's RTSP client right after creating the assembler, before its
    // first frame. Without it the assembler keeps one of its own.
    void setRelayTimeBase(std::shared_ptr<RelayTimeBase> timeBase);

    // RTCP sender-report handler for RTCPInstance::setSRHandler, with the
    // assembler as client data (null does nothing): calls senderReport().
    static void clientSRTask(void* clientData);

    // A sender report arrived: the clock start delay becomes 0.
    virtual void senderReport();

    // True about every 10 s (whole seconds advanced by more than 9) on the
    // relay's shared timer; the first call only arms the check. False while
    // the drift check is off.
    bool isTimeToCheckClockDrift(timeval& now);

    // Compares the source's elapsed time `position` with the wall clock's
    // `clock` (seconds since the local origin) and moves the local origin,
    // and with it the relay's, when they differ by more than `maxDriftFrames` frames of
    // `frameDurationInMicroSec`: by the excess rounded to whole frames; with
    // m_hiLatency by one frame, or while they differ by more than a quarter
    // second, by what lies beyond it.
    void checkClockDrift(std::shared_ptr<Logger>& logger, const char* label, float position, float clock,
                         uint32_t frameDurationInMicroSec, uint32_t maxDriftFrames);

    // True when more than 5 whole seconds passed since the bit-rate interval
    // began. Changes nothing.
    bool isTimeToCheckBitRate(timeval& now);

    // While no baseline is taken: takes the RTP source's received kBytes as
    // the baseline (when it has statistics) and restarts the interval.
    void initInputSourceBitRate();

    // m_inputBitRate over the interval since the baseline (0 for an input
    // that is no RTPSource), logged as "<label> INPUT BIT RATE = <n> kbps".
    void computeInputSourceBitRate(std::shared_ptr<Logger>& logger, const char* label);

    // Set by the assemblers' builders and read by the multiplexor's input.
    float m_inputBitRate;                 // bit/s, the last measurement
    uint32_t m_clockStartDelayInMicroSec; // wait before the first delivery; only ever set back to 0
    bool m_hiLatency;                     // drift corrections one frame at a time
    bool m_checkClockDrift;               // the drift check runs

protected:
    BaseFrameAssembler(const std::string& sessionName, uint32_t relayId, UsageEnvironment& env,
                       FramedSource* input);
    ~BaseFrameAssembler() override;

    // Charges whatever fails next on this thread to this relay.
    void markRelay() const;

    // Tells the notification, when one is set, of one unit read.
    void notifyRead();

    // Asks the input for its next unit into `buffer` (at most `size` bytes),
    // charging this relay; the input's end closes this assembler towards
    // its reader.
    void readInput(uint8_t* buffer, unsigned size, afterGettingFunc* afterGetting);

    // The debug line of each unit read: "<label>, FRAME(count), SIZE(...), TV_SEC(...), TV_USEC(...)".
    void logUnit(std::shared_ptr<Logger>& logger, const char* label, unsigned size, const timeval& time) const;

    // The time base for the frame standing in fTo (fFrameSize and
    // fNumTruncatedBytes set) whose source time is `source`. Delivers it and
    // returns true, or drops it while the clock waits, asks for the next
    // unit through doGetNextFrame() and returns false. With `trackDuration`
    // the frame's duration is its source time minus the previous frame's
    // (H.264 takes it when it opens an access unit instead). With
    // `initBitRateWhileWaiting` every waiting frame restarts the bit-rate
    // interval. `senderClock`: `source` is on the sender's clock (the
    // input had its RTCP sender report when the frame's data arrived; see
    // inputOnSenderClock); the overload without it reads the input now.
    // Touches nothing of the assembler after delivering, so the reader may
    // close it in its after-getting handler.
    bool deliverOnTimeBase(std::shared_ptr<Logger>& logger, const char* label, const timeval& source,
                           bool trackDuration, bool initBitRateWhileWaiting, bool senderClock);
    bool deliverOnTimeBase(std::shared_ptr<Logger>& logger, const char* label, const timeval& source,
                           bool trackDuration, bool initBitRateWhileWaiting);

    // Whether the unit the input delivered last has its presentation time
    // on the sender's clock (live555: synchronised through RTCP). False for
    // an input that is no RTP source. Read it in the after-getting handler
    // of the unit whose time it qualifies. Virtual for tests that script
    // the sender's first report.
    virtual bool inputOnSenderClock() const;

    // When the last datagram that the input read from its RTP socket
    // arrived, on the card's clock (the kernel's receive time): no earlier
    // than the data of the unit it delivered last. False when it is not
    // known (an input that is no RTP source, RTP over TCP, no datagram
    // stamped yet). Virtual for tests that script the arrival.
    virtual bool inputArrivalTime(timeval& arrival) const;

    // The RTP timestamp, its clock rate and the presentation time of the
    // unit the input delivered last; false for an input that is no RTP
    // source. Virtual for tests that script an RTP source.
    virtual bool inputRtpTime(uint32_t& timestamp, unsigned& frequency, timeval& unitTime) const;

    // The card time of a frame about to be delivered, from `presentation`
    // (its source time mapped to the card's clock; `mediaElapsed` is
    // its time since the local origin, 0 when earlier) and its source time. Here: never
    // earlier than the frame before, and at least half a frame after it
    // while a correction that pulled the times earlier slews in. H.264 keeps
    // the order of its reordered pictures instead, and gives the drift check
    // its decode-order media time through `mediaElapsed` (us).
    virtual timeval stampFrame(const timeval& presentation, const timeval& source, long long& mediaElapsed);

    // How far behind the card's clock a well-timed frame of this stream may
    // map beyond the limits above (µs): none here; H.264 adds the spread of
    // its reordering.
    virtual long long behindAllowanceUs() const;

    // The earliest card time a restarted timeline may begin at: the
    // delivered frame's time here; H.264, which keeps its pictures' order
    // itself, the last decode time (restarts that come faster than pictures
    // would otherwise carry the timeline ahead by a reordering each).
    virtual timeval restartFloor() const;

    // Inside stampFrame: the frame restarts this stream's timeline (a source
    // time that jumped, or fell behind the card's clock), and whether it
    // takes it back onto the relay's time base (the fault is over).
    bool restartsTimeline() const { return m_reanchor; }
    bool rejoinsTimeBase() const { return m_rejoining; }

    // The clock-start wait for a frame completed at `now`, while the clock
    // has not started: the wait begins with the first call; true when this
    // frame ends it (m_clockStarted is then set). `waited`: microseconds
    // since the wait began.
    bool clockWaitEnds(const timeval& now, long long& waited);

    // Measures the input bit rate and starts the next interval.
    void restartBitRateInterval(std::shared_ptr<Logger>& logger, const char* label);

    std::string m_sessionName;
    uint32_t m_relayId;
    bool m_clockStarted;
    timeval m_lastClockDriftCheck;
    timeval m_localStartTime;  // wall-clock origin of the delivered times; the wait's start before
    timeval m_sourceStartTime; // source time of the first delivered frame
    uint64_t m_frameCount;     // frames delivered
    uint32_t m_frameDurationInMicroSec;
    timeval m_lastPresentationTime; // source time of the previous frame
    timeval m_lastBitRateCheck;
    float m_kBytesBaseline; // 0.0: not taken
    std::weak_ptr<RTPNotification> m_rtpNotification;
    uint32_t m_sourceIndex;
    bool m_timeStamping;

private:
    // Restarts the time base at a frame whose source time jumped, or fell
    // behind the card's clock, or puts a stream restarted before back on the
    // relay's time base (backOnTimeBase); false when the frame goes on as
    // the frames before.
    bool restartOnSourceJump(std::shared_ptr<Logger>& logger, const char* label, const timeval& source,
                             const timeval& mapped, const timeval& now);
    // Whether a restarted stream's frame whose time on the relay's time base
    // lies `naturalBehind` behind the card's clock (`naturalSourceBehind`
    // as far as its arrival and the gaps before it show) goes back there.
    bool backOnTimeBase(long long naturalBehind, long long naturalSourceBehind, long long behindLimit,
                        const timeval& now) const;

    // Counts a restart of kind `kind` and reports it, with `latest` in front,
    // when a report is due.
    void reportRestart(std::shared_ptr<Logger>& logger, size_t kind, const std::string& latest);

    // How far a delivered frame runs ahead of the card's clock (its position
    // minus the clock, us), kept per second for the drift check; and that
    // check's judgement of the last two seconds (see deliverOnTimeBase).
    void noteLead(long long leadUs, const timeval& now);
    long long judgedLeadUs() const;

    struct LeadSecond {
        long long most, least;
        bool seen;
    };
    LeadSecond m_leads[2]; // [0] the second before, [1] the current one
    timeval m_leadSecondStart;
    // The lead of the stream's first second on its origin, its least
    // delayed frame's: as far ahead as the frame that set the origin was
    // taken late (the card starved while the relay starts). An offset kept
    // from the start is no drift: the leads above are noted beyond it.
    long long m_referenceLeadUs;
    bool m_referenceLeadSet;
    bool m_leadsRetaken = false; // the timeline restarted; its reference lead is not taken yet

    std::shared_ptr<RelayTimeBase> m_timeBase;
    long long m_jumpOffsetUs;        // this stream's offset from the relay's origin after a source jump
    FaultCounter m_timeFaults;       // time base restarts on a source time jump, or a source fallen behind
    timeval m_behindRestartAt{0, 0}; // the last restart of a source fallen behind; zero: none
    timeval m_lastRestartAt{0, 0};   // the last restart of either kind
    bool m_timeFault = false;        // restarted, and not back on the relay's time base since
    long long m_faultReferenceLeadUs = 0; // the reference lead when the fault began
    bool m_faultReferenceLeadSet = false;
    long long m_lagOfGapsUs = 0;     // of the lag behind the clock, what gaps between frames brought
    long long m_wallPaceUs = 0;      // the card time between frames as they come (gaps left out), smoothed
    bool m_lastOnSenderClock;        // the previous delivered frame's time domain
    timeval m_lastDeliveredTime;     // T of the previous delivered frame
    timeval m_lastMappedTime{0, 0};  // its source time on this stream's timeline, before stamping
    long long m_lastMappedMovesUs = 0; // the relay's origin moves (RelayTimeBase) in that mapping
    timeval m_lastDeliveredSource; // its source time
    timeval m_lastDeliveredAt;     // the wall-clock time it was delivered

    // The RTP timeline of the default stampFrame: the mapping's moves it
    // leaves out (us), per kind, and what it measures them by.
    bool m_rtpPlaced = false;      // the previous frame was placed by its RTP time
    bool m_reanchor = true;        // the next frame starts the timeline (the first, or a restart)
    bool m_rejoining = false;      // ... back on the relay's time base
    bool m_newDomain = false;      // the frame being stamped changed time domain
    uint32_t m_lastRtpTimestamp = 0;
    int64_t m_rtpExtended = 0, m_rtpAnchor = 0; // past the 32-bit wrap
    long long m_lastPlacementUs = 0;  // card time of the previous frame's RTP time 0 (its anchor's)
    long long m_originMovesSeenUs = 0;
    long long m_domainShiftUs = 0;    // left out at changes of time domain
    long long m_reportShiftUs = 0;    // left out within a domain (sender reports)
};

} // namespace Veltora
