/*
 * Turns transport stream files into timed frames, feeds them to a multiplexor through live555
 * sources, and collects the packets that come out. Frames parsed from a file go into a generator
 * that shifts their 90 kHz stamps onto the simulated clock; the source asks it for one frame per
 * read and completes the read, usually from a scheduler task. On the far side the reader asks for
 * packets and counts them. Pending tasks hold raw pointers to their source or reader, so both
 * cancel them on destruction. The rest runs shell commands and parses their output for checks.
 */
#include "MuxTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace muxtest {

// The static initialiser runs the script once per process. If it throws, the static stays
// uninitialised and the next call runs the script again.
std::string mediaDir()
{
    static const std::string dir = [] {
        std::string output;
        const std::string source = QRD_SOURCE_DIR;
        const std::string binary = QRD_BINARY_DIR;
        if (run("sh " + source + "/tests/media/make-fixtures.sh " + binary + "/media", output) != 0)
            throw std::runtime_error("media fixtures failed: " + output);
        return binary + "/media";
    }();
    return dir;
}

namespace {

// The 33 bits are split 3, 15 and 15 over five bytes, each group followed by a marker bit that the
// shifts drop. Bytes 21 00 05 BF 21 (hex) give 2 << 15 plus 191 << 7 plus 16 = 90000, one second.
uint64_t readPts(const uint8_t* p)
{
    return (static_cast<uint64_t>((p[0] >> 1) & 0x07) << 30) | (static_cast<uint64_t>(p[1]) << 22) |
           (static_cast<uint64_t>(p[2] >> 1) << 15) | (static_cast<uint64_t>(p[3]) << 7) | (p[4] >> 1);
}

// Turns the bytes gathered for one PID into a frame and empties the buffer, whether or not a frame
// came of it. The start code test also discards an empty buffer and PSI sections such as the PMT,
// which share this path.
void finishPes(std::vector<uint8_t>& pes, std::map<uint8_t, std::vector<EsFrame>>& out)
{
    if (pes.size() >= 9 && pes[0] == 0 && pes[1] == 0 && pes[2] == 1) {
        const uint8_t streamId = pes[3];
        const unsigned headerLength = pes[8];
        if (9 + headerLength <= pes.size()) {
            EsFrame frame;
            if ((pes[7] & 0x80) && headerLength >= 5)
                frame.pts = readPts(&pes[9]);
            // A DTS exists only when both flag bits are set; it follows the five PTS bytes, hence
            // offset 14 and a header of at least 10 bytes.
            frame.dts = (pes[7] & 0xC0) == 0xC0 && headerLength >= 10 ? readPts(&pes[14]) : frame.pts;
            frame.data.assign(pes.begin() + 9 + headerLength, pes.end());
            out[streamId].push_back(std::move(frame));
        }
    }
    pes.clear();
}

} // namespace

