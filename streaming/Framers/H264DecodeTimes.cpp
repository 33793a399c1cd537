#include "Framers/H264DecodeTimes.h"

#include <algorithm>

namespace Veltora {

namespace {

// Display steps kept for the frame duration: enough to see past a dropped
// picture or two.
constexpr size_t STEPS_KEPT = 8;

} // namespace

void H264DecodeTimes::setSequence(const H264::SequenceFacts& facts)
{
    if (facts.hasReorderDepth && facts.maxNumReorderFrames >= m_depth) {
        m_depth = std::min<unsigned>(facts.maxNumReorderFrames, MAX_DEPTH);
        m_depthFromSequence = true;
    }
    if (facts.hasReorderDepth)
        m_sequenceDecodeBuffering = std::min<unsigned>(facts.maxDecFrameBuffering, MAX_DEPTH);
    const uint64_t ticks = facts.frameTicks();
    if (ticks > 0 && ticks <= 90000)
        m_sequenceFrameTicks = static_cast<int64_t>(ticks);
}

bool H264DecodeTimes::pictureOf(const uint8_t* nal, size_t size, Picture& picture)
{
    if (size == 0 || !H264::isVcl(H264::nalType(nal[0])))
        return false;
    unsigned slice = 0;
    picture = H264::nalType(nal[0]) == H264::NAL_IDR                           ? Picture::IDR
              : H264::sliceType(nal, size, slice) && slice == H264::SLICE_B ? Picture::B
                                                                             : Picture::OTHER;
    return true;
}

int64_t H264DecodeTimes::frameTicks() const
{
    if (!m_recentSteps.empty())
        return *std::min_element(m_recentSteps.begin(), m_recentSteps.end());
    return m_sequenceFrameTicks > 0 ? m_sequenceFrameTicks : DEFAULT_FRAME_TICKS;
}

int64_t H264DecodeTimes::slewPerPicture() const
{
    return std::max<int64_t>(1, frameTicks() / (16 * (static_cast<int64_t>(m_depth) + 1)));
}

int64_t H264DecodeTimes::next(int64_t pts, Finding& finding, Picture picture)
{
    finding = Finding::NONE;
    const bool runStart = m_waiting.empty() && !m_taken;
    if (runStart)
        m_joined = picture != Picture::IDR && m_depth > 0;
    // Pictures decoded before this one that are shown after it.
    const unsigned later =
        static_cast<unsigned>(std::count_if(m_recent.begin(), m_recent.end(), [pts](int64_t t) { return t > pts; }));
    if (later > m_depth) {
        finding = m_depthFromSequence ? Finding::DEEPER_THAN_SPS : Finding::DEPTH_LEARNT;
        m_depth = std::min(later, MAX_DEPTH);
        m_depthFromSequence = false;
    }
    m_recent.push_back(pts);
    if (m_recent.size() > MAX_DEPTH)
        m_recent.pop_front();

    m_waiting.push(pts);
    const int64_t frame = frameTicks();
    const unsigned buffering = m_sequenceDecodeBuffering > 0 ? m_sequenceDecodeBuffering : m_depth + 1;
    if (runStart && m_joined)
        m_joinedWindow = m_depth + buffering + 1;
    int64_t decode = 0;
    bool popped = false;
    if (m_waiting.size() > m_depth) {
        decode = m_waiting.top();
        m_waiting.pop();
        popped = true;
        if (m_taken && decode > m_lastTaken) {
            m_recentSteps.push_back(decode - m_lastTaken);
            if (m_recentSteps.size() > STEPS_KEPT)
                m_recentSteps.pop_front();
        }
        m_lastTaken = decode;
        m_taken = true;
    }
    if (m_joined) {
        // A frame after the picture before, never after this one.
        const int64_t inStep = std::min(m_lastDecode + frame, pts);
        if (runStart) {
            // As early as a picture of its kind is decoded before it is shown.
            const unsigned ahead = picture == Picture::B ? m_depth : m_depth + buffering;
            decode = pts - static_cast<int64_t>(ahead) * frame;
        } else if (m_joinedWindow > 0 || !popped) {
            // The presentation times in line still miss those of pictures
            // decoded before the run (shown up to depth + buffering
            // pictures later): the steps alone.
            decode = inStep;
        } else if (decode >= m_lastDecode + frame) {
            m_joined = false; // in line
        } else {
            decode = std::max(decode, inStep);
        }
        if (m_joinedWindow > 0)
            --m_joinedWindow;
    } else if (!popped) {
        // The first pictures of a run: spaced back from the earliest shown.
        decode = m_waiting.top() - static_cast<int64_t>(m_depth + 1 - m_waiting.size()) * frame;
    }
    m_lastInLine = decode;
    if (m_started && decode <= m_lastDecode)
        decode = m_lastDecode + 1; // a decoder takes no two pictures at one time
    if (decode > pts && finding == Finding::NONE)
        finding = Finding::BEHIND;
    m_lastStep = m_started ? decode - m_lastDecode : 0;
    m_lastDecode = decode;
    m_started = true;
    return decode;
}

void H264DecodeTimes::restart(unsigned depth, bool fromSequence)
{
    restart();
    m_depth = std::min(depth, MAX_DEPTH);
    m_depthFromSequence = fromSequence;
}

void H264DecodeTimes::restart()
{
    m_waiting = decltype(m_waiting)();
    m_recent.clear();
    m_taken = false;
    m_joined = false;
    m_joinedWindow = 0;
}

} // namespace Veltora
