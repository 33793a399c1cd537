/*
 * Loads the simulated codec's media files and plays them as timed live555 sources. loadFixtures
 * reads each file whole into a Fixture, and a parser for each format cuts the bytes into frame
 * entries that hold an offset, a size and a duration in ticks of the fixture's clock.
 * TimedFrameSource walks those entries and derives each presentation time from a running tick
 * count, not from the wall clock. The entries index the fixture's own bytes, so these must stay
 * unchanged once parsed. A StreamControl shared with the source ends it, pauses it or limits it to
 * one pass, and is read anew at each frame.
 */
#include "codecMedia.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <sys/time.h>

namespace codecsim {

namespace {

// How often a paused source looks again, in microseconds.
const int64_t PAUSE_POLL_US = 10000;


const unsigned AAC_SAMPLING_FREQUENCIES[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                               22050, 16000, 12000, 11025, 8000,  7350};

bool readFile(const std::string& path, std::vector<uint8_t>& bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // An empty file counts as unreadable, so a parser is never handed zero bytes.
    return !bytes.empty();
}

// 3600 ticks, which is 40 ms of the 90 kHz clock.
const unsigned H264_TICKS_PER_PICTURE = 90000 / 25;

bool isSlice(unsigned nalType)
{
    return nalType == 1 || nalType == 5;
}

// The NAL units of an Annex B byte stream, timed at 25 pictures/s (the
// fixture has one slice per picture), and its first SPS and PPS. Without
// `inBandSets` the SPS and PPS are left out of the frames (served in the
// SDP only).
bool parseH264(Fixture& fixture, bool inBandSets)
{
    const std::vector<uint8_t>& b = fixture.bytes;
    std::vector<size_t> starts; // first byte after each start code
    for (size_t i = 0; i + 3 <= b.size(); ++i)
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            starts.push_back(i + 3);
            // With the loop's own increment this resumes the search right after the start code.
            i += 2;
        }
    fixture.clockRate = 90000;
    for (size_t k = 0; k < starts.size(); ++k) {
        // A unit ends where the next start code's three bytes begin, the last one at the end of
        // the file. Trimming zeros is harmless because an H.264 NAL unit cannot end in a zero
        // byte.
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : b.size();
        while (end > starts[k] && b[end - 1] == 0) // the zero byte of a 4-byte start code
            --end;
        // Also covers a start code at the very end of the file, where reading the type byte below
        // would run past the buffer.
        if (end == starts[k])
            continue;
        const unsigned type = b[starts[k]] & 0x1F;
        std::vector<uint8_t>* set = type == 7 ? &fixture.sps : type == 8 ? &fixture.pps : nullptr;
        // The first set of each type wins; later ones do not replace it.
        if (set != nullptr && set->empty())
            set->assign(b.begin() + static_cast<long>(starts[k]), b.begin() + static_cast<long>(end));
        // Only a slice moves the clock. SPS, PPS and slice in a row take 0, 0 and 3600 ticks, so
        // all three share one time and the next picture comes 40 ms later.
        if (set == nullptr || inBandSets)
            fixture.frames.push_back({starts[k], end - starts[k], isSlice(type) ? H264_TICKS_PER_PICTURE : 0});
    }
    return !fixture.sps.empty() && !fixture.pps.empty();
}

// The presentation times of a parsed H.264 fixture's pictures (`text`: one
// a line, 90 kHz ticks, in decode order): each NAL unit's reorderTicks and
// the fixture's leadTicks. False with `error` set when they do not fit the
// pictures or reach beyond one pass of the fixture (it could not loop).
bool reorderH264(Fixture& fixture, const std::string& text, std::string& error)
{
    std::vector<int64_t> times;
    std::istringstream lines(text);
    for (int64_t time = 0; lines >> time;)
        times.push_back(time);
    size_t pictures = 0;
    for (const FixtureFrame& frame : fixture.frames)
        pictures += isSlice(fixture.bytes[frame.offset] & 0x1F);
    // Reading stops at the end of the text or at the first thing that is not a number. Only the
    // former sets eof, so stray text is refused even when the count before it happens to match.
    if (!lines.eof() || times.empty() || times.size() != pictures) {
        error = std::to_string(times.size()) + " presentation times for " + std::to_string(pictures) + " pictures";
        return false;
    }
    // Times count from the earliest one, so the file may start at any offset.
    const int64_t first = *std::min_element(times.begin(), times.end());
    const int64_t pass = static_cast<int64_t>(pictures) * H264_TICKS_PER_PICTURE;
    std::vector<int> reorder(pictures);
    for (size_t k = 0; k < pictures; ++k) {
        const int64_t shown = times[k] - first;
        // Each pass is moved on by exactly this length; a later time would overlap the pictures of
        // the next pass.
        if (shown >= pass) {
            error = "a presentation time beyond the fixture's end";
            return false;
        }
        // Distance from decode time to display time. Times 7200, 18000, 10800, 14400 are shown at
        // 0, 10800, 3600, 7200 and decoded at 0, 3600, 7200, 10800, which gives 0, 7200, -3600,
        // -3600 and a lead of 7200.
        reorder[k] = static_cast<int>(shown - static_cast<int64_t>(k) * H264_TICKS_PER_PICTURE);
        fixture.leadTicks = std::max(fixture.leadTicks, static_cast<unsigned>(std::max(reorder[k], 0)));
    }
    // A picture's other NAL units come before its slice; any after the last
    // slice belong to the next pass's first picture.
    size_t picture = 0, firstOfPicture = 0;
    for (size_t i = 0; i < fixture.frames.size(); ++i) {
        if (!isSlice(fixture.bytes[fixture.frames[i].offset] & 0x1F))
            continue;
        for (size_t j = firstOfPicture; j <= i; ++j)
            fixture.frames[j].reorderTicks = reorder[picture];
        ++picture;
        firstOfPicture = i + 1;
    }
    for (size_t j = firstOfPicture; j < fixture.frames.size(); ++j)
        fixture.frames[j].reorderTicks = reorder[0];
    return true;
}

// ADTS frames: raw payload positions, and the AudioSpecificConfig of the first.
bool parseAdts(Fixture& fixture)
{
    const std::vector<uint8_t>& b = fixture.bytes;
    size_t at = 0;
    while (at + 7 <= b.size()) {
        if (b[at] != 0xFF || (b[at + 1] & 0xF0) != 0xF0)
            return false;
        const bool protectionAbsent = (b[at + 1] & 0x01) != 0;
        const unsigned profile = b[at + 2] >> 6;
        const unsigned frequencyIndex = (b[at + 2] >> 2) & 0x0F;
        const unsigned channels = ((b[at + 2] & 0x01) << 2) | (b[at + 3] >> 6);
        // The 13-bit length spans three bytes and includes the header: low bits 0, then 0x2E and
        // 0xFF, give 46 * 8 + 7 = 375 bytes.
        const size_t length = ((b[at + 3] & 0x03u) << 11) | (b[at + 4] << 3) | (b[at + 5] >> 5);
        // The header is two bytes longer when a CRC follows it.
        const size_t header = protectionAbsent ? 7 : 9;
        // The index check guards the frequency table. The length check keeps the payload size from
        // wrapping below zero and the loop moving forward. A frame cut off by the end of the file
        // fails the whole parse here, whereas the MPEG and AC-3 parsers just drop it.
        if (frequencyIndex >= 13 || length <= header || at + length > b.size())
            return false;
        if (fixture.frames.empty()) {
            fixture.samplingFrequency = AAC_SAMPLING_FREQUENCIES[frequencyIndex];
            fixture.clockRate = fixture.samplingFrequency;
            fixture.channels = channels;
            // Object type in 5 bits, frequency index in 4, channels in 4. Profile 1, index 3 (48
            // kHz) and 2 channels give 0x1000 + 0x180 + 0x10, written "1190". Later frames are not
            // compared with this first one.
            const unsigned config = ((profile + 1) << 11) | (frequencyIndex << 7) | (channels << 3);
            char text[8];
            snprintf(text, sizeof text, "%04X", config);
            fixture.aacConfig = text;
        }
        // The header is left out of the frame. Ticks are samples here, 1024 to a frame, as the
        // clock is the sampling frequency.
        fixture.frames.push_back({at + header, length - header, 1024});
        at += length;
    }
    return !fixture.frames.empty();
}

// MPEG-1 audio frames (ISO/IEC 11172-3 header: sync, layer, bit rate,
// sampling frequency, padding).
bool parseMpegAudio(Fixture& fixture)
{
    static const unsigned BITRATES[3][15] = {
        {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448}, // layer I
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},    // layer II
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},     // layer III
    };
    static const unsigned RATES[3] = {44100, 48000, 32000};
    const std::vector<uint8_t>& b = fixture.bytes;
    size_t at = 0;
    while (at + 4 <= b.size()) {
        const unsigned layerBits = (b[at + 1] >> 1) & 3;
        const unsigned bitrateIndex = b[at + 2] >> 4, rateIndex = (b[at + 2] >> 2) & 3;
        // These tests must come before the table lookups: layer bits 0, bit rate index 15 and rate
        // index 3 all lie outside the tables.
        if (b[at] != 0xFF || (b[at + 1] & 0xF8) != 0xF8 || layerBits == 0 || bitrateIndex == 0 ||
            bitrateIndex == 15 || rateIndex == 3)
            return false; // not MPEG-1, or free format
        // The header codes layers backwards: 3 is layer I, 2 is layer II and 1 is layer III.
        const unsigned layer = 4 - layerBits, padding = (b[at + 2] >> 1) & 1;
        const unsigned bitrate = BITRATES[layer - 1][bitrateIndex] * 1000, rate = RATES[rateIndex];
        // The divisions round down and the padding bit makes up the difference. Layer II at 192
        // kbit/s takes 576 bytes at 48 kHz; at 44.1 kHz it takes 626, or 627 with padding.
        const size_t size = layer == 1 ? (12 * bitrate / rate + padding) * 4 : 144 * bitrate / rate + padding;
        if (at + size > b.size())
            break; // a cut last frame is not played
        // Unlike AAC, the frame keeps its header.
        fixture.frames.push_back({at, size, layer == 1 ? 384u : 1152u});
        fixture.clockRate = rate;
        at += size;
    }
    return !fixture.frames.empty();
}

