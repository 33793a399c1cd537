#pragma once
// The buffer between a TS relay's T-STD multiplexor and live555's
// MPEG2TransportStreamFramer (which paces the relay's sink by the PCRs): a
// ring holding 5 s of stream at the relay's mux rate.
//
// - Input: the multiplexor is read as fast as it produces; its packets are
//   packed into blocks that fit one datagram (at most MAX_UDP_PACKET_SIZE,
//   and never more than the ring guarantees room for) and committed.
// - Output: starts once a commit finds the ring more than 10 % full; then
//   one block per request. Each block leaves at its place on the stream's
//   own timeline (its commit time: the bytes before it at the bit rate)
//   counted from the start, so the sink behind MPEG2TransportStreamFramer
//   sends a constant rate whatever that framer's rate estimate does. The
//   start and the end of a refill restart the timeline, and so does a chunk
//   more than a second ahead of its place (the wall clock set back) or
//   further behind it than a full ring spans (set forward). A chunk behind
//   its place (the thread stalled, or the ring ran dry until the
//   multiplexor made up the time) goes out at once, until the output is
//   back on the timeline: a stall does not stay in the ring as added
//   delay, which stall after stall would fill it past 85 %. An empty ring
//   parks the request until the next commit. A block larger than the
//   reader's room goes out in whole packets over several requests.
// - Level control over 30 s windows of the usage sampled at each delivery:
//   two windows in a row below 0.04 hold the output back until the ring is
//   more than 10 % full again (REFILL LOW); two above 0.75, or any commit at
//   0.85 or more, drop input until it is below 1 % (REFILL HIGH). Every end
//   of a refill clears the TS framer's PID table. The level check never
//   switches itself off: after an implausible switch (LOW to HIGH, HIGH to
//   LOW) the next window is evaluated as any other.
// - Overflow (the ring refuses a chunk): the framer enters its error state
//   and drops input; one EventError with the relay id goes to the listener,
//   whose restart of the relay ends it. With no live listener to restart it,
//   the framer starts over by itself (resetBuffer) instead of going silent.
//
// Every operation is called on the one thread that drives the TS streaming
// environment's live555 scheduler, and none blocks; the listener's receive
// is called on it too.
// A live555 medium made by createNew and ended by Medium::close (by the
// MPEG2TransportStreamFramer that reads it); as a FramedFilter it closes
// the multiplexor when destroyed.

#include "CircularBufferSingleThread.h"
#include "EventListener.h"
#include "Logger.h"
#include "MemoryContainer.h"

#include <FramedFilter.hh>
#include <MPEG2TransportStreamFramer.hh>

#include <cstdint>
#include <memory>
#include <string>

namespace Veltora {

class TSPacketDelayFramer : public FramedFilter {
public:
    enum BufferState {
        BUFFER_STATE_INIT = 0,        // filling before the start
        BUFFER_STATE_LOW = 1,         // the last window's average was below 0.04
        BUFFER_STATE_REFILL_LOW = 2,  // output held until the ring is more than 10 % full
        BUFFER_STATE_NORMAL = 3,
        BUFFER_STATE_HIGH = 4,        // the last window's average was above 0.75
        BUFFER_STATE_REFILL_HIGH = 5, // input dropped until the ring is less than 1 % full
        BUFFER_STATE_ERROR = 6,       // after an overflow: input dropped until a reset
    };

    static constexpr int32_t DEFAULT_BIT_RATE = 9998592; // 6648 packets/s, the largest multiple of 1504 <= 10 Mbit/s
    static constexpr uint32_t SCRATCH_SIZE = 4096;
    static constexpr uint32_t RING_MIN_SIZE = 16384;
    static constexpr unsigned CHECK_PERIOD_US = 30000000;
    // A chunk further than this ahead of its place on the timeline restarts
    // the timeline (µs).
    static constexpr int64_t TIMELINE_SLACK_US = 1000000;
    // A chunk further than this behind its place restarts it too (µs): the
    // span of a full ring, more than any stream it holds can make up.
    static constexpr int64_t TIMELINE_BEHIND_LIMIT_US = 5000000;

    // A framer over `source` at `bitRate` bit/s (the relay's mux rate; 0 when
    // none was given), rounded down to whole packets per second; a rate of
    // 0 or less after rounding runs at DEFAULT_BIT_RATE (logged as an
    // error). Allocates the ring (5 s at that rate) now.
    static TSPacketDelayFramer* createNew(const std::string& session, uint32_t relayId, int bitRate,
                                          UsageEnvironment& env, FramedSource* source);

