#pragma once
// What the multiplexor tests share: elementary-stream frames taken from
// ffmpeg-made fixtures with their own timestamps, a live555 source that
// delivers them on simulated time as a frame assembler would (one access
// unit or audio frame per read, presentation times on the card's clock), a
// reader that pulls transport packets (paced at a rate, as they come, or a
// datagram at a time as an RTP sink does), and the real peers that judge the
// output (ffprobe, ffmpeg, tscheck).

#include "Framers/DecodeTimeSource.h"
#include "SimulatedScheduler.h"

#include <FramedSource.hh>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace muxtest {

// One PES payload of a fixture: an H.264 access unit or one audio frame,
// with its 33-bit PTS and DTS (the PTS where the PES has none).
struct EsFrame {
    std::vector<uint8_t> data;
    uint64_t pts = 0;
    uint64_t dts = 0;
};

// The fixture directory (tests/media/make-fixtures.sh, cached in build/media).
std::string mediaDir();
// Every PES of a transport stream file by stream id (0xE0, 0xC0, 0xBD ...).
std::map<uint8_t, std::vector<EsFrame>> readPesFrames(const std::string& tsPath);

// One frame as a frame assembler delivers it: bytes, presentation time on
// the card's clock, and when it reaches the multiplexor (simulated µs).
struct TimedFrame {
    std::vector<uint8_t> data;
    timeval presentation{};
    timeval decode{}; // zero: the presentation time
    uint64_t arrivalMicros = 0;
};
// Frame `index` of a stream, or false at its end.
using FrameGenerator = std::function<bool(uint64_t index, TimedFrame& frame)>;

// Frames of one fixture stream: presentation = `origin` + (PTS - referencePts)
// / 90 kHz, decode time the same of the DTS; arrival = decode time + latency
// (µs since the scheduler's epoch, which is the time base's too). `loops`
// repeats the stream seamlessly.
FrameGenerator fixtureFrames(const std::vector<EsFrame>& frames, uint64_t referencePts, uint64_t originMicros,
                             uint64_t latencyMicros, unsigned loops = 1);

timeval microsToTimeval(uint64_t micros);

// A live555 source of generated frames, each delivered at its arrival time
// (at once when that has passed), through the scheduler, never from inside
// getNextFrame, with its decode time as a frame assembler gives it. Closes
// at the generator's end.
class FrameSource : public FramedSource, public Veltora::DecodeTimeSource {
public:
    static FrameSource* createNew(UsageEnvironment& env, SimulatedScheduler& scheduler, FrameGenerator generator);
    uint64_t delivered() const { return m_index; }
    // A frame that has already arrived is delivered from inside getNextFrame,
    // as a live555 RTP source does with the packets it holds.
    bool deliversBacklogAtOnce = false;
    timeval lastDecodeTime() const override;
    void deliveredFramesDropped() override { ++dropsHeard; }
    unsigned dropsHeard = 0; // multiplexor's notices of frames thrown away

protected:
    FrameSource(UsageEnvironment& env, SimulatedScheduler& scheduler, FrameGenerator generator);
    ~FrameSource() override;
    void doGetNextFrame() override;
    void doStopGettingFrames() override;

private:
    static void deliver(void* self);
    static void close(void* self);
    SimulatedScheduler& m_scheduler;
    FrameGenerator m_generator;
    TimedFrame m_frame;
    uint64_t m_index = 0;
    TaskToken m_task = nullptr;
};

// Pulls 188-byte packets from a source into a byte string (or hands each to
// `onPacket`). Paced: at `rate` bit/s of simulated time, as the delay framer
// and sink behind a T-STD multiplexor do; unpaced (rate 0): as fast as the
// source completes.
class TsReader {
public:
    TsReader(FramedSource& source, SimulatedScheduler& scheduler, int rate, unsigned bufferSize = 4096);
    ~TsReader();
    void start();
    // Stops pulling (the request in flight is stopped too).
    void stop();

    std::vector<uint8_t> bytes;
    std::function<void(const uint8_t* packet)> onPacket; // instead of storing
    // Above 1 (unpaced only): this many packets a datagram, each asked for
    // from inside the completion of the one before, and the next datagram
    // begun from the event loop, as live555's RTP sink sends them.
    unsigned packetsPerDatagram = 1;
    uint64_t packets = 0;
    uint64_t emptyCompletions = 0; // completions without a packet
    bool closed = false;

private:
    static void afterGetting(void* self, unsigned frameSize, unsigned truncated, timeval, unsigned);
    static void onClose(void* self);
    static void tick(void* self);
    static void nextDatagram(void* self);
    void pull();
    void ask();

    FramedSource& m_source;
    SimulatedScheduler& m_scheduler;
    int m_rate;
    std::vector<uint8_t> m_buffer;
    uint64_t m_startMicros = 0;
    bool m_waiting = false;
    bool m_inCall = false;
    bool m_completedInCall = false;
    bool m_stopped = false;
    unsigned m_packed = 0; // packets of the datagram being packed
    TaskToken m_tick = nullptr;
};

// Writes bytes to a file of the running test's own under the scratch
// directory (build/test-scratch/mux); returns its path.
std::string writeScratch(const std::string& name, const std::vector<uint8_t>& bytes);

// Runs a shell command; its exit status and its output (stdout and stderr).
int run(const std::string& command, std::string& output);

// tscheck's facts of a TS file as path=value (see muxfacts.py).
std::map<std::string, std::string> tsFacts(const std::string& path);
double factNumber(const std::map<std::string, std::string>& facts, const std::string& key);

} // namespace muxtest