// AC-3 sync frames (ATSC A/52: fscod, frmsizecod; 1536 samples each).
bool parseAc3(Fixture& fixture)
{
    static const unsigned BITRATES[19] = {32,  40,  48,  56,  64,  80,  96,  112, 128, 160,
                                          192, 224, 256, 320, 384, 448, 512, 576, 640};
    static const unsigned RATES[3] = {48000, 44100, 32000};
    const std::vector<uint8_t>& b = fixture.bytes;
    size_t at = 0;
    while (at + 5 <= b.size()) {
        const unsigned fscod = b[at + 4] >> 6, frmsizecod = b[at + 4] & 0x3F;
        // Code 37 is the last valid one: halved, it selects entry 18, the end of the bit rate
        // table.
        if (b[at] != 0x0B || b[at + 1] != 0x77 || fscod == 3 || frmsizecod > 37)
            return false;
        // Two neighbouring codes share a bit rate. Codes 20 and 21 are both 192 kbit/s: 384 words
        // at 48 kHz, but 417 and 418 words at 44.1 kHz.
        const unsigned kbps = BITRATES[frmsizecod / 2];
        // 16-bit words per frame: 2 per kbit/s at 48 kHz, 3 at 32 kHz; at
        // 44.1 kHz rounded down, plus one in the odd codes.
        const unsigned words = fscod == 0   ? 2 * kbps
                               : fscod == 2 ? 3 * kbps
                                            : kbps * 1000 * 1536 / (44100 * 16) + (frmsizecod & 1);
        const size_t size = 2 * words;
        if (at + size > b.size())
            break;
        fixture.frames.push_back({at, size, 1536});
        fixture.clockRate = RATES[fscod];
        fixture.samplingFrequency = RATES[fscod];
        at += size;
    }
    return !fixture.frames.empty();
}

} // namespace

