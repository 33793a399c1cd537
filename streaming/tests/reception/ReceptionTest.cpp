// An ES relay's reception against real RTSP servers: the codec's server
// stand-in (every audio kind, over UDP and inside the RTSP connection,
// played once so that the output can be compared with the fixture) and
// live555MediaServer. The wire (a recording proxy) shows the exchange
// order, ffprobe judges what the queues deliver.
#include "AudioMedia.h"
#include "ReceptionHarness.h"
#include "RtspPeers.h"

#include <gtest/gtest.h>

#include <RTPSource.hh>

#include <cstdio>
#include <fstream>

using namespace Veltora;
using Bytes = std::vector<uint8_t>;

namespace {

// The NAL units of an Annex B file, without start codes.
std::vector<Bytes> nalUnits(const Bytes& b)
{
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 <= b.size(); ++i)
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            starts.push_back(i + 3);
            i += 2;
        }
    std::vector<Bytes> nals;
    for (size_t k = 0; k < starts.size(); ++k) {
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : b.size();
        while (end > starts[k] && b[end - 1] == 0)
            --end;
        if (end > starts[k])
            nals.emplace_back(b.begin() + static_cast<long>(starts[k]), b.begin() + static_cast<long>(end));
    }
    return nals;
}

std::string writeFile(const std::string& name, const Bytes& bytes)
{
    const std::string path = audiomedia::directory() + "/rx-" + std::to_string(getpid()) + "-" + name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
    return path;
}

// ffprobe's count of decoded frames of the first stream of `kind` ("v", "a").
unsigned decodedFrames(const std::string& path, const char* kind, std::string& codec)
{
    const std::string out = audiomedia::run("ffprobe -v error -count_frames -select_streams " + std::string(kind) +
                                            ":0 -show_entries stream=codec_name,nb_read_frames -of compact=p=0 '" +
                                            path + "'");
    const auto fields = audiomedia::fields(out.substr(0, out.find('\n')));
    codec = fields.count("codec_name") ? fields.at("codec_name") : "";
    return fields.count("nb_read_frames") ? static_cast<unsigned>(std::stoul(fields.at("nb_read_frames"))) : 0;
}

