#pragma once
// The live555 source of one served elementary stream of the ES mode: it
// takes the frames that one relay's data queue broadcasts and hands them to
// its reader (an RTP sink of an on-demand subsession, or a frame assembler
// of the M2T subsession's multiplexor) one per pull.
//
// The frames cross threads through the nested StreamListener: the data
// queue broadcasts on the relay's reception thread and the listener only
// queues the frame's shared pointer; the source pulls on the emission
// thread, which drives the live555 environment of the RTSP server. A source
// with nothing to deliver parks: on a wakeable loop (WakeableScheduler) the
// listener wakes the loop with the next frame and the source pulls at once;
// elsewhere it looks again every 10 ms.
//
// Threads: every StreamSource operation runs on the emission thread (the
// loop of the source's environment). StreamListener::receive runs on the
// reception thread; the other listener operations on the emission thread.
// Lock order on the frame path: the data queue's notifier mutex, the
// listener's mutex, the frame queue's own lock.
//
// Ownership: a source is made with `new` by a subsession and ends through
// live555's Medium::close by whoever reads it (the subsession's stream
// state, or the frame assembler over it). The source holds the only strong
// reference to its listener; the data queue keeps a weak one.

#include "DataQueues/InfoData.h"
#include "DataQueues/RTPDataQueue.h"
#include "EventListener.h"
#include "FaultCounter.h"
#include "Framers/H264DecodeTimes.h"
#include "Framers/ServedTimeline.h"
#include "RelayTimeBase.h"
#include "Logger.h"
#include "MemoryContainer.h"
#include "ThreadQueue.h"
#include "WakeableScheduler.h"

#include <FramedSource.hh>
#include <ServerMediaSession.hh>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <sys/time.h>
#include <vector>

namespace Veltora {

class StreamSource : public FramedSource, public WakeableScheduler::Watcher {
public:
    // Keeps the frames one data queue broadcasts for its source.
    //
    // The queue is bounded: a reader that takes nothing (a client that set
    // up its stream and never played it) must not hold the data queue's
    // ring, which would stop the relay with a buffer error, nor grow the
    // process. Beyond the bound the oldest frames are dropped, and counted
    // (reported at WARN at most every 5 s).
    //
    // The ring takes its frames back only in the order it made them. A
    // frame the reader took is older than every frame still queued, so
    // while the reader holds one, the frames the bound drops are kept aside
    // and go back after it (the drop runs on the reception thread, the
    // reader on the emission thread; released first, a dropped frame would
    // put the ring in its error state and stop the relay for every viewer).
    class StreamListener : public EventListener, public std::enable_shared_from_this<StreamListener> {
    public:
        // Bounds of a new listener: frames and bytes held at most.
        static constexpr uint32_t DEFAULT_MAX_FRAMES = 4096;
        static constexpr uint32_t DEFAULT_MAX_BYTES = 0x40000;

        StreamListener();
        // Drops every queued frame and logs (info) "SESSION[<s>]
        // LISTENER(<client>-<stream>) -> DESTROYED". Runs on the emission
        // thread, or on the reception thread when a broadcast held the last
        // reference.
        ~StreamListener() override;

        // The names in the listener's messages. Emission thread.
        void initStreamInfo(const std::string& sessionName, uint32_t clientId, uint32_t streamId);
        // The bound of the frame queue (both at least 1). Emission thread,
        // before the listener is registered.
        void setBound(uint32_t maxFrames, uint32_t maxBytes);

        // Reception thread, inside the data queue's broadcast: queues a data
        // event's frame (its shared pointer, never a copy), dropping the
        // oldest frames beyond the bound; a bye only sets the end flag (the
        // frames queued before it are still taken).
        void receive(std::shared_ptr<Event> event) override;