// Names must match exactly; on an unknown one `kind` keeps its value.
bool parseAudioKind(const std::string& text, AudioKind& kind)
{
    static const struct {
        const char* name;
        AudioKind kind;
    } KINDS[] = {{"none", AudioKind::NONE}, {"aac", AudioKind::AAC}, {"mpa", AudioKind::MPA},
                 {"ac3", AudioKind::AC3},   {"l16", AudioKind::L16}};
    for (const auto& entry : KINDS)
        if (text == entry.name) {
            kind = entry.kind;
            return true;
        }
    return false;
}

const char* audioKindName(AudioKind kind)
{
    switch (kind) {
    case AudioKind::AAC: return "aac";
    case AudioKind::MPA: return "mpa";
    case AudioKind::AC3: return "ac3";
    case AudioKind::L16: return "l16";
    default: return "none";
    }
}

namespace {

// The video kinds by name, and the fixture each plays ("" for PLAIN: h264.h264).
const struct {
    const char* name;
    VideoKind kind;
    // A name without extension: loadFixtures appends ".h264" for the pictures and ".pts" for their
    // times.
    const char* fixture;
} VIDEO_KINDS[] = {{"plain", VideoKind::PLAIN, ""},
                   {"bframes", VideoKind::BFRAMES, "h264-bframes"},
                   {"opengop", VideoKind::OPEN_GOP, "h264-opengop"},
                   {"intrarefresh", VideoKind::INTRA_REFRESH, "h264-intrarefresh"}};

} // namespace

