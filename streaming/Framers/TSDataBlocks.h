#pragma once
// The queue in which a TS multiplexor keeps the PES packets of one stream
// until they are due.
//
// Each block views an input's ring (InputESSource); holding it keeps the
// region, dropping it returns the region. A pushed block gets a due time in
// 90 kHz ticks: its PTS extended past the 33-bit wrap, minus the input's
// delivery delay. The multiplexor compares the due time of the front block
// (fCurrentDue) with its clock, packetises it from fCurrentPos and calls
// checkCompletion after each packet.
//
// Thread: the multiplexor's; nothing is locked, nothing blocks. Held by its
// multiplexor in a shared pointer; the multiplexor reads the fields directly.

#include "MemoryBlock.h"
#include "ObjectBase.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

namespace Veltora {

class TSDataBlocks : public ObjectBase {
public:
    // fCurrentDue when no block is current: no clock reaches it.
    static constexpr uint64_t NOTHING_DUE = (1ULL << 48) - 1;

    TSDataBlocks(unsigned int streamId, const std::string& sessionName);
    ~TSDataBlocks() override;

    // Appends the block with its due time: pts (33 bits) extended by the wrap
    // count, minus delayUs in 90 kHz ticks; the block's timestamp is set to
    // it. The first block of an empty queue becomes current. `pcr` is not
    // used.
    void push(std::shared_ptr<MemoryBlock> block, int delayUs, unsigned long long pts, unsigned long long pcr);

    // Called right after a packet of the current block was sent: retires the
    // block once fully sent (releasing its region when nobody else holds it)
    // and makes the next one current.
    void checkCompletion();

    // Drops every block, front first, and forgets the wrap count.
    void reset() override;

    size_t size() const { return fBlocks.size(); }

    uint32_t fStreamId;                             // low 8 bits: the PID
    std::string fSessionName;
    std::deque<std::shared_ptr<MemoryBlock>> fBlocks; // oldest first; front = current
    unsigned char* fCurrentData;                    // null: none
    uint32_t fCurrentSize;
    uint32_t fCurrentPos;                           // bytes already sent
    uint64_t fCurrentDue;                           // NOTHING_DUE: nothing
    uint64_t fLastDue;
    uint64_t fLastPts;                              // last PTS pushed, 33 bits
    uint64_t fLastExtendedPts;
    uint64_t fPtsWrapCount;

private:
    void makeFrontCurrent();
    void clearCurrent();
};

} // namespace Veltora
