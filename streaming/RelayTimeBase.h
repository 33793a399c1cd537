#pragma once
// The time base that all streams of one TS relay share: source presentation
// times (as live555 gives them) to the card's wall clock through ONE origin,
// so that audio and video keep the source's relation whatever each stream's
// own arrival latency.
//
// live555 gives a stream's presentation times in one of two domains: before
// the stream's first RTCP sender report they count from that stream's own
// first packet arrival on the card's clock; from it on they are the sender's
// wall clock, the same for every stream of the sender. Each domain has its
// own origin (the card time and the source time of the first frame mapped
// in it); a frame maps as
//   card time = origin.local + (source time - origin.source)
// so two streams in the sender's domain keep exactly the source's offset,
// and a stream leaving the arrival domain changes origin once.
//
// Drift corrections move both origins, so every stream of the relay moves
// together. The drift check's 10 s timer is shared as well: one check per
// relay and period, by whichever stream comes first.
//
// Threads: used only on the thread that drives the relay's live555
// environment (the TS streaming thread); nothing is locked. Shared by the
// relay's assemblers through shared pointers; it owns nothing.

#include <functional>
#include <sys/time.h>
#include <utility>
#include <vector>

namespace Veltora {

class RelayTimeBase {
public:
    RelayTimeBase();

    // The card time of `source`, a presentation time in the sender's clock
    // (`senderClock`: the stream has had its RTCP sender report) or in the
    // arrival domain. The first frame of a domain sets its origin at `now`,
    // or just after the latest card time mapped so far when that is later
    // (a backlog ran ahead of the clock): the relay's times never step back
    // onto frames already sent when the domain changes.
    timeval toLocal(const timeval& source, bool senderClock, const timeval& now);

    // Whether the domain has its origin yet, and the origin itself (zero
    // before it is set).
    bool hasOrigin(bool senderClock) const { return m_origins[senderClock ? 1 : 0].set; }
    timeval localOrigin(bool senderClock) const { return m_origins[senderClock ? 1 : 0].local; }
    timeval sourceOrigin(bool senderClock) const { return m_origins[senderClock ? 1 : 0].source; }

    // Moves every origin by `microseconds` (negative: earlier), for a drift
    // correction of the whole relay.
    void moveOrigins(long long microseconds);
    // The sum of those moves so far: a stream that keeps its own timeline
    // follows them.
    long long originMovesUs() const { return m_originMovesUs; }

    // Whether a frame whose time is not yet on the sender's clock is held
    // back (not served): for at most SENDER_CLOCK_WAIT_US from the first
    // such frame asked about, so that the relay's streams are served on the
    // sender's clock from their first frame (the arrival domains of two
    // streams do not keep the source's timing between them); a sender that
    // sends no report is served on the arrival clock after it.
    static constexpr long long SENDER_CLOCK_WAIT_US = 5000000;
    bool holdsArrivalTime(const timeval& now);

    // The relay's drift-check timer: the first call only arms it; true when
    // more than `periodSeconds` whole seconds passed since the last true (or
    // the arming). The frame assemblers check every 10 s (more than 9 whole
    // seconds), the ES stream sources every 11 s (more than 10).
    bool isTimeToCheckDrift(const timeval& now, long periodSeconds = 9);

    // How late a frame of the relay is served: the card time it is served
    // at, less its own card time (seconds). Noted for every frame served.
    void noteLateness(double seconds);
    // The same for a frame of one kind of the relay's streams (`kind` below
    // STREAM_KINDS: 0 video, 1 audio), each kind kept apart: the drift is
    // then the one the kinds agree on. A sender whose clock runs at another
    // rate moves every kind alike; a fault of one stream's times (pictures
    // stamped ahead, times that stood still) moves only its own, and must
    // not move the relay's time base.
    static constexpr unsigned STREAM_KINDS = 2;
    void noteLateness(double seconds, unsigned kind);
    // A frame of a timing fault was served in the period under way (its
    // stream's times jumped, ran ahead of the card's clock, or its served
    // times are on their way back): the period tells no drift, and its
    // check takes none.
    void spoilDriftPeriod() { m_periodSpoiled = true; }
    // At a drift check: how much later the relay's frames come now than
    // they did over its first period, in seconds (negative: earlier), each
    // period taken at its least lateness. A frame or a burst of frames that
    // comes late on a loaded machine moves no least lateness, nor does a
    // first frame that came late and set the origin: only a sender whose
    // clock runs at another rate than the card's moves it, period after
    // period. The first check only takes its period as the reference (0).
    // With the lateness noted by kind, each kind has its own reference
    // and the drift is the smaller of the kinds' moves when they go the same
    // way, none when they part (the first period a kind was seen is its
    // reference). A spoiled period gives 0 and sets no reference.
    double driftSinceReference();