bool parseVideoKind(const std::string& text, VideoKind& kind)
{
    for (const auto& entry : VIDEO_KINDS)
        if (text == entry.name) {
            kind = entry.kind;
            return true;
        }
    return false;
}

// Every file is required, whichever audio the streams will use, and the first failure ends the
// load with `error` set. The parsers append to the frame lists, so `fixtures` must come in fresh;
// after a failure it may be partly filled.
bool loadFixtures(const std::string& directory, VideoKind video, Fixtures& fixtures, std::string& error)
{
    // Every video but the plain one: pictures in decode order with their
    // times, the parameter sets in the SDP only.
    const bool bframes = video != VideoKind::PLAIN;
    std::string timed;
    for (const auto& entry : VIDEO_KINDS)
        if (entry.kind == video)
            timed = entry.fixture;
    const std::string h264Name = bframes ? timed + ".h264" : "h264.h264";
    // Points into h264Name, which must therefore stay alive and unchanged until the last use
    // below.
    const char* h264File = h264Name.c_str();
    const struct {
        const char* file;
        Fixture* fixture;
    } FILES[] = {{h264File, &fixtures.h264},        {"aac.aac", &fixtures.aac},
                 {"mp2.mp2", &fixtures.mpa},        {"ac3-stereo.ac3", &fixtures.ac3},
                 {"ac3-stereo.spdif", &fixtures.l16}};
    for (const auto& entry : FILES)
        if (!readFile(directory + "/" + entry.file, entry.fixture->bytes)) {
            error = "cannot read " + directory + "/" + entry.file + " (make it with tests/media/make-fixtures.sh)";
            return false;
        }
    if (!parseH264(fixtures.h264, !bframes)) {
        error = std::string(h264File) + " has no SPS and PPS";
        return false;
    }
    if (bframes) {
        std::vector<uint8_t> times;
        const std::string timesFile = directory + "/" + timed + ".pts";
        if (!readFile(timesFile, times)) {
            error = "cannot read " + timesFile + " (make it with tests/media/make-fixtures.sh)";
            return false;
        }
        // Has to follow parseH264, since it matches the times against the slices in the frame
        // list.
        if (!reorderH264(fixtures.h264, std::string(times.begin(), times.end()), error)) {
            error = timesFile + ": " + error;
            return false;
        }
    }
    if (!parseAdts(fixtures.aac)) {
        error = "aac.aac is not a clean ADTS stream";
        return false;
    }
    if (!parseMpegAudio(fixtures.mpa)) {
        error = "mp2.mp2 is not a clean MPEG-1 audio stream";
        return false;
    }
    if (!parseAc3(fixtures.ac3)) {
        error = "ac3-stereo.ac3 is not a clean AC-3 stream";
        return false;
    }
    // IEC 61937 words are little-endian in the file; L16 is big-endian.
    std::vector<uint8_t>& words = fixtures.l16.bytes;
    // A tail of one to three bytes is dropped, so 10 bytes become 8.
    words.resize(words.size() & ~size_t(3)); // whole stereo samples
    for (size_t i = 0; i + 1 < words.size(); i += 2)
        std::swap(words[i], words[i + 1]);
    fixtures.l16.samplingFrequency = 48000;
    fixtures.l16.clockRate = 48000;
    fixtures.l16.channels = 2;
    const size_t BYTES_PER_SAMPLE = 4; // 16-bit stereo
    for (size_t at = 0; at < words.size(); at += L16_CHUNK_BYTES) {
        const size_t size = std::min(L16_CHUNK_BYTES, words.size() - at);
        // The last chunk may be short; its ticks follow its size, so the loop restarts on time.
        // Chunks must hold whole 4-byte samples, or this division would lose time.
        fixtures.l16.frames.push_back({at, size, static_cast<unsigned>(size / BYTES_PER_SAMPLE)});
    }
    return true;
}

TimedFrameSource* TimedFrameSource::createNew(UsageEnvironment& env, const Fixture& fixture,
                                              std::shared_ptr<StreamControl> control)
{
    return new TimedFrameSource(env, fixture, std::move(control));
}

TimedFrameSource::TimedFrameSource(UsageEnvironment& env, const Fixture& fixture,
                                   std::shared_ptr<StreamControl> control)
    : FramedSource(env), m_fixture(fixture), m_control(std::move(control))
{
}