// ADTS frames rebuilt from the records of delivered raw AAC frames.
Bytes adts(const std::vector<DeliveredFrame>& frames)
{
    static const unsigned RATES[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
    Bytes out;
    for (const DeliveredFrame& f : frames) {
        unsigned index = 0;
        while (index < 13 && RATES[index] != f.samplingFrequency)
            ++index;
        const size_t length = f.bytes.size() + 7;
        const uint8_t header[7] = {0xFF, 0xF1, static_cast<uint8_t>((1 << 6) | (index << 2) | (f.channels >> 2)),
                                   static_cast<uint8_t>(((f.channels & 3) << 6) | (length >> 11)),
                                   static_cast<uint8_t>((length >> 3) & 0xFF),
                                   static_cast<uint8_t>(((length & 7) << 5) | 0x1F), 0xFC};
        out.insert(out.end(), header, header + 7);
        out.insert(out.end(), f.bytes.begin(), f.bytes.end());
    }
    return out;
}

// What a run of the codec's stream, played once, must have delivered.
void checkVideo(const std::vector<DeliveredFrame>& frames, const Bytes& sps, const Bytes& pps)
{
    const auto source = nalUnits(audiomedia::readFile(audiomedia::path("h264.h264")));
    // Every NAL unit, from the SPS that opens the stream to the run's last.
    ASSERT_EQ(source.size(), frames.size());
    EXPECT_EQ(source[0], sps);
    EXPECT_EQ(source[1], pps);
    Bytes annexB;
    for (size_t k = 0; k < frames.size(); ++k) {
        ASSERT_EQ(source[k], frames[k].bytes) << "NAL unit " << k;
        annexB.insert(annexB.end(), {0, 0, 0, 1});
        annexB.insert(annexB.end(), frames[k].bytes.begin(), frames[k].bytes.end());
    }
    std::string codec;
    const std::string path = writeFile("video.h264", annexB);
    EXPECT_EQ(100u, decodedFrames(path, "v", codec)); // 4 s at 25 pictures/s
    EXPECT_EQ("h264", codec);
    unlink(path.c_str());
    // Pictures numbered in order, each NAL unit's duration to the next one.
    EXPECT_EQ(99u, frames.back().frameNumber);
}

void checkAudio(const std::string& kind, const std::vector<DeliveredFrame>& frames)
{
    ASSERT_FALSE(frames.empty());
    Bytes delivered;
    for (const auto& frame : frames)
        delivered.insert(delivered.end(), frame.bytes.begin(), frame.bytes.end());
    if (kind == "aac") {
        std::string codec, sourceCodec;
        const std::string path = writeFile("audio.aac", adts(frames));
        EXPECT_EQ(decodedFrames(audiomedia::path("aac.aac"), "a", sourceCodec), decodedFrames(path, "a", codec));
        EXPECT_EQ("aac", codec);
        unlink(path.c_str());
        return;
    }
    const char* file = kind == "mpa" ? "mp2.mp2" : "ac3-stereo.ac3"; // L16 carries the AC-3
    const Bytes source = audiomedia::readFile(audiomedia::path(file));
    size_t same = 0;
    while (same < delivered.size() && same < source.size() && delivered[same] == source[same])
        ++same;
    EXPECT_TRUE(delivered == source) << kind << ": " << delivered.size() << " bytes delivered, the first "
                                     << same << " as in the source";
}

struct CodecCase {
    std::string hiAudio, loAudio;
    bool tcp;
};

void PrintTo(const CodecCase& c, std::ostream* out)
{
    *out << c.hiAudio << "/" << c.loAudio << (c.tcp ? " over TCP" : " over UDP");
}

class FromTheCodec : public ::testing::TestWithParam<CodecCase> {};

TEST_P(FromTheCodec, deliversEveryStreamWholeInOrderAndReportsItsEndOnce)
{
    const CodecCase& c = GetParam();
    rtsppeers::CodecServer server(audiomedia::directory(), c.hiAudio, c.loAudio, true);
    const std::vector<std::string> streams = {"hiProxy", "loProxy"};
    const std::vector<std::string> audio = {c.hiAudio, c.loAudio};
    std::vector<std::unique_ptr<rtsppeers::RtspProxy>> wires;
    std::vector<std::unique_ptr<Reception>> receptions;
    for (size_t i = 0; i < streams.size(); ++i) {
        wires.push_back(std::make_unique<rtsppeers::RtspProxy>("127.0.0.2", 554));
        receptions.push_back(std::make_unique<Reception>(streams[i], static_cast<uint32_t>(i + 1), c.tcp));
        ASSERT_TRUE(receptions[i]->connect(wires[i]->url(streams[i])));
    }
    for (auto& reception : receptions)
        ASSERT_TRUE(reception->start());
    // The fixtures last 4 s; their end comes as RTCP BYE.
    for (auto& reception : receptions)
        ASSERT_TRUE(reception->waitForErrors(1, 15));
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // packets sent just before the BYE

    // Both stopped at once, as their relays would be (the checks below take
    // seconds on a busy machine: long enough for the idle watchdog).
    std::vector<Bytes> sps(streams.size()), pps(streams.size());
    std::vector<bool> stopped(streams.size());
    for (size_t i = 0; i < streams.size(); ++i) {
        auto h264 = receptions[i]->relay->m_h264.lock();
        ASSERT_TRUE(h264 && h264->isDataDescriptorsReady()) << streams[i];
        const auto spsKept = h264->getSPS(), ppsKept = h264->getPPS();
        sps[i].assign(spsKept->getData(), spsKept->getData() + spsKept->getSize());
        pps[i].assign(ppsKept->getData(), ppsKept->getData() + ppsKept->getSize());
        stopped[i] = receptions[i]->stop();
    }

    for (size_t i = 0; i < streams.size(); ++i) {
        SCOPED_TRACE(streams[i] + " with " + audio[i] + (c.tcp ? " over TCP" : " over UDP"));
        Reception& r = *receptions[i];
        EXPECT_TRUE(stopped[i]);

        // DESCRIBE, the SETUPs in SDP order, PLAY, TEARDOWN.
        const auto requests = wires[i]->requests();
        ASSERT_EQ(5u, requests.size());
        EXPECT_EQ(0u, requests[0].find("DESCRIBE ")) << requests[0];
        EXPECT_EQ(0u, requests[1].find("SETUP ")) << requests[1];
        EXPECT_NE(std::string::npos, requests[1].find("/track1")) << requests[1];
        EXPECT_EQ(0u, requests[2].find("SETUP ")) << requests[2];
        EXPECT_NE(std::string::npos, requests[2].find("/track2")) << requests[2];
        EXPECT_EQ(0u, requests[3].find("PLAY ")) << requests[3];
        EXPECT_EQ(0u, requests[4].find("TEARDOWN ")) << requests[4];
        EXPECT_EQ((std::vector<bool>{true}), r.relay->connects);
        EXPECT_EQ((std::vector<bool>{true}), r.relay->teardowns);

        // One error for the BYEs of both subsessions.
        const uint32_t id = static_cast<uint32_t>(i + 1);
        EXPECT_EQ((std::vector<std::pair<std::string, uint32_t>>{{"Relay #" + std::to_string(id) +
                                                                      " has lost is streaming source", id}}),
                  r.manager->errors());

        ASSERT_EQ(2u, r.relay->collectors.size());
        checkVideo(r.relay->collectors[0]->frames(), sps[i], pps[i]);
        checkAudio(audio[i], r.relay->collectors[1]->frames());
        EXPECT_EQ(1u, r.relay->collectors[0]->byes());
    }
}

INSTANTIATE_TEST_SUITE_P(AudioKinds, FromTheCodec,
                         ::testing::Values(CodecCase{"aac", "mpa", false}, CodecCase{"ac3", "l16", true}),
                         [](const auto& info) {
                             return info.param.hiAudio + "_" + info.param.loAudio + (info.param.tcp ? "_tcp" : "_udp");
                         });

TEST(FromLive555MediaServer, keepsSourceIndexesWithEmptyEntriesOverUdpAndTcp)
{
    rtsppeers::MediaServer server(audiomedia::directory() + "/rx-" + std::to_string(getpid()) + "-mediaserver",
                                  {audiomedia::path("h264-opus.mkv"), audiomedia::path("h264-aac.ts")});
    for (bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "over TCP" : "over UDP");
        rtsppeers::RtspProxy wire("127.0.0.1", server.port());
        Reception r("movie", 3, tcp);
        ASSERT_TRUE(r.connect(wire.url("h264-opus.mkv")));
        const auto& wraps = r.client->getSourceWraps();
        ASSERT_EQ(2u, wraps.size());
        ASSERT_TRUE(wraps[0]);
        EXPECT_EQ("H264", wraps[0]->m_codecName);
        EXPECT_EQ(0u, wraps[0]->m_index);
        EXPECT_FALSE(wraps[1]) << "Opus is not taken: an empty entry";
        ASSERT_TRUE(r.start());
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        // Received (Matroska's H.264 has its parameter sets in the
        // description only, so its queue, waiting for them in the stream,
        // delivers nothing: the stand-in's stream shows delivery).
        EXPECT_GT(wraps[0]->m_rtpSource->receptionStatsDB().totNumPacketsReceived(), 20u);
        EXPECT_TRUE(r.stop());
        const auto requests = wire.requests();
        ASSERT_EQ(5u, requests.size());
        for (size_t k = 0; k < requests.size(); ++k)
            EXPECT_EQ(0u, requests[k].find(std::vector<std::string>{"DESCRIBE ", "SETUP ", "SETUP ", "PLAY ",
                                                                     "TEARDOWN "}[k]))
                << requests[k];
        EXPECT_NE(std::string::npos, requests[1].find("track1"));
        EXPECT_NE(std::string::npos, requests[2].find("track2"));
        EXPECT_TRUE(r.manager->errors().empty());
    }

    // A transport stream: one subsession the ES relay does not take; its end
    // comes as RTCP BYE, reported once.
    for (bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "transport stream over TCP" : "transport stream over UDP");
        Reception r("ts", 4, tcp);
        ASSERT_TRUE(r.connect(server.url("h264-aac.ts")));
        ASSERT_EQ(1u, r.client->getSourceWraps().size());
        EXPECT_FALSE(r.client->getSourceWraps()[0]);
        ASSERT_TRUE(r.start());
        ASSERT_TRUE(r.waitForErrors(1, 15));
        EXPECT_TRUE(r.stop());
        EXPECT_EQ((std::vector<std::pair<std::string, uint32_t>>{{"Relay #4 has lost is streaming source", 4}}),
                  r.manager->errors());
    }
}

} // namespace