        // Removes and returns the oldest frame, waiting at most 1 s for one
        // (without holding the listener's mutex, so the reception thread can
        // still queue), and when `arrived` is given, the time it was queued
        // (by the clock below). Throws TimeOutException when none came. The frame
        // comes back to the listener when the reader drops its last
        // reference, and the frames dropped meanwhile go back after it.
        std::shared_ptr<MemoryContainer> getNextData(timeval* arrived = nullptr);
        uint32_t getQueueSize();
        // Whether the data queue said bye (its run ended; no frame follows).
        bool hasEnded();
        // Drops every queued frame.
        void flushAll();
        // The reader goes: every queued frame is dropped, oldest first, and
        // frames broadcast later are no longer queued. The data queue's
        // ring takes its frames back in the order it made them, so the
        // frames must go before the registration lapses: a broadcast that
        // finds the listener gone releases its frame at once, and that
        // frame must not be released before the older ones queued here.
        // Emission thread, before the source drops the listener.
        void close();
        // Frames dropped by the bound since the listener was made.
        uint64_t getDroppedCount();

        // The wake of the reader's loop (null: the reader polls). Emission
        // thread, before the listener is registered.
        void setWake(std::shared_ptr<WakeableScheduler::LoopWake> wake);
        // The clock each frame's arrival is read from (empty: the time of
        // day); called on the reception thread, under the listener's mutex,
        // never after close(). Emission thread (under the listener's mutex:
        // once it returns, the clock before is no longer called).
        void setClock(std::function<timeval()> clock);
        // The reader parks: the next frame or bye wakes its loop, once.
        // False (nothing armed) when a frame or the bye is already there,
        // or there is no wake. Emission thread.
        bool armWake();
        // Whether a frame or the bye waits for the reader. Emission thread.
        bool hasWork();

        static std::shared_ptr<Logger> logger; // "Veltora.StreamSource.StreamListener"

    private:
        // "SESSION[<s>] LISTENER(<client>-<stream>) -> "; m_mutex held.
        std::string tag() const;
        // Takes the oldest frame off the queue and out of the byte count and
        // lets it go, or keeps it aside while the reader holds a frame; m_mutex held.
        void popOldest();
        // A frame the reader took is back: once none is out, the frames kept
        // aside go back to the ring, oldest first.
        void frameReturned();
        class Taken;
        // Wakes a parked reader's loop; m_mutex held.
        void wakeReader();

        std::string m_sessionName;
        uint32_t m_clientId = 0;
        uint32_t m_streamId = 0;
        std::shared_ptr<ThreadQueue<MemoryContainer>> m_frames;
        std::deque<timeval> m_arrivals; // of the queued frames, in their order
        std::function<timeval()> m_clock;
        uint64_t m_queuedBytes = 0;
        uint32_t m_maxFrames = DEFAULT_MAX_FRAMES;
        uint32_t m_maxBytes = DEFAULT_MAX_BYTES;
        uint64_t m_dropped = 0;      // frames dropped over the listener's life
        uint32_t m_taken = 0;        // frames the reader took and still holds
        std::vector<std::shared_ptr<MemoryContainer>> m_keptAside; // dropped while m_taken, oldest first
        FaultCounter m_drops{"LISTENER -> ", {"FRAMES DROPPED ON A FULL QUEUE (THE READER TAKES NOTHING)"}};
        bool m_ended = false;        // a bye arrived
        bool m_closed = false;       // the reader went: nothing is queued any more
        bool m_wakeWanted = false;   // the reader parked (armWake) and waits for a wake
        std::shared_ptr<WakeableScheduler::LoopWake> m_wake;
        std::mutex m_mutex;          // held for the whole of every operation
    };

    // The listener starts unregistered. Emission thread.
    explicit StreamSource(UsageEnvironment& env);
    // Cancels a pending pull and drops the listener.
    ~StreamSource() override;

    // Registers the listener on `queue` (the queue keeps it weakly and is not
    // kept here), bounds it by the queue's kind, and stores the names and the
    // owning subsession (may be null). An empty queue registers nothing: the
    // source then only polls. Emission thread.
    virtual void init(std::shared_ptr<RTPDataQueue> queue, const std::string& sessionName, uint32_t clientId,
                      uint32_t streamId, ServerMediaSubsession* subsession);

    // Drops the listener: no frame is taken any more; the source then reads
    // as one with nothing queued.
    void flushAll();

    // live555 task: the pull that doGetNextFrame scheduled; clientData is the source.
    static void checkForStreamData(void* clientData);

