#pragma once
// A view of one region of somebody else's ring, held by shared pointer.
//
// The lender fills the record, sets releaseCallback to its own static
// release function and owner to itself, and hands the block out; when the
// last shared pointer drops, the destructor gives the region back through
// the callback, on whichever thread dropped it (the lender's release takes
// the lender's own lock). The record is never copied, so a region returns
// exactly once. Made empty (std::make_shared<MemoryBlock>()); the creator
// sets the fields.

#include <cstdint>

namespace Veltora {

struct MemoryBlock {
    using ReleaseCallback = void (*)(void* owner, uint8_t* data, uint32_t size, uint32_t offset, bool endOfBuffer);

    MemoryBlock() = default;
    MemoryBlock(const MemoryBlock&) = delete;
    MemoryBlock& operator=(const MemoryBlock&) = delete;
    // Calls releaseCallback(owner, data, size, offset, endOfBuffer) when one
    // is set; nothing else.
    ~MemoryBlock();

    uint8_t* data = nullptr;                  // first byte of the region
    uint32_t size = 0;                        // region size in bytes
    uint32_t offset = 0;                      // region offset in the owner's buffer
    bool endOfBuffer = false;                 // last region before the owner's buffer wraps
    int64_t timestamp = 0;                    // in the creator's unit (ms, or 90 kHz ticks)
    ReleaseCallback releaseCallback = nullptr;
    void* owner = nullptr;                    // first argument of releaseCallback
};

} // namespace Veltora
