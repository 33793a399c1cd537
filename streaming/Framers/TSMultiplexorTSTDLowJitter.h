#pragma once
// The multiplexor of the low-jitter T-STD mux mode: the stream of
// TSMultiplexorTSTD (same packets, PCR rules, PAT/PMT and null packets), but
// paced by itself against a monotonic clock. Video is queued like audio;
// once 10 video PES blocks are queued a live555 timer releases one batch of
// packets every interval (the time one datagram of MAX_UDP_PACKET_SIZE takes
// at the mux rate, doubled until at least 2.5 ms, at most 20 ms), and every
// batch is corrected against the clock by the whole packets it is ahead or
// behind.
//
// The mux rate is the target on the first request, otherwise the inputs'
// rates plus 25 % (no automatic cap; at most TS_MUX_RATE_MAX). 22 late video
// blocks in a row resync; the next PCR carries the discontinuity indicator.
// A block is no later than the process itself was: when a batch's timer
// ran late by X (the machine kept the loop from running), the clock catches
// up at once while what came meanwhile is read after it, up to X late; for
// X after that, such lateness counts towards no resync. The packets such a
// late batch is behind go out in that batch alone: the count of the batches
// after it stays as it was.
//
// Thread: the live555 thread of its environment, including the delivery
// timer; nothing locked. Made by createNew, closed by its reader.

#include "Framers/TSMultiplexor.h"

#include <functional>

namespace Veltora {

class TSDataBlocks;

class TSMultiplexorTSTDLowJitter : public TSMultiplexor {
public:
    static constexpr int VIDEO_DELAY_US = 1000000;
    static constexpr int AUDIO_DELAY_US = 100000;
    static constexpr unsigned VIDEO_RING_SIZE = 8388608;
    static constexpr unsigned AUDIO_RING_SIZE = 2097152;
    static constexpr size_t START_VIDEO_BLOCKS = 10;
    static constexpr unsigned LATE_RESYNC_COUNT = 21; // the 22nd late block resyncs
    static constexpr uint32_t INITIAL_INTERVAL_US = 15000;
    static constexpr uint32_t INITIAL_LOG_PERIOD = 666;
    static constexpr uint32_t MIN_INTERVAL_US = 2500;
    static constexpr uint32_t MAX_INTERVAL_US = 20000;

    // Microseconds of a monotonic clock; the pacing reads it once per batch.
    using Clock = std::function<uint64_t()>;

    static TSMultiplexorTSTDLowJitter* createNew(const std::string& session, unsigned relayId, UsageEnvironment& env,
                                                 bool ownsInputs);

    // The mux rate for inputs totalling `totalKbps` kbit/s (25 % margin,
    // whole packets per second, at most TS_MUX_RATE_MAX).
    static int muxRateForInputs(int64_t totalKbps);

    // The batch interval (µs) and packets per batch for a rate and a
    // datagram size (bytes, RTP header included).
    struct Batching {
        uint32_t intervalUs;
        uint32_t deliveryCount;
        uint32_t logPeriod;
    };
    static Batching batchingFor(int rate, uint32_t maxUdpPacketSize);

    // "Veltora.Framers.TSMultiplexor.Delivery": the periodic batch message.
    static std::shared_ptr<Logger> loggerDelivery;

    // Replaces the pacing clock (tests run it on simulated time). Call before
    // the first request.
    void setClock(Clock clock) { fClockSource = std::move(clock); }

    void addNewVideoSource(FramedSource* source, int mpegVersion) override;
    void addNewAudioSource(FramedSource* source, int mpegVersion) override;
    void addNewInputSource(FramedSource* source, unsigned char streamId, int mpegVersion, int delayUs, bool isVideo);
    void registerStream(unsigned char streamId, int mpegVersion, bool isPCR) override;

    void awaitNewBuffer(unsigned char* finishedBuffer) override;
    void handleNewBuffer(std::shared_ptr<MemoryBlock> block, int mpegVersion, MPEG1or2Demux::SCR scr, int delayUs,
                         int inputKbps) override;
    bool checkTotalBitRate() override;
    void deliverDataToClient(unsigned char pid, unsigned char* buffer, unsigned int bufferSize,
                             unsigned int& position, unsigned long long pcr) override;
    void deliverNullPacket();

    unsigned long long getPCR() const { return fClock.now(); }
    void fillPCR();
    void initClockAndDelivery(MPEG1or2Demux::SCR& scr, uint32_t delayUs);
    void resync();
    void scheduleNextDelivery();
    static void wakeUpForDelivery(void* clientData);

    int muxRate() const { return fClock.rate; }
    const TSTDClock& clock() const { return fClock; }
    uint32_t deliveryInterval() const { return fDeliveryInterval; }
    uint32_t deliveryCount() const { return fDeliveryCount; }
    bool deliveryStarted() const { return fDeliveryStarted; }

protected:
    TSMultiplexorTSTDLowJitter(const std::string& session, unsigned relayId, UsageEnvironment& env, bool ownsInputs);
    ~TSMultiplexorTSTDLowJitter() override;

    void doGetNextFrame() override;
    void doStopGettingFrames() override;

private:
    bool settleRate(bool applyTarget);
    // Grows or shrinks the delivery count by the whole packets the stream is
    // behind or ahead of the clock.
    void correctDeliveryCount();
    // Delivers the queue's current block if it is due at `now`.
    bool deliverDueBlock(const std::shared_ptr<TSDataBlocks>& queue, uint64_t now);
    // A batch's timer fired at `nowUs`; notes how late it ran.
    void noteOwnLateness(uint64_t nowUs);
    // Whether a video block `lateTicks` behind the clock is only as late as
    // the loop was (see the class comment).
    bool lateByOwnStall(uint64_t lateTicks) const;

    TSTDClock fClock;
    std::shared_ptr<TSDataBlocks> fVideoQueue;
    std::shared_ptr<TSDataBlocks> fAudioQueue;
    bool fFirstRequest;
    TaskToken fDeliveryTask;
    uint32_t fDeliveryInterval;
    uint32_t fDeliveryCount;
    uint32_t fDeliveredInBatch;
    uint32_t fLogPeriod;
    uint64_t fDeliveryStartUs;  // clock reading of the first batch
    bool fDeliveryStartTaken;
    bool fDeliveryStarted;
    uint64_t fBatchCounter;
    Clock fClockSource;
    uint64_t fDeliveryDueUs = 0; // when the scheduled batch is due; 0: none scheduled
    uint64_t fOwnLateUs = 0;     // how late the loop last ran a batch ...
    uint64_t fOwnLateAtUs = 0;   // ... and when it did
    uint64_t fLateWakeUs = 0;    // how late the timer of the batch under way ran, when by more than an interval
    uint32_t fBatchExtra = 0;    // packets the batch under way sends beyond the count, for a late timer
};

} // namespace Veltora