    // Frame-timing helpers of the derived sources (whole seconds of `now`).
    // True on the first call, then once more than 30 s have passed.
    bool isTimeToLogInfo(timeval& now);
    // False on the first call (it arms the check), then true once more than
    // 10 s have passed since the last true result or the arming.
    bool isTimeToCheckClockDrift(timeval& now);
    // Moves m_clockOffset by one step of `stepMicroseconds` when the source's
    // media time and the local time (seconds since m_clockOffset) differ by
    // more than `maxSteps` steps; logs through `logger` with `label`.
    void checkClockDrift(std::shared_ptr<Logger> logger, const char* label, double sourceSeconds,
                         double localSeconds, uint32_t stepMicroseconds, uint32_t maxSteps);

    uint32_t getClientId() const { return m_clientId; }
    uint32_t getStreamId() const { return m_streamId; }
    std::shared_ptr<StreamListener> getListener() const { return m_listener; }

    // Read by the subsession's statistics, on the emission thread.
    double m_clockDrift = 0.0;      // seconds, the last drift measured
    double m_clockCorrection = 0.0; // seconds, the sum of the corrections applied

protected:
    void doGetNextFrame() override;
    // The derived source's delivery of at most one frame; called by the pull.
    virtual void doReadFromStream() = 0;
    // A new pull 10 ms later; on a wakeable loop the source parks instead
    // and the listener's wake with the next frame (or the bye) pulls at once.
    void scheduleDelayedCheck();
    // After a wake of the loop: a parked pull whose frame came runs now.
    void woken() override;
    // The local time of day; a seam for the tests of the time base.
    virtual void localTime(timeval& now);

    // How a derived source writes a frame into its reader's buffer.
    enum FrameCopy {
        COPY_NAL,             // the NAL unit as received (no start code)
        COPY_NAL_START_CODE,  // 00 00 00 01, then the NAL unit
        COPY_ADTS,            // an ADTS header in front, unless the frame begins with one
        COPY_AAC_RAW,         // the raw AAC frame (an ADTS header it begins with taken off)
        COPY_PLAIN,           // the frame as received (MPEG audio, AC-3)
    };
    // What the derived sources share when they deliver a frame. One frame
    // per call: takes it from the listener (or polls again, skips an empty
    // frame, or ends the stream after the data queue's bye or a failed
    // wait), writes it into fTo, stamps it on the local time base, checks
    // the clock drift, logs through `logger` and delivers. A video source
    // (the COPY_NAL kinds) sets the end-of-picture flag, keeps every
    // picture's own place on a time base on the 90 kHz grid (a B-frame may
    // come before the first picture shown), and paces pictures and checks
    // the drift in decode order (H264DecodeTimes); label "VIDEO", else
    // "AUDIO". A frame whose source time jumped (far ahead or behind, or
    // the sender's clock set) is served on a restarted timeline
    // (ServedTimeline), paced as one frame after the one before, and said at
    // WARN once per stretch of such frames; one whose clock runs ahead of
    // the card's is held a quarter of a second ahead of its arrival at most.
    // The served times of a stream never go back: a frame that would is
    // served one frame after the latest (a picture: after the decode time of
    // the one before, with the depth of reordering its SPS gives), and
    // frames stamped still (pictures, audio) go one frame apart. Only frames
    // served in line with their stream's arrival tell the relay's drift
    // check how the sender's clock runs (RelayTimeBase, by kind); a drift
    // correction of the relay's own is no fault of the source.
    void deliverFrame(const std::shared_ptr<Logger>& logger, FrameCopy copy);

    // H.264: an SPS NAL unit of the stream (or of its description) gives its
    // reorder depth and frame timing, where it says.
    void noteSequence(const uint8_t* nal, uint32_t size);

    // "SESSION[<s>] VIDEO, STREAM: <id>" or "... AUDIO, ...".
    std::string tag(const char* label) const;
    // Writes the frame into fTo as `copy` says, cutting at fMaxSize; sets
    // fFrameSize and fNumTruncatedBytes and returns the whole length it
    // wanted to deliver (the frame plus a start code or header it added).
    uint32_t copyFrame(FrameCopy copy, const MemoryContainer& frame, const InfoData& info);
    // The derived destructors' notice to the owning subsession (if any) of
    // the type `Expected`; logs "LEAVING" first. The first thing a derived
    // destructor does: from here on the listener no longer reads the
    // source's clock (localTime, virtual) from the reception thread.
    template <typename Expected>
    void leave(const std::shared_ptr<Logger>& logger, const char* label);

