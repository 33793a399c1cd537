#pragma once
// The multiplexor of the simple mux mode (and of the M2T subsession): a
// variable-rate transport stream with neither pacing nor null packets.
//
// Each video PES packet is packetised as soon as it is taken; its time
// stamp (its DTS where it has one) moved back by the video delay (300 ms)
// plus 125 ms is the PCR, written into the first packet of the PES. Where
// that PCR comes more than 40 ms after the last, PCR-only packets with
// evenly spaced values go out first; one that goes back or jumps more than
// a second carries the discontinuity indicator instead. Audio PES packets
// wait in a TSDataBlocks queue until the PCR reaches their PTS minus 100 ms
// and then go out between the video packets. A PAT every 100 packets, the
// PMT as packet 499, 999, ...; each also right after a PCR when waiting for
// the next PCR could take it past 100 ms of stream time since the last.
//
// Thread: the live555 thread of its environment; nothing locked. Made by
// createNew, closed by its reader (the RTP sink's owner or the UDP packet
// assembler); with ownsInputs its inputs close their sources.

#include "Framers/TSMultiplexor.h"

namespace Veltora {

class TSDataBlocks;

class TSMultiplexorSimple : public TSMultiplexor {
public:
    static constexpr unsigned PAT_PERIOD = 100;    // packets
    static constexpr unsigned PMT_PERIOD = 500;    // packets
    static constexpr int VIDEO_DELAY_US = 300000;
    static constexpr int AUDIO_DELAY_US = 100000;
    static constexpr int PCR_OFFSET_US = 125000;   // extra, below the video delay
    static constexpr unsigned VIDEO_RING_SIZE = 4194304;
    static constexpr unsigned AUDIO_RING_SIZE = 2097152;

    static TSMultiplexorSimple* createNew(const std::string& sessionName, unsigned int relayId, UsageEnvironment& env,
                                          bool ownsInputs);

    // Video: stream id 0xE0 + n, the PCR stream. Audio: 0xC0 + n, AC-3
    // (MPEG_VERSION 253) 0xFD. Called before the first request.
    void addNewVideoSource(FramedSource* source, int mpegVersion) override;
    void addNewAudioSource(FramedSource* source, int mpegVersion) override;
    void addNewInputSource(FramedSource* source, unsigned char streamId, int mpegVersion, int delayUs, bool isVideo);
    // A non-PCR stream gets (replaces) the queue.
    void registerStream(unsigned char streamId, int mpegVersion, bool isPCR) override;

    // The PCR base now (90 kHz), extended past the 33-bit wrap.
    unsigned long long getPCR();

    void handleNewBuffer(std::shared_ptr<MemoryBlock> block, int mpegVersion, MPEG1or2Demux::SCR scr, int delayUs,
                         int inputKbps) override;
    void awaitNewBuffer(unsigned char* finishedBuffer) override;
    void deliverDataToClient(unsigned char pid, unsigned char* buffer, unsigned int bufferSize,
                             unsigned int& position, unsigned long long pcr) override;
    bool checkTotalBitRate() override { return true; }

    uint64_t packetCount() const { return fPacketCount; }

protected:
    TSMultiplexorSimple(const std::string& sessionName, unsigned int relayId, UsageEnvironment& env, bool ownsInputs);
    ~TSMultiplexorSimple() override;

    void doGetNextFrame() override;
    void doStopGettingFrames() override;

private:
    // Notes the PCR just written (27 MHz, 33-bit base) and what it makes
    // due: the PAT and PMT by time.
    void notePcrWritten(uint64_t pcr);
    // Plans the PCR-only packets before the PES whose PCR is `next`.
    void planPcrsBefore(uint64_t next);

    uint64_t fPacketCount;
    std::shared_ptr<TSDataBlocks> fQueue;
    // The PCR stream's block in fBuffer, held until it is sent.
    std::shared_ptr<MemoryBlock> fBufferBlock;
    uint64_t fLastPcr;
    uint64_t fPcrWrapCount;

    bool fPcrWritten = false;
    uint64_t fWrittenPcr = 0;    // 27 MHz, extended: the last PCR written
    uint64_t fPatPcr = 0;        // the last PCR written before the last PAT; the PMT's
    uint64_t fPmtPcr = 0;
    bool fPatDue = false, fPmtDue = false;
    unsigned fCatchUpPcrs = 0;   // PCR-only packets still due before the PES
    uint64_t fCatchUpFrom = 0, fCatchUpStep = 0;
    unsigned fCatchUpSent = 0;
};

} // namespace Veltora
