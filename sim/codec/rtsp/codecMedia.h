#pragma once
// The codec stand-in's media: the fixtures it streams (read once, at start,
// and cut into frames here, so that every byte of a fixture is sent) and the
// live555 source that plays them in a loop, paced at the media rate by the
// RTP sinks behind it.
//
// Fixtures (made by tests/media/make-fixtures.sh): h264.h264 (Annex B byte
// stream, 25 frames/s, no B-frames), h264-bframes.h264 with h264-bframes.pts
// (libx264's B-frames: the pictures in decode order and their presentation
// times, read only when that video is chosen; h264-opengop and
// h264-intrarefresh likewise), aac.aac (ADTS), mp2.mp2
// (MPEG-1 Layer II), ac3-stereo.ac3 (AC-3 sync frames) and ac3-stereo.spdif (the same AC-3 as IEC 61937 bursts
// in 16-bit little-endian words, as ffmpeg's spdif muxer writes them; sent as
// big-endian L16, the way the codec carries AC-3 in its L16 stream).
//
// Sources run on the server's event-loop thread only. A source reads its
// stream's control record (paused, playing once) from any thread through
// atomics.

#include <FramedSource.hh>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace codecsim {

enum class AudioKind { NONE, AAC, MPA, AC3, L16 };

// The video of both streams: PLAIN (h264.h264: no B-frames, parameter sets in
// band at the start and in the SDP) or BFRAMES (h264-bframes.h264: libx264's
// default B-frames, pictures sent in decode order with their presentation
// times, parameter sets in the SDP only); OPEN_GOP and INTRA_REFRESH
// (h264-opengop.h264, h264-intrarefresh.h264) as BFRAMES, with no IDR
// picture after the first: libx264's open GOP (recovery-point SEI on its I
// pictures) and periodic intra refresh (recovery-point SEI, no I picture).
enum class VideoKind { PLAIN, BFRAMES, OPEN_GOP, INTRA_REFRESH };

// "aac", "mpa", "ac3", "l16", "none"; false for any other text.
bool parseAudioKind(const std::string& text, AudioKind& kind);
const char* audioKindName(AudioKind kind);
// "plain", "bframes", "opengop", "intrarefresh"; false for any other text.
bool parseVideoKind(const std::string& text, VideoKind& kind);

// What a stream's sources obey, shared with the control seam.
struct StreamControl {
    std::atomic<bool> paused{false}; // sources hold back their next frame
    std::atomic<bool> ended{false};  // sources close at their next frame (their clients get RTCP BYE)
    bool once = false;               // end (and close) after one pass instead of looping
};

// One frame of a fixture that is played frame by frame.
struct FixtureFrame {
    size_t offset;  // first byte in Fixture::bytes
    size_t size;    // bytes
    unsigned ticks; // duration in the fixture's clock (0: the next frame shares its time)
    // H.264 with B-frames: the picture's presentation time less its place in
    // decode order (ticks; the same for every NAL unit of the picture).
    int reorderTicks = 0;
};

// One fixture file and what the subsessions need to know of it.
struct Fixture {
    std::vector<uint8_t> bytes;         // the file (L16: already in network byte order)
    std::vector<uint8_t> sps, pps;      // H.264: first parameter sets, without start code
    unsigned samplingFrequency = 0;     // AAC and L16: Hz
    unsigned channels = 0;              // AAC and L16
    std::string aacConfig;              // AAC: AudioSpecificConfig in hexadecimal
    // H.264: NAL units without start code (90 kHz, 25 pictures/s, each
    // slice ends its picture); AAC: raw frames without ADTS header; MPEG
    // audio, AC-3: whole frames; L16: chunks of L16_CHUNK_BYTES.
    std::vector<FixtureFrame> frames;
    unsigned clockRate = 0;             // Hz of FixtureFrame::ticks
    // H.264 with B-frames: the largest reorderTicks. The encoder holds each
    // picture that long before it sends it, so that no picture leaves before
    // its presentation time.
    unsigned leadTicks = 0;
};

// L16 payload per RTP packet: 288 stereo samples, 6 ms at 48 kHz.
constexpr size_t L16_CHUNK_BYTES = 1152;

struct Fixtures {
    Fixture h264, aac, mpa, ac3, l16;
};

// Reads the fixtures from `directory`, the H.264 of `video`; false with
// `error` set when one is missing or does not parse.
bool loadFixtures(const std::string& directory, VideoKind video, Fixtures& fixtures, std::string& error);

// The frames of a fixture (H.264 NAL units, raw AAC frames, MPEG audio and
// AC-3 frames, L16 chunks),
// stamped from the wall clock at the first frame on (less the fixture's
// lead) and timed by their ticks and reordering, looping (or closing after
// one pass).
class TimedFrameSource : public FramedSource {
public:
    static TimedFrameSource* createNew(UsageEnvironment& env, const Fixture& fixture,
                                       std::shared_ptr<StreamControl> control);

protected:
    TimedFrameSource(UsageEnvironment& env, const Fixture& fixture, std::shared_ptr<StreamControl> control);
    ~TimedFrameSource() override;
    void doGetNextFrame() override;
    void doStopGettingFrames() override;

private:
    static void retry(void* self);
    // Microseconds from the first frame for `ticks` of the fixture's clock.
    uint64_t microseconds(uint64_t ticks) const;

    const Fixture& m_fixture;
    std::shared_ptr<StreamControl> m_control;
    size_t m_next = 0;
    bool m_started = false;
    uint64_t m_ticks = 0; // since the first frame
    struct timeval m_start {};
    TaskToken m_retryTask = nullptr;
};

} // namespace codecsim