std::map<uint8_t, std::vector<EsFrame>> readPesFrames(const std::string& tsPath)
{
    std::ifstream file(tsPath, std::ios::binary);
    if (!file)
        throw std::runtime_error("cannot read " + tsPath);
    const std::vector<uint8_t> ts((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::map<uint8_t, std::vector<EsFrame>> out;
    std::map<unsigned, std::vector<uint8_t>> open; // by PID
    // A partial packet at the end of the file is ignored.
    for (size_t at = 0; at + 188 <= ts.size(); at += 188) {
        const uint8_t* packet = &ts[at];
        if (packet[0] != 0x47)
            throw std::runtime_error("lost sync in " + tsPath);
        const unsigned pid = ((packet[1] & 0x1F) << 8) | packet[2];
        // The PAT and null packets carry no PES.
        if (pid == 0 || pid == 0x1FFF)
            continue;
        // The payload follows the 4-byte header and, if present, the adaptation field with its
        // length byte. A length of 7 puts it at 12; a length of 183 puts it at 188, leaving none.
        unsigned payload = 4;
        if (packet[3] & 0x20)
            payload += 1 + packet[4];
        if (!(packet[3] & 0x10) || payload >= 188)
            continue;
        std::vector<uint8_t>& pes = open[pid];
        // A unit start is the sign that the previous PES on this PID is complete, so it must be
        // flushed before the new bytes are appended.
        if (packet[1] & 0x40)
            finishPes(pes, out);
        pes.insert(pes.end(), packet + payload, packet + 188);
    }
    // The last PES of each PID has no later unit start to flush it.
    for (auto& entry : open)
        finishPes(entry.second, out);
    return out;
}

timeval microsToTimeval(uint64_t micros)
{
    timeval time;
    time.tv_sec = static_cast<time_t>(micros / 1000000);
    time.tv_usec = static_cast<suseconds_t>(micros % 1000000);
    return time;
}

// The returned generator holds its own copy of the frames, so the caller's vector may go away. The
// last PTS must not be below the first, as the loop length is computed unsigned.
FrameGenerator fixtureFrames(const std::vector<EsFrame>& frames, uint64_t referencePts, uint64_t originMicros,
                             uint64_t latencyMicros, unsigned loops)
{
    // A loop lasts from the first PTS to one frame past the last.
    const uint64_t first = frames.empty() ? 0 : frames.front().pts;
    const uint64_t last = frames.empty() ? 0 : frames.back().pts;
    // The average spacing stands in for the last frame's duration. With 200 frames from PTS 0 to
    // 716400 the step is 3600 and a loop lasts 720000 ticks, or 8 s.
    const uint64_t step = frames.size() > 1 ? (last - first) / (frames.size() - 1) : 0;
    const uint64_t loopTicks = last - first + step;
    return [frames, referencePts, originMicros, latencyMicros, loops, loopTicks](uint64_t index, TimedFrame& frame) {
        if (frames.empty() || index >= frames.size() * loops)
            return false;
        const EsFrame& source = frames[index % frames.size()];
        const int64_t loop = static_cast<int64_t>((index / frames.size()) * loopTicks);
        // The microsecond that the multiplexor's input turns back into
        // exactly these ticks (rounded up).
        auto micros = [&](uint64_t stamp) {
            // Signed, because a stamp may lie before referencePts.
            const int64_t ticks = static_cast<int64_t>(stamp) - static_cast<int64_t>(referencePts) + loop;
            // One tick is 100/9 µs. Tick 1 becomes 12 µs, and 12 * 9 / 100 gives 1 again, where 11
            // µs would give 0. Truncating the negative side rounds up as well: -1 becomes -11.
            const int64_t us = ticks >= 0 ? (ticks * 100 + 8) / 9 : -((-ticks * 100) / 9);
            return originMicros + static_cast<uint64_t>(us);
        };
        frame.data = source.data;
        frame.presentation = microsToTimeval(micros(source.pts));
        frame.decode = microsToTimeval(micros(source.dts));
        frame.arrivalMicros = micros(source.dts) + latencyMicros;
        return true;
    };
}

FrameSource* FrameSource::createNew(UsageEnvironment& env, SimulatedScheduler& scheduler, FrameGenerator generator)
{
    return new FrameSource(env, scheduler, std::move(generator));
}

FrameSource::FrameSource(UsageEnvironment& env, SimulatedScheduler& scheduler, FrameGenerator generator)
    : FramedSource(env), m_scheduler(scheduler), m_generator(std::move(generator))
{
}

FrameSource::~FrameSource()
{
    m_scheduler.unscheduleDelayedTask(m_task);
}

void FrameSource::doGetNextFrame()
{
    m_frame.decode = timeval{0, 0}; // a generator that sets none: the presentation time
    if (!m_generator(m_index, m_frame)) {
        // Closing from a task keeps the closure callback out of the caller's getNextFrame.
        m_task = m_scheduler.scheduleDelayedTask(0, close, this);
        return;
    }
    const uint64_t now = m_scheduler.nowMicros();
    if (deliversBacklogAtOnce && m_frame.arrivalMicros <= now) {
        deliver(this);
        return;
    }
    m_task = m_scheduler.scheduleDelayedTask(
        m_frame.arrivalMicros > now ? static_cast<int64_t>(m_frame.arrivalMicros - now) : 0, deliver, this);
}

timeval FrameSource::lastDecodeTime() const
{
    return m_frame.decode.tv_sec == 0 && m_frame.decode.tv_usec == 0 ? m_frame.presentation : m_frame.decode;
}

// m_index has not moved for the cancelled frame, so the next read generates the same one again.
void FrameSource::doStopGettingFrames()
{
    m_scheduler.unscheduleDelayedTask(m_task);
}

void FrameSource::deliver(void* self)
{
    auto* source = static_cast<FrameSource*>(self);
    // The task behind this token is already running, so a later stop must not try to cancel it.
    source->m_task = nullptr;
    const unsigned size = static_cast<unsigned>(source->m_frame.data.size());
    // What does not fit is lost, not kept for the next read: 5000 bytes into a 4096-byte buffer
    // report 904 truncated.
    source->fFrameSize = size <= source->fMaxSize ? size : source->fMaxSize;
    source->fNumTruncatedBytes = size - source->fFrameSize;
    std::copy_n(source->m_frame.data.begin(), source->fFrameSize, source->fTo);
    source->fPresentationTime = source->m_frame.presentation;
    source->fDurationInMicroseconds = 0;
    // Must come before afterGetting, whose callback may ask for the next frame at once and so
    // re-enter doGetNextFrame, which reads m_index and overwrites m_frame.
    ++source->m_index;
    FramedSource::afterGetting(source);
}

void FrameSource::close(void* self)
{
    auto* source = static_cast<FrameSource*>(self);
    source->m_task = nullptr;
    source->handleClosure();
}

TsReader::TsReader(FramedSource& source, SimulatedScheduler& scheduler, int rate, unsigned bufferSize)
    : m_source(source), m_scheduler(scheduler), m_rate(rate), m_buffer(bufferSize)
{
}

// Stops a read still in flight, so the source, which is not owned, must outlive a waiting reader.
TsReader::~TsReader()
{
    stop();
}

void TsReader::start()
{
    m_startMicros = m_scheduler.nowMicros();
    if (m_rate > 0)
        m_tick = m_scheduler.scheduleDelayedTask(1000, tick, this);
    pull();
}

// Final for this reader: start() does not clear m_stopped.
void TsReader::stop()
{
    m_stopped = true;
    m_scheduler.unscheduleDelayedTask(m_tick);
    if (m_waiting)
        m_source.stopGettingFrames();
    m_waiting = false;
}

void TsReader::tick(void* self)
{
    auto* reader = static_cast<TsReader*>(self);
    // Re-armed before pulling, so that a stop() made from onPacket finds the new task and cancels
    // it.
    reader->m_tick = reader->m_scheduler.scheduleDelayedTask(1000, tick, reader);
    reader->pull();
}

// Asks in a loop for as long as completions arrive inside the call, rather than recursing from
// afterGetting, so the stack stays flat over long runs.
void TsReader::pull()
{
    while (!m_stopped && !closed && !m_waiting) {
        if (m_rate > 0) {
            // Packets allowed by now at the rate.
            const uint64_t elapsed = m_scheduler.nowMicros() - m_startMicros;
            // 1504 is the bits in a packet; the 1 added lets the first go at time zero. At 1504000
            // bit/s, 1 ms after the start allows 2 packets.
            const uint64_t allowed = elapsed * static_cast<uint64_t>(m_rate) / 1504 / 1000000 + 1;
            // Empty completions use up the allowance too; otherwise a source with nothing to give
            // could hold a paced reader in this loop without time advancing.
            if (packets + emptyCompletions >= allowed)
                return;
        }
        m_inCall = true;
        m_completedInCall = false;
        ask();
        m_inCall = false;
        if (!m_completedInCall)
            return; // completes later, from the scheduler
    }
}

void TsReader::afterGetting(void* self, unsigned frameSize, unsigned, timeval, unsigned)
{
    auto* reader = static_cast<TsReader*>(self);
    reader->m_waiting = false;
    if (frameSize == 188) {
        ++reader->packets;
        if (reader->onPacket)
            reader->onPacket(reader->m_buffer.data());
        else
            reader->bytes.insert(reader->bytes.end(), reader->m_buffer.begin(), reader->m_buffer.begin() + 188);
    } else {
        ++reader->emptyCompletions;
    }
    if (reader->packetsPerDatagram > 1) {
        // Here the next request is made inside the completion on purpose. With 7 per datagram, the
        // first six packets ask again and the seventh falls through.
        if (frameSize == 188 && ++reader->m_packed < reader->packetsPerDatagram && !reader->m_stopped &&
            !reader->closed) {
            reader->ask();
            return;
        }
        // The datagram is full (or the source had nothing): the next one is
        // begun from the event loop.
        reader->m_packed = 0;
        // m_tick doubles as the token of the datagram task, which is why this mode needs an
        // unpaced reader: the pacing tick would keep it occupied. As m_completedInCall stays
        // false, pull() leaves its loop and nextDatagram carries on.
        if (!reader->m_stopped && !reader->closed && reader->m_tick == nullptr)
            reader->m_tick = reader->m_scheduler.scheduleDelayedTask(0, nextDatagram, reader);
        return;
    }
    if (reader->m_inCall)
        reader->m_completedInCall = true;
    else
        reader->pull();
}

void TsReader::ask()
{
    // Set before the request, because the source may complete inside getNextFrame and afterGetting
    // then clears it.
    m_waiting = true;
    m_source.getNextFrame(m_buffer.data(), static_cast<unsigned>(m_buffer.size()), afterGetting, this, onClose, this);
}

void TsReader::nextDatagram(void* self)
{
    auto* reader = static_cast<TsReader*>(self);
    reader->m_tick = nullptr;
    if (!reader->m_stopped && !reader->closed && !reader->m_waiting)
        reader->ask();
}

void TsReader::onClose(void* self)
{
    auto* reader = static_cast<TsReader*>(self);
    reader->closed = true;
    reader->m_waiting = false;
}

std::string writeScratch(const std::string& name, const std::vector<uint8_t>& bytes)
{
    const std::string dir = std::string(QRD_BINARY_DIR) + "/test-scratch/mux";
    std::string output;
    run("mkdir -p " + dir, output);
    // Prefixed by the running test: ctest runs the cases side by side.
    std::string test;
    if (const auto* info = testing::UnitTest::GetInstance()->current_test_info())
        test = std::string(info->test_suite_name()) + "." + info->name() + "-";
    // Parameterised tests have slashes in their names, which would otherwise be taken as
    // directories that do not exist.
    std::replace(test.begin(), test.end(), '/', '_');
    const std::string path = dir + "/" + test + name;
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

// Returns -1 when the pipe cannot be opened or the shell did not exit normally, for example when
// killed by a signal.
int run(const std::string& command, std::string& output)
{
    output.clear();
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return -1;
    char chunk[4096];
    size_t got;
    // Drains the pipe to its end before pclose, so the command is not cut off while still writing.
    while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0)
        output.append(chunk, got);
    const int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::map<std::string, std::string> tsFacts(const std::string& path)
{
    std::string output;
    const std::string script = std::string(QRD_SOURCE_DIR) + "/streaming/tests/mux/muxfacts.py";
    if (run("QRD_SOURCE_DIR=" QRD_SOURCE_DIR " python3 " + script + " " + path, output) != 0)
        throw std::runtime_error("tscheck failed on " + path + ": " + output);
    std::map<std::string, std::string> facts;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        // Splits at the first equals sign, so a value may contain more of them. Lines without one
        // are skipped.
        const size_t equals = line.find('=');
        if (equals != std::string::npos)
            facts[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return facts;
}

// Throws for a missing fact and for Python's None alike, so an absent measurement cannot pass as
// zero.
double factNumber(const std::map<std::string, std::string>& facts, const std::string& key)
{
    const auto found = facts.find(key);
    if (found == facts.end() || found->second == "None")
        throw std::runtime_error("no fact " + key);
    return std::stod(found->second);
}

} // namespace muxtest
