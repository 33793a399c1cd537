#pragma once
// The frame assembler of a relay whose codec stream already is an MPEG-2
// transport stream over RTP (SDP "MP2T"); no multiplexor. It buffers the
// received stream for about 5 s in a store of its own, then replays it on
// the card's clock with the spacing of the source's presentation times,
// straight to the relay's RTP sink or to the UDP packet assembler.
//
// Receiving: RTP payloads with equal source times form a group; a group is
// closed by the next payload with another time and queued as a block (a
// MemoryBlock viewing the store, time in ms). The store is a ring written in
// laps: blocks come back in the order they were made, and when less than a
// quarter of the store is left ahead at a group's close (or a payload does
// not fit), writing wraps to the start if more is free there. A payload
// that fits nowhere is dropped ("BUFFER IS FULL") until the replay has
// released room for it and a quarter of the store; reading goes on. A
// stream that fills half the store before 5 s are buffered starts
// replaying then, so that the other half keeps room for the writer's lap.
// Only whole, sync-aligned 188-byte
// packets are kept; bytes out of sync are dropped and continuity breaks
// counted, both reported in one warning at most every 5 s. The bytes that
// leave are the received packets, unchanged.
//
// Delivering: once the newest block is 5 s after the first, blocks go out
// when the wall time since buffering completed reaches their source time
// since the first block, polled every 10 ms; within a block, chunks of one
// received payload's size go out on each request. The span between the
// next block and the newest is kept between 250 ms (below: buffering
// starts over) and 6 s (above: the oldest blocks are dropped down to 5 s).
// A chunk never passes the reader's room: what does not fit goes with the
// next request.
//
// Everything runs on the live555 loop of the TS streaming thread; nothing
// is locked. A live555 medium made by createNew and ended by Medium::close;
// the relay's RTSP client detaches the input first when the received source
// must outlive the assembler.

#include "FaultCounter.h"
#include "Framers/BaseFrameAssembler.h"
#include "MemoryBlock.h"
#include "MemoryContainer.h"

#include <deque>

namespace Veltora {

class MP2TFrameAssembler : public BaseFrameAssembler {
public:
    // A new assembler over `input`; the caller ends it with Medium::close.
    static MP2TFrameAssembler* createNew(const std::string& session, uint32_t relayId, UsageEnvironment& env,
                                         FramedSource* source);

    static std::shared_ptr<Logger> logger; // "Veltora.Framers.MP2TFrameAssembler"

    static constexpr uint32_t SCRATCH_SIZE = 4096;
    static constexpr uint32_t STORE_SIZE = 3145728;
    static constexpr uint32_t RESERVE = 786432;       // room a group's close must leave ahead
    static constexpr uint32_t DELIVERY_PERIOD_US = 10000;
    static constexpr int64_t BUFFERING_MS = 5000;
    static constexpr int64_t MIN_DELAY_MS = 250;
    static constexpr int64_t MAX_DELAY_MS = 6000;

    void senderReport() override;

    // Empties the store and the queue and starts buffering again; the
    // clock, the chunk size and the open request stay.
    void resetBuffering();

    // Releasing a block's region (the blocks' release callback).
    void freeMemoryBlock(uint8_t* data, uint32_t size, uint32_t offset, bool endOfBuffer);
    static void freeMemoryBlockStatic(void* owner, uint8_t* data, uint32_t size, uint32_t offset, bool endOfBuffer);

protected:
    MP2TFrameAssembler(const std::string& session, uint32_t relayId, UsageEnvironment& env, FramedSource* source);
    ~MP2TFrameAssembler() override;

private:
    void doGetNextFrame() override;
    void askNewData();
    static void afterGettingFrame(void* clientData, unsigned frameSize, unsigned numTruncatedBytes,
                                  timeval presentationTime, unsigned durationInMicroseconds);
    void afterGettingFrame1(unsigned frameSize, unsigned numTruncatedBytes, timeval presentationTime);
    void scheduleNextDelivery();
    static void wakeUpForDelivery(void* clientData);

    // Keeps the whole sync-aligned packets of the payload in the scratch
    // area, moved together at its start; their size.
    uint32_t keepWholePackets(uint32_t size);
    void countContinuity(const uint8_t* packet);
    void reportInputFaults();

    // Closes the open group into a block at `now` and starts the next region
    // with the n-byte packet in the scratch area; false when the store is
    // full and the packet was dropped.
    bool closeGroup(uint32_t size, const timeval& now);
    bool append(uint32_t size);
    uint32_t room() const;       // contiguous free bytes ahead of the write offset
    uint32_t bytesInUse() const; // from the oldest block still out to the write offset
    // Between groups: the writer starts a new lap at the start of the store
    // when more room is free there; true when it did.
    bool wrapIfRoomier();
    void emptyStore();
    // The store filled up: payloads are dropped until it can take an n-byte
    // payload with the reserve to spare.
    bool storeStillFull(uint32_t size);
    void startDeliveryIfBuffered(int64_t timestamp, bool storeFull);
    void handOnChunk();
    void takeFrontBlock();
    void releaseBlocks();
    int64_t delayOfQueue() const;

    bool m_groupOpen;
    std::shared_ptr<MemoryContainer> m_scratchContainer;
    std::shared_ptr<MemoryContainer> m_store;
    uint32_t m_writeOffset;
    uint32_t m_releaseOffset; // start of the oldest block still out (its end once the last one came back)
    uint32_t m_lapEnd;        // end of the writer's previous lap while its blocks are still out
    bool m_wrapped;           // the writer is a lap ahead of m_releaseOffset
    uint32_t m_reserve;
    uint32_t m_groupSize;
    std::deque<std::shared_ptr<MemoryBlock>> m_queue;
    int64_t m_firstTime; // ms; 0: none
    bool m_readingStarted;
    TaskToken m_deliveryTask;
    uint32_t m_deliveryPeriod;
    bool m_deliveryStarted;
    uint32_t m_chunkSize; // 0: the whole block
    std::shared_ptr<MemoryBlock> m_currentBlock;
    uint32_t m_readOffset;
    timeval m_baseTime;
    int64_t m_nextTime; // ms; 0: delivery not begun
    timeval m_groupTime;

    bool m_storeFull;                 // "BUFFER IS FULL": nothing is written until a wrap or an empty store
    uint8_t m_continuity[8192];       // last continuity counter per PID; 0xFF: none yet
    FaultCounter m_inputFaults;       // bytes out of sync, continuity errors, payloads dropped on a full store
};

} // namespace Veltora
