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

#include <sys/time.h>

namespace Veltora {

class RelayTimeBase {
public:
    RelayTimeBase();

    // The card time of `source`, a presentation time in the sender's clock
    // (`senderClock`: the stream has had its RTCP sender report) or in the
    // arrival domain. The first frame of a domain sets its origin at `now`.
    timeval toLocal(const timeval& source, bool senderClock, const timeval& now);

    // Whether the domain has its origin yet, and the origin itself (zero
    // before it is set).
    bool hasOrigin(bool senderClock) const { return m_origins[senderClock ? 1 : 0].set; }
    timeval localOrigin(bool senderClock) const { return m_origins[senderClock ? 1 : 0].local; }
    timeval sourceOrigin(bool senderClock) const { return m_origins[senderClock ? 1 : 0].source; }

    // Moves every origin by `microseconds` (negative: earlier), for a drift
    // correction of the whole relay.
    void moveOrigins(long long microseconds);

    // The relay's drift-check timer: the first call only arms it; true when
    // more than 9 whole seconds passed since the last true (or the arming).
    bool isTimeToCheckDrift(const timeval& now);

private:
    struct Origin {
        timeval local;
        timeval source;
        bool set;
    };
    Origin m_origins[2]; // [0] arrival domain, [1] sender's clock
    timeval m_lastDriftCheck;
};

} // namespace Veltora
