#pragma once
// A TS relay's chain behind its two frame assemblers on simulated time, and
// what its wire says: the multiplexor of a mux mode (and behind a T-STD one
// the delay framer), read as the relay's sink reads it, every transport
// packet kept with the time it left; the PCR and PES time stamps read back
// off those packets. Shared by the chain tests of source timing.

#include "CapturingLogger.h"
#include "FramePeers.h"
#include "MuxHarness.h"

#include "Framers/ADTSFrameAssembler.h"
#include "Framers/H264FrameAssembler.h"
#include "Framers/TSMultiplexorSimple.h"
#include "Framers/TSMultiplexorTSTD.h"
#include "Framers/TSMultiplexorTSTDLowJitter.h"
#include "Framers/TSPacketDelayFramer.h"

#include <MPEG2TransportStreamFramer.hh>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace chainwire {

using namespace Veltora;
using namespace muxtest;

enum class MuxMode { SIMPLE = 0, TSTD = 1, LOW_JITTER = 2 };
inline const char* modeName(MuxMode mode)
{
    return mode == MuxMode::SIMPLE ? "simple" : mode == MuxMode::TSTD ? "tstd" : "lowjitter";
}

struct WirePacket {
    int64_t atUs; // simulated time it left the chain, since the chain's t0
    std::array<uint8_t, 188> bytes;
};

// Puts capturing loggers in place of the chain's class loggers while it
// lives.
class ChainLogs {
public:
    ChainLogs()
    {
        for (std::shared_ptr<Logger>* slot : {&H264FrameAssembler::logger, &ADTSFrameAssembler::logger,
                                              &TSMultiplexor::logger, &TSPacketDelayFramer::logger}) {
            m_saved.emplace_back(slot, *slot);
            *slot = m_capture;
        }
    }
    ~ChainLogs()
    {
        for (auto& [slot, saved] : m_saved)
            *slot = saved;
    }
    ChainLogs(const ChainLogs&) = delete;
    ChainLogs& operator=(const ChainLogs&) = delete;
    std::vector<std::string> warnings() const
    {
        std::vector<std::string> all;
        for (const auto& [level, message] : m_capture->entries())
            if (level >= Logger::WARN)
                all.push_back(message);
        return all;
    }

private:
    std::shared_ptr<CapturingLogger> m_capture =
        std::make_shared<CapturingLogger>(std::set<Logger::LogLevel>{Logger::WARN, Logger::ERROR, Logger::FATAL});
    std::vector<std::pair<std::shared_ptr<Logger>*, std::shared_ptr<Logger>>> m_saved;
};

// The multiplexor of `mode` over a video and an audio assembler (which the
// caller owns and closes after this chain), reading as the relay's sink
// does. Made and ended on the test's thread, between runs of the
// simulated scheduler.
class MuxChain {
public:
    MuxChain(SimulatedEnv& sim, MuxMode mode, FramedSource* video, FramedSource* audio, int64_t t0, int muxRate)
        : m_sim(sim), m_t0(t0)
    {
        if (mode == MuxMode::SIMPLE) {
            m_mux = TSMultiplexorSimple::createNew("timing", 7, *sim.env, false);
        } else if (mode == MuxMode::TSTD) {
            m_mux = TSMultiplexorTSTD::createNew("timing", 7, *sim.env, false);
        } else {
            auto* lowJitter = TSMultiplexorTSTDLowJitter::createNew("timing", 7, *sim.env, false);
            lowJitter->setClock([&sim] { return sim.scheduler.nowMicros(); });
            m_mux = lowJitter;
        }
        m_mux->setEventListener(m_listener);
        if (mode != MuxMode::SIMPLE)
            m_mux->setTargetBitRate(muxRate);
        m_mux->addNewVideoSource(video, 5);
        m_mux->addNewAudioSource(audio, 4);
        m_top = m_mux;
        if (mode == MuxMode::SIMPLE) {
            // Read as live555's RTP sink reads it: 7 packets a datagram, as
            // fast as they come.
            m_reader = std::make_unique<TsReader>(*m_mux, sim.scheduler, 0, 188);
            m_reader->packetsPerDatagram = 7;
            m_reader->onPacket = [this](const uint8_t* packet) { record(packet); };
            m_reader->start();
            return;
        }
        auto* framer = TSPacketDelayFramer::createNew("timing", 7, muxRate, *sim.env, m_mux);
        // live555's TS framer paces the relay's sink by the PCRs against the
        // real clock, not the simulated one: the sink reads the delay framer
        // here, by the durations it gives (the bit rate's). The TS framer
        // whose PID table a refill's end clears reads nothing.
        m_tsFramer = MPEG2TransportStreamFramer::createNew(*sim.env, ScriptedSource::fromUnits(*sim.env, {}, true));
        framer->m_tsFramer = m_tsFramer;
        framer->setEventListener(m_listener);
        m_top = framer;
        // Each datagram sent when its duration says, as the sink does.
        m_collector = std::make_unique<FrameCollector>(*sim.env, framer);
        m_collector->roomForNext = [] { return 7u * 188u; };
        m_collector->onFrame = [this](const FrameCollector::Frame& frame) {
            for (size_t at = 0; at + 188 <= frame.bytes.size(); at += 188)
                record(&frame.bytes[at]);
        };
        auto nextSend = std::make_shared<int64_t>(-1);
        m_collector->pauseAfter = [&sim, nextSend](const FrameCollector::Frame& frame) {
            // live555's MultiFramedRTPSink: each datagram's duration after
            // the one before, counted from the first, never a wait below 0.
            const int64_t now = sim.scheduler.now();
            *nextSend = (*nextSend < 0 ? now : *nextSend) + frame.durationInMicroseconds;
            return std::max<int64_t>(0, *nextSend - now);
        };
        m_collector->start();
    }
    ~MuxChain()
    {
        if (m_reader)
            m_reader->stop();
        if (m_collector)
            m_collector->stop();
        m_reader.reset();
        m_collector.reset();
        Medium::close(m_top);
        if (m_tsFramer != nullptr)
            Medium::close(m_tsFramer);
    }
    MuxChain(const MuxChain&) = delete;
    MuxChain& operator=(const MuxChain&) = delete;

