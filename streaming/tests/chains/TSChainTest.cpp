// The three chains of a TS relay, built as the relay's client builds them,
// over live streams received through the card's RTSP client from the
// codec's server stand-in (a transport stream from live555MediaServer),
// out to UDP sockets of this test's network namespace, all four at once,
// each on its own live555 loop:
//   T-STD:      H.264 + AAC  -> assemblers -> T-STD multiplexor -> delay framer
//               -> MPEG2TransportStreamFramer -> UDP sink
//   low jitter: H.264 + AC-3 -> ... low-jitter multiplexor -> ... -> RTP sink (33)
//   simple:     H.264 + MPEG audio -> simple multiplexor -> UDP packet assembler -> UDP sink
//   MP2T:       transport stream -> MP2T assembler -> UDP packet assembler -> UDP sink
// Judged on the wire by the independent TS checker (tests/tools/tscheck.py),
// by ffprobe, and for MP2T by the served file's own bytes.
#include "../audio/AudioMedia.h"
#include "ChainBuilder.h"
#include "RtspPeers.h"
#include "Logger4CXX.h"

#include <BasicUsageEnvironment.hh>
#include <GroupsockHelper.hh>
#include <liveMedia.hh>

#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <cstdio>
#include <sys/wait.h>

using namespace Veltora;
using namespace chains;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int MUX_RATE = 1504000; // 1000 packets/s
constexpr int64_t RUN_LIMIT_US = 16000000;

