#pragma once
// Decode times of a reordered H.264 stream (B-frames). RTP carries only
// presentation times; a transport stream wants each picture's decode time
// too, and a paced sender the decode-order spacing.
//
// With a reorder depth N (the most pictures that follow one in display
// order yet precede it in decode order), every picture shown before the one
// decoded N pictures later has arrived by then. So picture i (decode order)
// takes the (i - N)-th presentation time in display order as its decode
// time: never after its own presentation time, strictly increasing, spaced
// as the display is. The first N pictures of a run are spaced back from the
// first presentation time by the frame duration.
//
// A run that begins at a picture other than an IDR picture (a relay joined
// mid-GOP, or the clock's wait dropped its IDR picture) lacks the
// presentation times of the pictures decoded before it: its first picture
// is decoded as early as such a picture can be (a B picture up to N frames
// before it is shown, any other up to N plus the SPS's
// max_dec_frame_buffering), the next ones a frame apart, never after
// their presentation times; once the pictures decoded before the run can no
// longer be shown (N + max_dec_frame_buffering + 1 pictures), the
// presentation times in line take over, caught up with in one step.
//
// The depth comes from the SPS (VUI max_num_reorder_frames) when it says,
// else from the reordering seen: a picture shown before pictures decoded
// earlier raises it. A picture that comes deeper than the depth allows (or
// a presentation time that goes back) takes a tick after the decode time of
// the picture before it: decode times always go forward. Either is
// reported for the caller to log, and the depth follows what was seen.
//
// Times in 90 kHz ticks, signed. A plain record, used on its owner's thread.

#include "H264ParameterSets.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <queue>
#include <vector>

namespace Veltora {

class H264DecodeTimes {
public:
    // max_num_reorder_frames is at most 16.
    static constexpr unsigned MAX_DEPTH = 16;
    // The frame duration assumed until one is known (25 pictures/s).
    static constexpr int64_t DEFAULT_FRAME_TICKS = 3600;

    // The depth and the frame duration of an SPS, where it gives them. A
    // depth from the SPS replaces a smaller one seen; never lowers one.
    void setSequence(const H264::SequenceFacts& facts);

    // What next() found of one picture.
    enum class Finding { NONE, DEPTH_LEARNT, DEEPER_THAN_SPS, BEHIND };

    // What a picture is, as far as the start of a run needs it.
    enum class Picture { IDR, B, OTHER };
    // The kind of the picture a slice NAL unit (no start code) belongs to:
    // a slice whose type cannot be read is OTHER. False, `picture` left as
    // it was, for a NAL unit that is no slice. Any thread.
    static bool pictureOf(const uint8_t* nal, size_t size, Picture& picture);

    // The decode time of the next picture in decode order, whose
    // presentation time is `pts`.
    int64_t next(int64_t pts, Finding& finding, Picture picture = Picture::IDR);

    // A new run after a discontinuity: the pictures waiting for their turn
    // are forgotten; depth and frame duration stay.
    void restart();
    // A new run whose depth is `depth` again (as the SPS gives it when
    // `fromSequence`): what was seen since it was that says nothing.
    void restart(unsigned depth, bool fromSequence);

    unsigned depth() const { return m_depth; }
    bool depthFromSequence() const { return m_depthFromSequence; }
    // The display spacing: the smallest recent step, else the SPS's, else
    // the default.
    int64_t frameTicks() const;
    // The most a move of the pictures' times may take per picture (ticks):
    // 1/(16 (N + 1)) frame at reorder depth N. Pictures shown one after the
    // other lie up to 2 (N + 1) pictures apart in decode order (libx264's P4
    // and b5 in I0 P4 B2 b1 b3 P8 B6 b5), so their spacing changes by at most
    // an eighth of a frame and no picture passes another.
    int64_t slewPerPicture() const;
    // The step from the decode time before to the last one (0 at first).
    int64_t lastStep() const { return m_lastStep; }
    // The last decode time as the presentation times in line gave it,
    // before it was held after the one before: where the picture's turn
    // lies on the source's timeline while a run moved back catches up.
    int64_t lastInLine() const { return m_lastInLine; }

private:
    unsigned m_depth = 0;
    bool m_depthFromSequence = false;
    unsigned m_sequenceDecodeBuffering = 0; // max_dec_frame_buffering; 0: not given
    int64_t m_sequenceFrameTicks = 0;
    bool m_joined = false;       // a run begun at a picture other than an IDR picture, not yet in line
    unsigned m_joinedWindow = 0; // pictures of it still decoded by the steps alone
    // Presentation times not yet used as a decode time, smallest on top.
    std::priority_queue<int64_t, std::vector<int64_t>, std::greater<int64_t>> m_waiting;
    std::deque<int64_t> m_recent;      // the last MAX_DEPTH presentation times, decode order
    std::deque<int64_t> m_recentSteps; // the last positive display steps
    bool m_started = false;
    int64_t m_lastDecode = 0;
    int64_t m_lastInLine = 0;
    int64_t m_lastTaken = 0; // the presentation time last used as a decode time
    bool m_taken = false;
    int64_t m_lastStep = 0;
};

} // namespace Veltora