    static std::shared_ptr<Logger> logger;         // "Veltora.Framers.TSPacketDelayFramer"
    static std::shared_ptr<Logger> loggerCircular; // "Veltora.Framers.TSPacketDelayFramer.Circular"

    // Where overflow errors go; a later call replaces it. Held weakly.
    virtual void setEventListener(std::weak_ptr<EventListener> listener);

    // Back to the state before the start: ring emptied, statistics and
    // tasks cleared. A parked request stays open and is answered by the
    // next start.
    void resetBuffer();

    BufferState getBufferState() const { return static_cast<BufferState>(m_state); }
    int32_t getBitRate() const { return m_bitRate; }
    bool isStarted() const { return m_started; }
    float getUsage() const { return m_ring->getUsageRatio(); }

    // The framer that reads this one (not owned; may be null): its PID table
    // is cleared at the end of each refill. Set by the relay's builder.
    MPEG2TransportStreamFramer* m_tsFramer;

protected:
    TSPacketDelayFramer(const std::string& session, uint32_t relayId, int bitRate, UsageEnvironment& env,
                        FramedSource* source);
    ~TSPacketDelayFramer() override;

private:
    void doGetNextFrame() override;

    static void afterGettingFrame(void* clientData, unsigned frameSize, unsigned numTruncatedBytes,
                                  timeval presentationTime, unsigned durationInMicroseconds);
    void afterGettingFrame1(unsigned frameSize, unsigned numTruncatedBytes, timeval presentationTime);
    static void getNextFrameFromSourceCallback(void* clientData);
    void getNextFrameFromSource();
    static void deliverNextPacketCallback(void* clientData);
    void deliverNextPacket();
    static void doGetNextFrameCallback(void* clientData);
    void doGetNextFrameFromCallback();
    void computePresentationTime();
    static void checkStatusCallback(void* clientData);
    void checkStatus();
    void scheduleCheckStats();
    void cancelStats();
    void resetStats();

    // Commits the open block when one more packet would not fit in it; true
    // when it did.
    bool commitWhenFull();
    // After a commit: the start, the 85 % rule, or the answer to a parked
    // request.
    void afterCommit();
    // Copies the next bytes for the open request into fTo, from the block
    // under way or the ring's next one; false when the ring has none.
    bool copyNextBlock();
    void toNormal(const char* from, float usage);
    void resetTSFramer();
    void handleOverflow();
    void scheduleDelivery(unsigned delayUs, TaskFunc* task);
    // The chunk in fTo goes out at the time its place on the stream's
    // timeline says: the wait for it (µs), anchoring the timeline when none is.
    unsigned waitForChunk();
    void anchorTimeline();
    const char* stateName() const;

    std::string m_session;
    uint32_t m_relayId;
    int32_t m_bitRate;
    uint8_t* m_scratch;
    uint32_t m_scratchSize;
    std::shared_ptr<MemoryContainer> m_scratchContainer;
    std::shared_ptr<CircularBufferSingleThread> m_ring;
    uint32_t m_pending;    // bytes in the ring's open block
    int64_t m_commitTime;  // ns: timestamp of the next committed block
    double m_ratePerMicrosecond;
    bool m_started;
    bool m_firstRequest;
    bool m_waitingForRefill; // a request is parked on an empty ring
    int32_t m_state;
    double m_usageMax;
    double m_usageMin;
    double m_usageSum;
    int32_t m_sampleCount;
    TaskToken m_statsTask;
    TaskToken m_deliveryTask;
    std::weak_ptr<EventListener> m_listener;

    TaskToken m_inputTask; // the re-armed input read (its own token: live555's nextTask() is cleared by each delivery)
    bool m_reading;        // inside getNextFrameFromSource's call to the source
    bool m_answered;       // the source answered that call at once
    std::shared_ptr<CircularMemoryBlock> m_block; // the block under way when the reader's room was smaller
    uint32_t m_blockOffset;
    uint32_t m_blockLimit; // bytes a block may hold
    unsigned m_lastBlockDuration; // µs of the last block handed on
    int64_t m_chunkStreamTime;          // ns: the chunk in fTo on the stream's timeline (block commit times)
    int64_t m_timelineOrigin;           // µs of the wall clock at which the timeline was anchored; 0: not anchored
    int64_t m_timelineOriginStreamTime; // ns: the stream time anchored there
};

} // namespace Veltora