TimedFrameSource::~TimedFrameSource()
{
    // A waiting retry holds a bare pointer to this object and would fire after its destruction.
    envir().taskScheduler().unscheduleDelayedTask(m_retryTask);
}

uint64_t TimedFrameSource::microseconds(uint64_t ticks) const
{
    // Rounds down: 3600 ticks at 90 kHz are 40000 us, 1024 at 48 kHz are 21333. The clock rate
    // must not be zero; the parsers set it whenever they yield frames.
    return ticks * 1000000ULL / m_fixture.clockRate;
}

void TimedFrameSource::retry(void* self)
{
    auto* source = static_cast<TimedFrameSource*>(self);
    // The task has fired, so its token is stale. It is cleared before the call below, which may
    // store a new one if the stream is still paused.
    source->m_retryTask = nullptr;
    source->doGetNextFrame();
}

void TimedFrameSource::doGetNextFrame()
{
    // Tested before the pause, so a paused stream can still be ended, at its next poll.
    if (m_control->ended) {
        handleClosure();
        return;
    }
    if (m_control->paused) {
        m_retryTask = envir().taskScheduler().scheduleDelayedTask(PAUSE_POLL_US, retry, this);
        return;
    }
    if (m_next >= m_fixture.frames.size()) {
        // An empty frame list closes the source even when looping, as there is no entry 0 to go
        // back to.
        if (m_control->once || m_fixture.frames.empty()) {
            handleClosure();
            return;
        }
        // Only the position wraps; m_ticks runs on, so presentation times keep advancing from one
        // pass to the next.
        m_next = 0;
    }
    // The start is taken at the first frame delivered, not at construction, so a pause before it
    // does not count.
    if (!m_started) {
        // The first picture was taken the fixture's lead ago.
        gettimeofday(&m_start, nullptr);
        // Working in whole microseconds handles the borrow from the seconds and keeps tv_usec
        // within 0 to 999999.
        const int64_t start = static_cast<int64_t>(m_start.tv_sec) * 1000000 + m_start.tv_usec -
                              static_cast<int64_t>(microseconds(m_fixture.leadTicks));
        m_start.tv_sec = static_cast<time_t>(start / 1000000);
        m_start.tv_usec = static_cast<suseconds_t>(start % 1000000);
        m_started = true;
    }
    const FixtureFrame& frame = m_fixture.frames[m_next++];
    fFrameSize = static_cast<unsigned>(std::min<size_t>(fMaxSize, frame.size));
    // Bytes beyond the reader's buffer are only counted, not sent later, because m_next has
    // already moved on.
    fNumTruncatedBytes = static_cast<unsigned>(frame.size - fFrameSize);
    memcpy(fTo, m_fixture.bytes.data() + frame.offset, fFrameSize);
    // Never negative: a picture is shown at or after the first one.
    const uint64_t shown =
        static_cast<uint64_t>(static_cast<int64_t>(m_ticks + m_fixture.leadTicks) + frame.reorderTicks);
    // May exceed one second: 900000 us plus 18000 ticks at 90 kHz is 1100000, carried below as one
    // second and 100000 us.
    const uint64_t at = static_cast<uint64_t>(m_start.tv_usec) + microseconds(shown);
    fPresentationTime.tv_sec = m_start.tv_sec + static_cast<time_t>(at / 1000000);
    fPresentationTime.tv_usec = static_cast<suseconds_t>(at % 1000000);
    // The difference of two rounded totals, so rounding errors do not add up: AAC frames at 48 kHz
    // last 21333, 21333 and 21334 us, exactly 64000 together. Units without ticks last 0.
    fDurationInMicroseconds = static_cast<unsigned>(microseconds(m_ticks + frame.ticks) - microseconds(m_ticks));
    m_ticks += frame.ticks;
    // Completion goes through the event loop instead of a direct call, which would nest deeper
    // with each frame. The zero delay means no pacing happens here; the duration above tells the
    // reader how long the frame lasts.
    nextTask() = envir().taskScheduler().scheduleDelayedTask(0, (TaskFunc*)FramedSource::afterGetting, this);
}

void TimedFrameSource::doStopGettingFrames()
{
    // Either task may be pending, the retry during a pause or the completion after a frame; both
    // must go, or one would run after reading has stopped.
    envir().taskScheduler().unscheduleDelayedTask(m_retryTask);
    envir().taskScheduler().unscheduleDelayedTask(nextTask());
}

} // namespace codecsim
