// The T-STD path on the benchmark stream (60 s of H.264 at 3 Mbit/s and AAC
// at 128 kbit/s, made by ffmpeg): elementary-stream frames from memory, on
// simulated time, through TSMultiplexorTSTD at a fixed mux rate, read at
// that rate. Prints the CPU time of the multiplexing per second of stream
// and the packets made; with an output path it also writes the stream.
// Under callgrind only the multiplexing is instrumented.
//
//   bench_mux_tstd [RATE [OUTPUT.ts]]        (RATE in bit/s, default 4000000)
//
// streaming/tests/mux/bench-mux-vs-ffmpeg.sh runs it side by side with
// ffmpeg's own multiplexer.
#include "MuxHarness.h"

#include "Framers/TSMultiplexorTSTD.h"

#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>

using namespace Veltora;
using namespace muxtest;

namespace {

double cpuSeconds()
{
    timespec now;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

} // namespace

int main(int argc, char** argv)
{
    const int rate = argc > 1 ? std::atoi(argv[1]) : 4000000;
    std::string output;
    if (run("sh " QRD_SOURCE_DIR "/tests/media/make-fixtures.sh " QRD_BINARY_DIR "/media bench", output) != 0) {
        std::fprintf(stderr, "bench_mux_tstd: media fixtures failed: %s\n", output.c_str());
        return 2;
    }
    auto frames = readPesFrames(QRD_BINARY_DIR "/media/bench-h264-aac.ts");
    const std::vector<EsFrame>& video = frames.at(0xE0);
    const std::vector<EsFrame>& audio = frames.at(0xC0);
    const double streamSeconds = static_cast<double>(video.back().pts - video.front().pts) / 90000.0 + 0.04;

    SimulatedEnv sim;
    const uint64_t origin = sim.scheduler.nowMicros() + 100000;
    auto* mux = TSMultiplexorTSTD::createNew("bench", 1, *sim.env, true);
    mux->setTargetBitRate(rate);
    mux->addNewVideoSource(
        FrameSource::createNew(*sim.env, sim.scheduler, fixtureFrames(video, video.front().pts, origin, 20000)), 5);
    mux->addNewAudioSource(
        FrameSource::createNew(*sim.env, sim.scheduler, fixtureFrames(audio, video.front().pts, origin, 20000)), 4);
    TsReader reader(*mux, sim.scheduler, TSMultiplexorTSTD::muxRateForTarget(rate));
    reader.bytes.reserve(static_cast<size_t>(streamSeconds * rate / 8 * 1.05));

    CALLGRIND_START_INSTRUMENTATION;
    const double start = cpuSeconds();
    reader.start();
    sim.scheduler.runUntil(origin + static_cast<uint64_t>(streamSeconds * 1e6) + 2000000);
    const double cpu = cpuSeconds() - start;
    CALLGRIND_STOP_INSTRUMENTATION;

    reader.stop();
    Medium::close(mux);
    std::printf("mux_rate_bps=%d\nstream_seconds=%.3f\npackets=%llu\ncpu_seconds=%.6f\ncpu_ms_per_stream_second=%.4f\n",
                TSMultiplexorTSTD::muxRateForTarget(rate), streamSeconds,
                static_cast<unsigned long long>(reader.packets), cpu, cpu * 1000.0 / streamSeconds);
    if (argc > 2) {
        std::ofstream file(argv[2], std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(reader.bytes.data()), static_cast<std::streamsize>(reader.bytes.size()));
    }
    return 0;
}
