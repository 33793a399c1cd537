#pragma once
// Where a stream source serves each frame of its stream: on the relay's time
// base, as long as the source's times make sense there, else on a timeline
// restarted from the frames already served.
//
// A frame's natural time is its source time on the relay's time base. It
// is served there when it follows the frame before within the limit (no
// more than the limit back, no more than the limit beyond the card time
// that passed) and lies no further than a quarter of the limit (or its
// reordering) ahead of where the card's clock puts the stream (its
// arrival, less the stream's usual lateness: video that comes a second
// after its audio is that late for good), or when it lies within the limit
// of that place; a stream that stood still or crawled thus takes its place
// again as soon as its times do. A frame that does neither is a jump of the
// source's time (a frame stamped far ahead or behind, random stamps, the
// sender's clock set): it and the frames after it are served one frame
// spacing after the latest frame served, offset from the relay's time base,
// until the natural time fits again. Frames in step whose clock runs ahead
// of the card's are held that quarter of the limit ahead, going on with the
// card's clock. The served times so never leap on the source's word, and
// the relay's other streams keep their own. A restarted timeline that ran
// ahead of the time base, or one held ahead of where the card's clock puts
// the stream while its times do not fit, comes back to it at half a frame
// per frame, never stepping back over what was served. Nor is a frame ever
// served before the floor its caller gives (the served times stay in order,
// whatever the source's): one that would be goes one frame spacing after
// the latest served, said as a jump when its own time came less than half a
// spacing after the frame before's (a step back, a time that stood still or
// crawled), beyond what the relay's own drift correction moved it.
//
// The stream's usual lateness is the least seen on the time base (see
// lessOrSlowly): a clock that runs far ahead of the card's does not drag it.
//
// Units are the caller's (microseconds, or 90 kHz ticks for video), the
// same for every argument. Any value is taken: times beyond about 70,000
// years of microseconds (TIME_LIMIT) are clamped to it, and the arithmetic
// saturates, so that no source's time wraps into a near one. A plain
// record, used on its owner's thread.

#include <cstdint>
#include <limits>

namespace Veltora {

class ServedTimeline {
public:
    // How a frame was placed.
    enum class Placement {
        NATURAL,   // on the relay's time base, in step with the frame before
        RESTARTED, // its time jumped: one spacing after the latest served
        REJOINED,  // back on the relay's time base, whose time is not the frame before's next
    };

    // The largest time taken (either sign): 2^61.
    static constexpr int64_t TIME_LIMIT = int64_t(1) << 61;
    // No floor: a frame may be served anywhere.
    static constexpr int64_t NO_FLOOR = std::numeric_limits<int64_t>::min();
    // A frame's arrival not given: it arrived as it is placed.
    static constexpr int64_t NOW = std::numeric_limits<int64_t>::max();

    // `limit`: the largest step of a source's time that is still media time.
    explicit ServedTimeline(int64_t limit) : m_limit(clampTime(limit)) {}

    // The time to serve a frame at whose natural time is `natural`, at card
    // time `now`; `spacing` is the stream's frame spacing, `reorder` how far
    // its frames may lie from the one before by their order alone (video
    // sent in decode order: the reorder depth plus one frame), when that is
    // more than the limit. The frame is not served before `floor` (a stream
    // in order: after the frame before; with reordered pictures, after the
    // decode time of the one before). `moved`: how far the relay's own
    // drift corrections moved the stream's natural times since the frame
    // before (negative: earlier); that much early is not the source's fault.
    // `arrived`: the card time the frame came (its lateness, and where the
    // card's clock puts the stream, are judged by it).
    int64_t place(int64_t natural, int64_t now, int64_t spacing, int64_t reorder, Placement& how,
                  int64_t floor = NO_FLOOR, int64_t moved = 0, int64_t arrived = NOW);

    // Another unit of the frame placed last (a picture's next NAL unit) is
    // served at `now`: the card time to the next frame counts from here.
    void followed(int64_t now)
    {
        if (m_started)
            m_lastAt = now;
    }

    // The offset of the served times from the natural ones (0: none).
    int64_t offset() const { return m_offset; }
    // Whether the frame placed last was served in line with the stream:
    // placed NATURAL, and no further ahead of its arrival than the stream's
    // frames usually are, give or take two spacings or a tenth of the limit,
    // whichever is more. Only such a frame tells how the sender's clock runs
    // against the card's; one of a timing fault (a clock running ahead, a
    // restarted or returning timeline) does not.
    bool inLine() const { return m_inLine; }
    // The time served last, and the latest time served.
    int64_t last() const { return m_last; }
    int64_t frontier() const { return m_frontier; }
    // At the last place(): the natural time's step from the frame served
    // before, and the card time between the two.
    int64_t lastStep() const { return m_lastStep; }
    int64_t lastWallStep() const { return m_lastWallStep; }

    // Saturating arithmetic on times.
    static int64_t add(int64_t a, int64_t b);
    static int64_t sub(int64_t a, int64_t b);
    static int64_t clampTime(int64_t time);

private:
    bool inStep(int64_t time, int64_t wallStep, int64_t slack) const;
    // Whether a frame served at `time` lies more than `limit` ahead of where
    // the card's clock (`now`) puts the stream.
    bool ahead(int64_t time, int64_t now, int64_t limit) const;
    // The offset of a frame at `natural` whose time fits the time base
    // again: 0, or while a restarted timeline ahead of it comes back, what
    // keeps it half a frame after the latest served.
    int64_t backOnTimeBase(int64_t natural, int64_t spacing);
    // A stream's lateness (card time less natural time, as a frame on the
    // relay's time base is served; or less served time) kept as the least
    // seen, `least`, with the lateness of a frame served at `now`: it rises
    // by at most a ten-thousandth of the limit a frame (times that stand
    // still or crawl barely move it) and, once the stream has run for the
    // limit, falls by at most a fiftieth of the card time since it fell
    // last, at `fellAt` (times that run far ahead of the card's clock do not
    // drag it; a sender's clock up to 2 % fast does). The relay's drift
    // corrections move it as they move the natural times.
    int64_t lessOrSlowly(int64_t least, int64_t lateness, int64_t now, int64_t& fellAt) const;

    int64_t m_limit;
    bool m_started = false;
    int64_t m_offset = 0;
    bool m_slewing = false; // the offset comes back to 0 (backOnTimeBase)
    bool m_heldAhead = false; // held ahead of the card's clock; coming back to it
    int64_t m_lastNatural = 0; // the natural time of the frame placed last
    int64_t m_last = 0;     // the time served last
    int64_t m_frontier = 0; // the latest time served
    int64_t m_lastAt = 0;   // the card time it was served at
    int64_t m_lastStep = 0;
    int64_t m_lastWallStep = 0;
    int64_t m_lateness = 0;       // the stream's usual lateness (see lessOrSlowly)
    int64_t m_servedLateness = 0; // the same of its served times
    int64_t m_startedAt = 0;      // the card time of the first frame
    int64_t m_latenessFellAt = 0, m_servedLatenessFellAt = 0;
    bool m_inLine = false;
};

} // namespace Veltora
