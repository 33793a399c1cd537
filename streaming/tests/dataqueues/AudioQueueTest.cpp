// The audio data queues (AAC, MPEG audio, AC-3, L16 carrying AC-3) over
// scripted payloads cut from the ffmpeg-made fixtures: what they deliver is
// the fixture again, with records that match ffmpeg's headers; garbage
// payloads are delivered or dropped as their codec says, never read past
// their end; a full ring stops reading with one error per run.
#include "AudioMedia.h"
#include "QueueHarness.h"

#include "AC3AudioHeader.h"
#include "DataQueues/RTPDataQueueAAC.h"
#include "DataQueues/RTPDataQueueAC3.h"
#include "DataQueues/RTPDataQueueL16.h"
#include "DataQueues/RTPDataQueueMPA.h"
#include "LibraryLogFile.h"
#include "MPEGAudioHeader.h"

#include <gtest/gtest.h>

#include <functional>

using namespace Veltora;
using Bytes = std::vector<uint8_t>;

namespace {

// The frames of a fixture, cut by their own headers (after an ID3v2 tag).
std::vector<Bytes> mpegFrames(const Bytes& file)
{
    std::vector<Bytes> frames;
    size_t start = 0;
    // An ID3v2 tag gives its size as four bytes of seven bits each and leaves its own ten-byte
    // header out of it. Size bytes 0, 0, 2, 1 mean 2 * 128 + 1 = 257, so the first frame starts at
    // 267.
    if (file.size() > 10 && file[0] == 'I' && file[1] == 'D' && file[2] == '3')
        start = 10 + ((file[6] & 0x7Fu) << 21 | (file[7] & 0x7Fu) << 14 | (file[8] & 0x7Fu) << 7 | (file[9] & 0x7Fu));
    for (size_t at = start; at + 4 <= file.size();) {
        const MPEGAudioHeader header(file.data() + at, static_cast<uint32_t>(file.size() - at));
        // Whatever follows the last frame ends the cutting here. It is then missing from the
        // payloads and from the expected bytes alike, since the MPEG cases build both from this
        // result.
        if (!header.m_valid)
            break;
        const size_t size = header.m_layer == 1 ? (12 * header.m_bitRate / header.m_sampleRate + ((file[at + 2] >> 1) & 1)) * 4
                                                : 144 * header.m_bitRate / header.m_sampleRate + ((file[at + 2] >> 1) & 1);
        // A last frame that the file cuts short is kept with the bytes it has.
        frames.emplace_back(file.begin() + static_cast<long>(at), file.begin() + static_cast<long>(std::min(at + size, file.size())));
        at += size;
    }
    return frames;
}

// Cuts an AC-3 file at the frame sizes its headers give, up to the end or the first invalid
// header. The file has to end on a whole frame, because the end of a frame is not clamped to the
// file's size.
std::vector<Bytes> ac3Frames(const Bytes& file)
{
    std::vector<Bytes> frames;
    for (size_t at = 0; at < file.size();) {
        const AC3AudioHeader header(file.data() + at, static_cast<uint32_t>(file.size() - at));
        if (!header.m_valid)
            break;
        frames.emplace_back(file.begin() + static_cast<long>(at), file.begin() + static_cast<long>(at + header.m_frameSize));
        at += header.m_frameSize;
    }
    return frames;
}

// Raw AAC frames of an ADTS file (headers removed).
std::vector<Bytes> aacFrames(const Bytes& adts)
{
    std::vector<Bytes> frames;
    for (size_t at = 0; at + 7 <= adts.size();) {
        // The 13-bit frame length is spread over three bytes: two bits, then eight, then three.
        // With low bits 0 in byte 3, 0x2E in byte 4 and 0x60 in byte 5 it is 46 * 8 + 3 = 371. It
        // counts the header too, so `at` advances by all of it while only 364 bytes after a
        // seven-byte header are kept.
        const size_t length = ((adts[at + 3] & 3u) << 11) | (adts[at + 4] << 3) | (adts[at + 5] >> 5);
        // A cleared lowest bit says that a two-byte CRC follows the seven header bytes.
        const size_t header = (adts[at + 1] & 1) ? 7 : 9;
        frames.emplace_back(adts.begin() + static_cast<long>(at + header), adts.begin() + static_cast<long>(at + length));
        at += length;
    }
    return frames;
}

// The AC-3 file as the codec's L16 payloads: IEC 61937 bursts in network
// byte order, cut into 1152-byte payloads.
std::vector<Bytes> l16Payloads(const std::string& ac3File)
{
    // The process id keeps test processes that run side by side from writing the same file.
    const std::string spdif = audiomedia::directory() + "/dq-" + std::to_string(getpid()) + ".spdif";
    audiomedia::run("ffmpeg -hide_banner -loglevel error -y -i '" + ac3File + "' -c copy -f spdif '" + spdif + "'");
    Bytes words = audiomedia::readFile(spdif);
    unlink(spdif.c_str());
    // ffmpeg's spdif muxer writes little-endian words by default, while L16 travels in network
    // byte order, so the two bytes of each word change places.
    for (size_t i = 0; i + 1 < words.size(); i += 2)
        std::swap(words[i], words[i + 1]);
    std::vector<Bytes> payloads;
    // A payload holds 1152 / 4 = 288 stereo samples, 6 ms at 48 kHz, which is the step the L16
    // case plays them at. An AC-3 burst spans 1536 samples or 6144 bytes, so it never fits one
    // payload and the queue has to join several.
    for (size_t at = 0; at < words.size(); at += 1152)
        payloads.emplace_back(words.begin() + static_cast<long>(at), words.begin() + static_cast<long>(std::min(at + 1152, words.size())));
    return payloads;
}

Bytes concat(const std::vector<Bytes>& parts)
{
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Runs one queue over `payloads`, one every `stepUs`; returns the harness.
template <typename Queue, typename MakeWrap>
std::unique_ptr<QueueHarness<Queue>> play(MakeWrap makeWrap, const std::vector<Bytes>& payloads, int64_t stepUs)
{
    auto h = std::make_unique<QueueHarness<Queue>>(makeWrap);
    h->startRun();
    // Payload i gets the time i * stepUs: with a step of 24000 the third one is at 48000.
    for (size_t i = 0; i < payloads.size(); ++i)
        h->feed(payloads[i], at(static_cast<int64_t>(i) * stepUs));
    h->run();
    h->endRun();
    return h;
}

struct FixtureCase {
    const char* name;
    const char* file; // its facts, as ffprobe reads them
    // Fills `expected` with the bytes the queue should give back, and returns the frames it
    // delivered. The lambdas return the frames by value, so these outlive the harness, which is a
    // temporary inside each lambda.
    std::function<std::vector<DeliveredFrame>(Bytes& expected)> run;
    // Microseconds per frame, rounded down: 1152 samples at 48 kHz are 24000 and at 44.1 kHz
    // 26122, 1536 samples of AC-3 at 48 kHz are 32000, and 1024 of AAC are 21333. The L16 case
    // expects 0.
    uint32_t duration;
};

TEST(AudioQueues, deliverTheFixtureFrameByFrameWithItsFacts)
{
    const std::vector<FixtureCase> cases = {
        {"MPEG-1 Layer II", "mp2.mp2", [](Bytes& expected) {
             const auto frames = mpegFrames(audiomedia::readFile(audiomedia::path("mp2.mp2")));
             expected = concat(frames);
             return play<RTPDataQueueMPA>(wrapOf<RTPSourceWrapMPA>("MPA"), frames, 24000)->collector->frames();
         }, 24000},
        {"MPEG-1 Layer III 44.1 kHz", "mp3-44k.mp3", [](Bytes& expected) {
             const auto frames = mpegFrames(audiomedia::readFile(audiomedia::path("mp3-44k.mp3")));
             expected = concat(frames);
             return play<RTPDataQueueMPA>(wrapOf<RTPSourceWrapMPA>("MPA"), frames, 26122)->collector->frames();
         }, 26122},
        {"AC-3 stereo", "ac3-stereo.ac3", [](Bytes& expected) {
             const auto frames = ac3Frames(audiomedia::readFile(audiomedia::path("ac3-stereo.ac3")));
             expected = concat(frames);
             return play<RTPDataQueueAC3>(wrapOf<RTPSourceWrapAC3>("AC3", 48000u), frames, 32000)->collector->frames();
         }, 32000},
        {"AC-3 5.1", "ac3-51.ac3", [](Bytes& expected) {
             const auto frames = ac3Frames(audiomedia::readFile(audiomedia::path("ac3-51.ac3")));
             expected = concat(frames);
             return play<RTPDataQueueAC3>(wrapOf<RTPSourceWrapAC3>("AC3", 48000u), frames, 32000)->collector->frames();
         }, 32000},
        {"AAC LC mono, configuration 1188", "aac.aac", [](Bytes& expected) {
             const auto frames = aacFrames(audiomedia::readFile(audiomedia::path("aac.aac")));
             expected = concat(frames);
             return play<RTPDataQueueAAC>(wrapOf<RTPSourceWrapADTS>("MPEG4-GENERIC", 48000u, std::string("1188")),
                                          frames, 21333)->collector->frames();
         }, 21333},
        {"L16 carrying AC-3", "ac3-stereo.ac3", [](Bytes& expected) {
             // The reference is the plain AC-3 file and not the payloads, so burst headers,
             // stuffing and the swapped byte order must all be gone from what the queue delivers.
             expected = audiomedia::readFile(audiomedia::path("ac3-stereo.ac3"));
             return play<RTPDataQueueL16>(wrapOf<RTPSourceWrapL16>("L16", 48000u),
                                          l16Payloads(audiomedia::path("ac3-stereo.ac3")), 6000)->collector->frames();
         }, 0},
    };
    for (const FixtureCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The expected rate and channel count come from ffprobe, independently of the header
        // classes that cut the payloads.
        const auto stream = audiomedia::probe(audiomedia::path(c.file), "stream=sample_rate,channels").at(0);
        const uint32_t samplingFrequency = static_cast<uint32_t>(std::stoul(stream.at("sample_rate")));
        const uint32_t channels = static_cast<uint32_t>(std::stoul(stream.at("channels")));
        Bytes expected;
        const auto frames = c.run(expected);
        ASSERT_FALSE(frames.empty());
        Bytes delivered;
        for (size_t k = 0; k < frames.size(); ++k) {
            delivered.insert(delivered.end(), frames[k].bytes.begin(), frames[k].bytes.end());
            ASSERT_EQ(1u, frames[k].attached);
            // Numbers start at 0 and have no gaps, so each must equal the frame's place in the
            // delivery.
            EXPECT_EQ(k, frames[k].frameNumber);
            EXPECT_EQ(samplingFrequency, frames[k].samplingFrequency) << "frame " << k;
            EXPECT_EQ(channels, frames[k].channels) << "frame " << k;
            EXPECT_EQ(c.duration, frames[k].duration) << "frame " << k;
        }
        // The joined bytes show that nothing was lost, added or reordered; they do not show where
        // one frame ends and the next begins.
        EXPECT_TRUE(delivered == expected) << delivered.size() << " of " << expected.size() << " bytes";
    }
}

TEST(AudioQueues, aacFactsComeFromTheStreamConfigurationWhenItHasOne)
{
    struct Case {
        const char* config;
        uint32_t clockRate;
        uint32_t samplingFrequency, channels, duration;
    };
    // The expected durations are 1024 samples at the resulting rate, rounded down: 32000 Hz gives
    // 32000, 44100 Hz gives 23219 and 90000 Hz gives 11377. A configuration that cannot be read
    // falls back to the same values as an empty one, the clock rate and two channels.
    const std::vector<Case> cases = {
        {"1190", 48000, 48000, 2, 21333},  // AAC LC, 48 kHz, stereo
        {"1208", 44100, 44100, 1, 23219},  // AAC LC, 44.1 kHz, mono
        {"11B0", 48000, 48000, 6, 21333},  // 5.1
        {"1288", 90000, 32000, 1, 32000},  // the configuration wins over the clock
        {"", 44100, 44100, 2, 23219},      // none: clock rate, stereo
        {"", 90000, 90000, 2, 11377},      // none and no clock rate (the wrap's 90000)
        {"zz", 48000, 48000, 2, 21333},    // not hexadecimal
        {"12", 48000, 48000, 2, 21333},    // cut short
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("config \"") + c.config + "\" at " + std::to_string(c.clockRate));
        auto h = play<RTPDataQueueAAC>(wrapOf<RTPSourceWrapADTS>("MPEG4-GENERIC", c.clockRate, std::string(c.config)),
                                       {Bytes(300, 0x21), Bytes(200, 0x22)}, 20000);
        const auto frames = h->collector->frames();
        ASSERT_EQ(2u, frames.size());
        // The payloads are filler without any header, so the facts can only come from the wrap.
        EXPECT_EQ(c.samplingFrequency, frames[1].samplingFrequency);
        EXPECT_EQ(c.channels, frames[1].channels);
        EXPECT_EQ(c.duration, frames[1].duration);
    }
    // Not an AAC wrap: logged, frames still delivered, no duration (no division by 0).
    auto h = play<RTPDataQueueAAC>(wrapOf<RTPSourceWrapMPA>("MPA"), {Bytes(100, 1)}, 0);
    ASSERT_EQ(1u, h->collector->count());
    EXPECT_EQ(0u, h->collector->frames()[0].samplingFrequency);
    EXPECT_EQ(0u, h->collector->frames()[0].duration);
}

TEST(AudioQueues, garbagePayloadsAreHandledAsTheirCodecSays)
{
    const Bytes ac3 = audiomedia::readFile(audiomedia::path("ac3-stereo.ac3"));
    const AC3AudioHeader header(ac3.data(), static_cast<uint32_t>(ac3.size()));
    ASSERT_TRUE(header.m_valid);
    const Bytes firstFrame(ac3.begin(), ac3.begin() + header.m_frameSize);

    // MPEG audio and AC-3: a payload without a valid header is delivered and
    // numbered, its facts 0; short ones are never read past their end.
    for (auto garbage : {Bytes{0x0B}, Bytes{0xFF, 0xFB}, Bytes(6, 0xFF), Bytes{0x0B, 0x77, 0, 0, 0xFF, 0, 0}}) {
        // The 500 zero bytes after each garbage payload show that the queue goes on: they must
        // arrive as frame 1.
        auto mpa = play<RTPDataQueueMPA>(wrapOf<RTPSourceWrapMPA>("MPA"), {garbage, Bytes(500, 0)}, 1000);
        auto a52 = play<RTPDataQueueAC3>(wrapOf<RTPSourceWrapAC3>("AC3", 48000u), {garbage, Bytes(500, 0)}, 1000);
        for (auto* collector : {mpa->collector.get(), a52->collector.get()}) {
            const auto frames = collector->frames();
            ASSERT_EQ(2u, frames.size());
            EXPECT_EQ(garbage, frames[0].bytes);
            EXPECT_EQ(1u, frames[1].frameNumber);
            EXPECT_EQ(0u, frames[0].samplingFrequency + frames[0].channels + frames[0].duration);
        }
    }

    // L16: false sync words in the PCM (0x0B 0x77 followed by a header that
    // does not parse) are no frames and leave the queue working.
    Bytes pcm(1152, 0);
    // The odd step of 97 puts the false sync words at even and odd offsets in turn (100, 197,
    // 294), so neither alignment is spared. The bound keeps all the bytes written inside the
    // payload.
    for (size_t at = 100; at + 8 < pcm.size(); at += 97) {
        pcm[at] = 0x0B;
        pcm[at + 1] = 0x77;
        pcm[at + 4] = 0xFF; // fscod 3, frmsizecod 63: no such frame
    }
    auto l16 = play<RTPDataQueueL16>(wrapOf<RTPSourceWrapL16>("L16", 48000u),
                                     {pcm, pcm, Bytes(6, 0), pcm, firstFrame, pcm}, 6000);
    const auto frames = l16->collector->frames();
    // The real frame is fed bare, with no burst header before it and PCM on both sides. It must be
    // the sole frame found and get number 0, so the false sync words have used up no numbers.
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(firstFrame, frames[0].bytes);
    EXPECT_EQ(0u, frames[0].frameNumber);
    EXPECT_TRUE(l16->errors->errors().empty());
    // Equals the six payloads fed, although just one frame came out of them.
    EXPECT_EQ(6u, l16->notifications->counts()[3]);
}

TEST(AudioQueues, framesAreNumberedFromForwardingAndOversizedOnesDroppedWhole)
{
    QueueHarness<RTPDataQueueMPA> h(wrapOf<RTPSourceWrapMPA>("MPA"));
    // Read, but forwarding has not started: skipped, not numbered.
    h.queue->scheduleRTP();
    // These two must be run through before startForwarding(); if they were still waiting then,
    // they could be delivered and take numbers 0 and 1.
    h.feed(Bytes(10, 1), at(0));
    h.feed(Bytes(10, 2), at(1000));
    h.run();
    EXPECT_EQ(0u, h.collector->count());
    h.queue->startForwarding();
    h.feed(Bytes(RTPDataQueueMPA::FRAME_BUFFER_SIZE, 3), at(2000));     // the largest taken
    h.feed(Bytes(RTPDataQueueMPA::FRAME_BUFFER_SIZE + 1, 4), at(3000)); // dropped whole
    h.feed(Bytes(10, 5), at(4000));
    h.run();
    h.endRun();
    const auto frames = h.collector->frames();
    ASSERT_EQ(2u, frames.size());
    EXPECT_EQ(Bytes(RTPDataQueueMPA::FRAME_BUFFER_SIZE, 3), frames[0].bytes);
    EXPECT_EQ(0u, frames[0].frameNumber);
    EXPECT_EQ(Bytes(10, 5), frames[1].bytes);
    // The dropped payload takes no number, so the receiver sees 0 and then 1 across it.
    EXPECT_EQ(1u, frames[1].frameNumber);
    // All five payloads count here: the two skipped, the two delivered and the one dropped.
    EXPECT_EQ(5u, h.notifications->counts()[3]);
    EXPECT_EQ(1u, h.collector->byes());
}

// Fills a queue's ring by feeding it while a listener holds on to every frame, then checks that
// reading stops with one error, and that a second run reports once more.
template <typename Queue, typename MakeWrap>
void fillTheRing(MakeWrap makeWrap, const std::vector<Bytes>& payloads, const std::string& codec)
{
    SCOPED_TRACE(codec);
    QueueHarness<Queue> h(makeWrap);
    auto holder = std::make_shared<FrameCollector>(true); // a client that never lets go
    h.queue->registerListener(holder);
    h.startRun();
    // Ends at the first error. The limit of 200 rounds keeps a queue that never reports from
    // looping forever; the count of errors below then fails.
    for (int round = 0; round < 200 && h.errors->errors().empty(); ++round) {
        for (const Bytes& payload : payloads)
            h.feed(payload, at(round * 1000));
        h.run();
    }
    // The read count is taken after the error and must survive another run unchanged.
    const unsigned reads = h.stream.source().reads();
    h.run();
    EXPECT_EQ(reads, h.stream.source().reads()) << "reading stopped";
    auto errors = h.errors->errors();
    ASSERT_EQ(1u, errors.size());
    EXPECT_EQ("SESSION[relay] deliverNextData audio " + codec + ", BUFFER ERROR, STOPPING RELAY", errors[0].first);
    EXPECT_EQ(7u, errors[0].second);
    h.endRun();
    // The same holder still has the frames of the first run, so a single round of payloads is
    // enough to meet a full ring again. Its time, 300000, lies after the latest the first run can
    // reach, 199 * 1000.
    h.queue->registerListener(holder);
    h.startRun();
    for (const Bytes& payload : payloads)
        h.feed(payload, at(300000));
    h.run();
    EXPECT_EQ(2u, h.errors->errors().size()) << "one error per run";
}

// The streaming manager is gone: a full ring still stops the reading, and
// the error text, which nobody is left to receive, is not logged either.
TEST(AudioQueues, aFullRingWithoutAnErrorListenerStopsReadingAndLogsNoError)
{
    LibraryLogFile log;
    QueueHarness<RTPDataQueueAAC> h(wrapOf<RTPSourceWrapADTS>("MPEG4-GENERIC", 48000u, std::string("1190")));
    // Has to happen before the run, so that no error listener is left when the ring fills. The
    // loop below therefore cannot watch for an error and asks the source instead whether a read is
    // still pending.
    h.errors.reset();
    auto holder = std::make_shared<FrameCollector>(true); // a client that never lets go
    h.queue->registerListener(holder);
    h.startRun();
    bool reading = true;
    for (int round = 0; round < 1000 && reading; ++round) {
        h.feed(Bytes(4000, 1), at(round * 1000));
        h.run();
        reading = h.stream.source().waiting();
    }
    EXPECT_FALSE(reading) << "the ring never filled";
    h.endRun();
    EXPECT_EQ(std::string::npos, log.text().find("BUFFER ERROR")) << log.text();
}

TEST(AudioQueues, aFullRingStopsReadingWithOneErrorPerRun)
{
    // AAC and MPEG audio payloads are delivered whatever they hold, so filler is enough for them.
    // L16 needs real bursts, because PCM without AC-3 frames yields nothing that could fill the
    // ring.
    const Bytes ac3 = audiomedia::readFile(audiomedia::path("ac3-stereo.ac3"));
    fillTheRing<RTPDataQueueAAC>(wrapOf<RTPSourceWrapADTS>("MPEG4-GENERIC", 48000u, std::string("1190")),
                                 {Bytes(4000, 1)}, "AAC");
    fillTheRing<RTPDataQueueMPA>(wrapOf<RTPSourceWrapMPA>("MPA"), {Bytes(4000, 1)}, "MPA");
    fillTheRing<RTPDataQueueAC3>(wrapOf<RTPSourceWrapAC3>("AC3", 48000u), ac3Frames(ac3), "AC3");
    fillTheRing<RTPDataQueueL16>(wrapOf<RTPSourceWrapL16>("L16", 48000u),
                                 l16Payloads(audiomedia::path("ac3-stereo.ac3")), "L16");
}

} // namespace