// A child process started with sh -c; its pid.
pid_t spawn(const std::string& command)
{
    const pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

std::string tempName(const char* what)
{
    char name[64];
    snprintf(name, sizeof name, "/tmp/ts-chain-%s-XXXXXX", what);
    close(mkstemp(name));
    return name;
}

// A value of tscheck's JSON report, by its dotted path.
std::string reportValue(const std::string& report, const std::string& path)
{
    return audiomedia::run("python3 -c \"import json,sys; d=json.load(open(sys.argv[1]))\nfor k in sys.argv[2].split('.'): "
                           "d=d[k]\nprint(d)\" " + report + " " + path);
}

// A chain and what the test checks of it.
struct CheckedChain {
    Chain chain;
    const char* expectations; // for tscheck
    const char* probed;       // ffprobe's codecs of the copy; null: not probed
    double seconds;           // tscheck's capture
    std::string report = {}, copy = {};
    pid_t checker = -1, copier = -1;
};

TEST(TSChain, everyChainSendsWhatReceiversAndCheckersRead)
{
    ReceivingInterfaceAddr = htonl(INADDR_LOOPBACK);
    Logger4CXX::setLogLevel("Veltora", Logger::WARN);
    // The ten-second fixtures, played once from each stream's PLAY on.
    const std::string tenSeconds = audiomedia::directory() + "/codec-10s";
    // Beside live555MediaServer, which takes port 554 of every address.
    rtsppeers::CodecServer codec(tenSeconds, "aac", "ac3", true, "127.0.0.2", 8554);
    rtsppeers::CodecServer secondCodec(tenSeconds, "mpa", "mpa", true, "127.0.0.3", 8554);
    rtsppeers::MediaServer mediaServer(audiomedia::directory() + "/chains-" + std::to_string(getpid()),
                                       {audiomedia::path("long-h264-aac.ts")});

    std::vector<CheckedChain> chains; // move-only: each chain owns its stream
    chains.push_back({{"tstd", Mode::TSTD, codec.streamUrl("hiProxy"), false, 6010},
                      "--expect-cbr 1 --expect-datagram-bytes 1316 --expect-pmt-pid 0x10 --expect-stream 0x1b:0xe0 "
                      "--expect-stream 0x0f:0xc0 --expect-no-cc-errors",
                      "aac h264", 5});
    chains.push_back({{"lowjitter", Mode::LOW_JITTER, codec.streamUrl("loProxy"), true, 6020},
                      "--expect-cbr 1 --expect-rtp-pt 33 --expect-datagram-bytes 1328 --expect-stream 0x1b:0xe0 "
                      "--expect-stream 0x81:0xfd --expect-no-cc-errors",
                      nullptr, 5});
    chains.push_back({{"simple", Mode::SIMPLE, secondCodec.streamUrl("hiProxy"), false, 6030},
                      "--expect-datagram-bytes 1316 --expect-pmt-pid 0x10 --expect-stream 0x1b:0xe0 --expect-no-cc-errors",
                      "h264 mp2", 5});
    chains.push_back({{"mp2t", Mode::MP2T, mediaServer.url("long-h264-aac.ts"), false, 6040},
                      "--expect-datagram-bytes 1316", "aac h264", 3});
    for (CheckedChain& c : chains) {
        c.report = tempName("report");
        c.copy = tempName("copy");
        c.checker = spawn(std::string("python3 ") + QRD_SOURCE_DIR + "/tests/tools/tscheck.py udp://127.0.0.1:" +
                          std::to_string(c.chain.port) + " --seconds " + std::to_string(c.seconds) +
                          " --first-timeout 15 --json " + c.expectations + " > " + c.report);
        c.copier = spawn("exec socat -u UDP-RECV:" + std::to_string(c.chain.port + 100) + " OPEN:" + c.copy +
                         ",creat,trunc");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // the receivers bind

    unsigned relayId = 20;
    for (CheckedChain& c : chains)
        ASSERT_TRUE(start(c.chain, relayId++, MUX_RATE)) << c.chain.name;

    // Until every checker has its capture, or the limit.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::microseconds(RUN_LIMIT_US);
    for (bool all = false; !all && std::chrono::steady_clock::now() < limit;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        all = true;
        for (CheckedChain& c : chains) {
            if (c.checker > 0 && waitpid(c.checker, nullptr, WNOHANG) == c.checker)
                c.checker = -1;
            all = all && c.checker < 0;
        }
    }
    for (CheckedChain& c : chains)
        stopLoop(c.chain);

    for (CheckedChain& c : chains) {
        Chain& chain = c.chain;
        SCOPED_TRACE(chain.name);
        if (c.checker > 0) {
            kill(c.checker, SIGTERM);
            waitpid(c.checker, nullptr, 0);
        }
        kill(c.copier, SIGTERM);
        waitpid(c.copier, nullptr, 0);
        EXPECT_TRUE(chain.errors->errors.empty()) << chain.errors->errors.front();
        const std::string failures = reportValue(c.report, "expectations.failures");
        EXPECT_EQ("[]\n", failures);
        std::cout << chain.name << ": " << reportValue(c.report, "datagrams.count").substr(0, 8) << " datagrams, "
                  << "PCR rate " << reportValue(c.report, "bitrate.pcr_rate_bps").substr(0, 12) << " bit/s, gaps "
                  << reportValue(c.report, "pacing.gap_us") << std::flush;

        if (chain.mode == Mode::TSTD || chain.mode == Mode::LOW_JITTER) {
            // The mux rate, constant: the PCRs say the relay's rate.
            EXPECT_NEAR(MUX_RATE, std::stod(reportValue(c.report, "bitrate.pcr_rate_bps")), MUX_RATE * 0.001);
        }
        if (chain.rtp) {
            // 90 kHz RTP timestamps: their steps match the datagrams' spacing.
            const double step = std::stod(reportValue(c.report, "datagrams.rtp.timestamp_step.mean"));
            const double gap = std::stod(reportValue(c.report, "pacing.gap_us.mean"));
            EXPECT_NEAR(gap / 1e6 * 90000, step, step * 0.05);
        }
        const Bytes copy = audiomedia::readFile(c.copy);
        if (c.probed != nullptr) {
            const std::string codecs = audiomedia::run("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " +
                                                       c.copy + " 2>/dev/null | grep . | sort -u | tr '\\n' ' '");
            EXPECT_EQ(std::string(c.probed) + " ", codecs);
        }
        if (chain.mode == Mode::MP2T) {
            // The received packets, unchanged, in whole packets.
            const Bytes file = audiomedia::readFile(audiomedia::path("long-h264-aac.ts"));
            ASSERT_GT(copy.size(), 100000u);
            const auto at = std::search(file.begin(), file.end(), copy.begin(), copy.begin() + 188);
            ASSERT_NE(file.end(), at);
            EXPECT_TRUE(size_t(file.end() - at) >= copy.size() && std::equal(copy.begin(), copy.end(), at));
        }
        tearDown(chain);
        std::remove(c.report.c_str());
        std::remove(c.copy.c_str());
    }
}

} // namespace