    const std::vector<std::string>& errors() const { return m_listener->errors; }

    std::vector<WirePacket> wire;

private:
    void record(const uint8_t* packet)
    {
        WirePacket p;
        p.atUs = m_sim.scheduler.now() - m_t0;
        std::copy_n(packet, 188, p.bytes.begin());
        wire.push_back(p);
    }

    SimulatedEnv& m_sim;
    int64_t m_t0;
    std::shared_ptr<ErrorCatcher> m_listener = std::make_shared<ErrorCatcher>();
    TSMultiplexor* m_mux = nullptr;
    FramedSource* m_top = nullptr;
    MPEG2TransportStreamFramer* m_tsFramer = nullptr;
    std::unique_ptr<TsReader> m_reader;
    std::unique_ptr<FrameCollector> m_collector;
};

// The NAL units of an Annex B access unit.
inline std::vector<std::vector<uint8_t>> nalUnits(const std::vector<uint8_t>& au)
{
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 <= au.size(); ++i)
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
            starts.push_back(i + 3);
            i += 2;
        }
    std::vector<std::vector<uint8_t>> out;
    for (size_t n = 0; n < starts.size(); ++n) {
        size_t end = n + 1 < starts.size() ? starts[n + 1] - 3 : au.size();
        while (end > starts[n] && au[end - 1] == 0) // the next start code's zero, or trailing zeros
            --end;
        if (end > starts[n])
            out.emplace_back(au.begin() + starts[n], au.begin() + end);
    }
    return out;
}

// A packet's PCR base (90 kHz), if it carries one.
inline bool pcrBase(const uint8_t* p, uint64_t& base)
{
    if (!(p[3] & 0x20) || p[4] < 7 || !(p[5] & 0x10))
        return false;
    base = (uint64_t(p[6]) << 25) | (uint64_t(p[7]) << 17) | (uint64_t(p[8]) << 9) | (uint64_t(p[9]) << 1) |
           (p[10] >> 7);
    return true;
}

// The PTS of a packet that starts a PES, if it has one.
inline bool pesPts(const uint8_t* p, uint64_t& pts)
{
    if (!(p[1] & 0x40) || !(p[3] & 0x10))
        return false;
    unsigned at = 4;
    if (p[3] & 0x20)
        at += 1 + p[4];
    if (at + 14 > 188 || p[at] != 0 || p[at + 1] != 0 || p[at + 2] != 1 || !(p[at + 7] & 0x80))
        return false;
    const uint8_t* t = p + at + 9;
    pts = (uint64_t((t[0] >> 1) & 7) << 30) | (uint64_t(t[1]) << 22) | (uint64_t(t[2] >> 1) << 15) |
          (uint64_t(t[3]) << 7) | (t[4] >> 1);
    return true;
}

inline unsigned pidOf(const uint8_t* p) { return ((p[1] & 0x1F) << 8) | p[2]; }

// A 33-bit time stamp difference, signed.
inline int64_t signed33(uint64_t difference) { return int64_t((difference & ((1ULL << 33) - 1)) << 31) >> 31; }