    // The relay's video as it is served. The data queue hands on a picture
    // only once the next one begins, so the video leaves about a picture
    // later after its arrival than the audio does; an audio stream that goes
    // out ahead of it by that much makes a client that first aligns the
    // streams by their arrival (GStreamer's) step its audio when the RTCP
    // reports correct it. A video source of the relay counts itself while it
    // lives; each picture served notes its card time.
    void addVideoStream() { ++m_videoStreams; }
    void removeVideoStream();
    void noteVideoServed(const timeval& local, const timeval& now);

    // Whether an audio frame of card time `local` waits, so that the audio
    // leaves no further ahead of its time than the video: while the relay
    // has a video stream, until a picture of that time or later has been
    // served. Video that stops for VIDEO_WAIT_US (or has not begun VIDEO_WAIT_US
    // after the first audio frame waited), or whose times fall VIDEO_WAIT_US
    // further behind the card's clock than they came in the last 5 to 10 s
    // (they stand still or crawl), no longer holds the audio; nor does it
    // once it goes on that late (its times went on from where they stood),
    // until it comes as it did before. Video that comes late steadily (an
    // encoder's latency) holds it as before.
    static constexpr long long VIDEO_WAIT_US = 500000;
    bool holdsAheadOfVideo(const timeval& local, const timeval& now);
    // How long such a frame waits before it looks again (0: it goes now):
    // until the video, served at its own pace, should have reached it, so
    // that a held frame costs a wake-up or two rather than one per few ms.
    long long audioWaitUs(const timeval& local, const timeval& now);
    // The hold ends only with a picture served or at the video's wait
    // limit: a held frame's source waits for the next picture (`release` is
    // called once, on the loop's thread, when it is served) and looks again
    // by itself only after holdLimitUs. One waiter per `key`; cancel before
    // the key goes.
    void awaitVideo(const void* key, std::function<void()> release);
    void cancelAwait(const void* key);
    // Microseconds until a frame held now is held no longer whatever the
    // video does (at least 1).
    long long holdLimitUs(const timeval& now) const;

private:
    // The video's lag (the card's clock less the latest picture's card
    // time) as each picture is served, kept per window for its least.
    static constexpr long long VIDEO_LAG_WINDOW_US = 5000000;
    void noteVideoLag(long long lagUs, const timeval& now);
    // How far the video is behind at `now`: the time since its last picture
    // was served, or, when longer, how much its lag grew beyond the least of
    // the last one or two windows.
    long long videoBehindUs(const timeval& now) const;

    struct LagWindow {
        long long least;
        bool seen;
    };
    LagWindow m_lagWindows[2] = {{0, false}, {0, false}}; // [0] the last one taken, [1] the current one
    timeval m_lagWindowStart{0, 0};

    struct Origin {
        timeval local;
        timeval source;
        bool set;
    };
    Origin m_origins[2]; // [0] arrival domain, [1] sender's clock
    timeval m_latest;    // latest card time mapped in either domain; zero: none yet
    long long m_originMovesUs = 0;
    timeval m_lastDriftCheck;
    double m_leastLateness = 0.0;  // of the period under way
    bool m_latenessNoted = false;
    double m_referenceLateness = 0.0; // of the first period
    bool m_referenceSet = false;
    struct KindLateness {
        double least = 0.0; // of the period under way
        bool noted = false;
        double reference = 0.0; // of the kind's first period
        bool referenceSet = false;
    };
    KindLateness m_kinds[STREAM_KINDS];
    bool m_byKind = false; // the lateness is noted by kind
    bool m_periodSpoiled = false;
    timeval m_arrivalWaitStart{0, 0}; // the first frame held for the sender's clock; zero: none yet
    unsigned m_videoStreams = 0;
    timeval m_videoLatest{0, 0};    // the latest card time of a picture served; zero: none yet
    timeval m_videoServedAt{0, 0};  // when the last picture was served
    long long m_videoSpacingUs = 0; // card time between the last two pictures served in order
    timeval m_audioWaitStart{0, 0}; // the first audio frame that waited for the video; zero: none yet
    std::vector<std::pair<const void*, std::function<void()>>> m_videoWaiters;
};

} // namespace Veltora