    std::string m_sessionName;
    std::shared_ptr<StreamListener> m_listener;
    uint32_t m_clientId = 0;
    uint32_t m_streamId = 0;
    ServerMediaSubsession* m_subsession = nullptr;
    timeval m_clockOffset{0, 0}; // local time base of the delivered presentation times
    // The relay's time base (its data queue's), shared with the relay's
    // other streams on this thread, so that audio keeps its place beside video.
    std::shared_ptr<RelayTimeBase> m_timeBase = std::make_shared<RelayTimeBase>();

    // The delivery state of the derived sources.
    uint32_t m_lastDuration = 0;    // us; H.264: the picture duration (the drift check's step)
    H264DecodeTimes m_decodeTimes;  // H.264: the pictures' decode order
    int64_t m_lastDecodeTicks = 0;  // H.264: the last picture's decode time, card ticks
    // H.264: the time base's origin as the pictures follow it, card ticks. A
    // move of the origin (a drift correction of a whole frame) is slewed in
    // a little per picture, so that no picture lands on another's time.
    int64_t m_pictureOrigin = 0;
    bool m_pictureOriginSet = false;
    bool m_pictureOriginOnSenderClock = false;
    int64_t m_lastPictureNatural = 0; // H.264: the last picture's time on the relay's time base, ticks
    long long m_originMovesSeen = 0;  // the time base's drift corrections as of the frame before, us
    bool m_endOfPicture = false;    // H.264: set by the NAL unit that ends a picture
    uint64_t m_deliveredCount = 0;
    uint64_t m_lastFrameNumber = 0; // H.264
    timeval m_firstPresentationTime{0, 0};

private:
    // live555 task: the frame held back for the relay's video goes out once
    // the video has caught up with it; clientData is the source.
    static void releaseHeldFrame(void* clientData);
    // Holds the delivered frame until the relay's video releases it.
    void holdFrame(const timeval& now);
    void unschedulePending();
    // Ends the stream for its reader, after `message` at info level.
    void closeStream(const std::shared_ptr<Logger>& logger, const std::string& message);
    // Counts a jump of the source's time that `how` placed, and says it
    // when the report is due (the first of a stretch, then at most every
    // 5 s while they go on).
    void noteTimeJump(const std::shared_ptr<Logger>& logger, const std::string& prefix,
                      ServedTimeline::Placement how, int64_t step, int64_t wallStep, int64_t unitsPerSecond);
    // H.264: the earliest a new picture whose natural time is `natural` may
    // be served at, so that the served pictures keep their order (ticks).
    int64_t pictureFloor(int64_t natural) const;

    timeval m_lastInfoTime{0, 0};
    timeval m_lastDriftCheckTime{0, 0};
    int32_t m_infoPeriod = 30;       // s
    int32_t m_driftCheckPeriod = 10; // s
    TaskToken m_pendingCheck = nullptr;
    WakeableScheduler* m_waker = nullptr; // the loop's scheduler, when it can be woken
    bool m_parked = false;                // the pending pull waits for a wake
    bool m_heldForSenderClock = false;    // a frame was held back for the sender's clock (logged once)
    std::string m_tags[2];                // tag("VIDEO"), tag("AUDIO"), made at their first use
    // The served timeline: us for audio, 90 kHz ticks for video (by picture).
    ServedTimeline m_timeline{0};
    FaultCounter m_timeJumps;             // jumps of the source's time, on the source's clock
};

template <typename Expected>
void StreamSource::leave(const std::shared_ptr<Logger>& logger, const char* label)
{
    if (m_listener)
        m_listener->setClock(nullptr);
    VELTORA_LOG_INFO(logger, tag(label) << " -> LEAVING");
    if (m_subsession == nullptr)
        return;
    if (auto* owner = dynamic_cast<Expected*>(m_subsession))
        owner->notifyClientLeaving(m_clientId);
    else
        VELTORA_LOG_ERROR(logger, tag(label) << " -> ERROR SUBSESSION REFERENCE IS INVALID!");
}

} // namespace Veltora