// The longest stretch of wire time within [fromUs, toUs) without a PES of
// `pid` that comes in time: its PTS not behind the last PCR (33-bit
// difference), so that a receiver locked to the PCR presents it.
inline int64_t longestDark(const std::vector<WirePacket>& wire, unsigned pid, int64_t fromUs, int64_t toUs)
{
    uint64_t pcr = 0;
    bool havePcr = false;
    int64_t last = fromUs, longest = 0;
    for (const WirePacket& w : wire) {
        const uint8_t* p = w.bytes.data();
        uint64_t value;
        if (pidOf(p) == 0xE0 && pcrBase(p, value)) {
            pcr = value;
            havePcr = true;
        }
        if (w.atUs < fromUs || w.atUs >= toUs || pidOf(p) != pid || !pesPts(p, value) || !havePcr)
            continue;
        if (signed33(value - pcr) < 0)
            continue;
        longest = std::max(longest, w.atUs - last);
        last = w.atUs;
    }
    return std::max(longest, toUs - last);
}

// The least lead (90 kHz ticks) of a PES of `pid` sent within [fromUs,
// toUs) on the PCR it leaves beside: how far ahead of the stream's clock the
// stream is presented, its reordered pictures and the wire's jitter aside.
inline int64_t leastLead(const std::vector<WirePacket>& wire, unsigned pid, int64_t fromUs, int64_t toUs)
{
    uint64_t pcr = 0, pts = 0;
    int64_t least = INT64_MAX;
    for (const WirePacket& w : wire) {
        const uint8_t* p = w.bytes.data();
        uint64_t value;
        if (pidOf(p) == 0xE0 && pcrBase(p, value))
            pcr = value;
        if (w.atUs >= fromUs && w.atUs < toUs && pidOf(p) == pid && pesPts(p, pts) && pcr != 0)
            least = std::min(least, signed33(pts - pcr));
    }
    return least;
}

// A PES as it left: the time of its first packet, its PTS and its payload.
struct SentPes {
    int64_t atUs;
    uint64_t pts;
    std::vector<uint8_t> payload;
};

// The PES of `pid` put back together from the wire.
inline std::vector<SentPes> sentPes(const std::vector<WirePacket>& wire, unsigned pid)
{
    std::vector<SentPes> all;
    bool open = false;
    for (const WirePacket& w : wire) {
        const uint8_t* p = w.bytes.data();
        if (pidOf(p) != pid || !(p[3] & 0x10))
            continue;
        unsigned at = 4;
        if (p[3] & 0x20)
            at += 1 + p[4];
        if (at >= 188)
            continue;
        uint64_t pts = 0;
        if (p[1] & 0x40) {
            open = pesPts(p, pts);
            if (!open)
                continue;
            all.push_back(SentPes{w.atUs, pts, {}});
            at += 9 + p[at + 8];
        }
        if (open && at < 188)
            all.back().payload.insert(all.back().payload.end(), p + at, p + 188);
    }
    return all;
}

// Where a viewer's picture stands against its sound from what was sent in
// [fromUs, toUs): the pictures' PTS less their source times, less the same
// of the audio frames (90 kHz ticks, the median of each), the frames known
// by their bytes. `sourceTime` gives a PES's source time (ticks, within a
// loop of the source of `loopTicks`) from its payload, false for one it does
// not know; the streams' offsets are taken modulo the loop.
template <typename SourceTime>
int64_t videoAgainstAudio(const std::vector<SentPes>& video, const std::vector<SentPes>& audio, int64_t fromUs,
                          int64_t toUs, int64_t loopTicks, SourceTime sourceTime)
{
    bool haveReference = false;
    uint64_t reference = 0;
    auto offsets = [&](const std::vector<SentPes>& sent) {
        std::vector<int64_t> all;
        for (const SentPes& pes : sent) {
            int64_t source = 0;
            if (pes.atUs < fromUs || pes.atUs >= toUs || !sourceTime(pes.payload, source))
                continue;
            const uint64_t offset = pes.pts - uint64_t(source);
            if (!haveReference) {
                reference = offset;
                haveReference = true;
            }
            int64_t reduced = signed33(offset - reference) % loopTicks;
            if (reduced > loopTicks / 2)
                reduced -= loopTicks;
            else if (reduced <= -loopTicks / 2)
                reduced += loopTicks;
            all.push_back(reduced);
        }
        std::sort(all.begin(), all.end());
        return all;
    };
    const std::vector<int64_t> audioOffsets = offsets(audio);
    const std::vector<int64_t> videoOffsets = offsets(video);
    if (audioOffsets.empty() || videoOffsets.empty())
        return INT64_MAX;
    return videoOffsets[videoOffsets.size() / 2] - audioOffsets[audioOffsets.size() / 2];
}

// The wire as a transport-stream file in the test's scratch directory.
inline std::string wireFile(const std::vector<WirePacket>& wire, const std::string& name)
{
    std::vector<uint8_t> bytes;
    for (const WirePacket& w : wire)
        bytes.insert(bytes.end(), w.bytes.begin(), w.bytes.end());
    return writeScratch(name, bytes);
}

} // namespace chainwire
