#pragma once
// One committed region of a ring (CircularBuffer, CircularBufferSingleThread)
// as a MemoryContainer view of the ring's own bytes: the frame is never
// copied after the producer wrote it.
//
// When the last shared pointer drops, the destructor hands the region back
// to the ring, on the dropping thread, and only then lets go of the ring
// (m_ownerRef), so the ring lives through its own release. Blocks must come
// back in the order they were committed. A holder reads the bytes and the
// attached objects; changing the size does not change what is given back
// (the committed size is).

#include "MemoryContainer.h"

#include <cstdint>
#include <memory>

namespace Veltora {

template <typename Lock>
class CircularRing;

class CircularMemoryBlock : public MemoryContainer {
public:
    // The ring's release function: (ring, data, size, offset, endOfBuffer,
    // generation). `generation` tells the ring whether the block was
    // committed before its last reset.
    using ReleaseFunction = void (*)(void* ring, uint8_t* data, uint32_t size, uint32_t offset, bool endOfBuffer,
                                     uint32_t generation);

    // Made by the ring's commit only.
    CircularMemoryBlock(uint8_t* data, uint32_t size, uint32_t offset, bool endOfBuffer, int64_t timestamp,
                        ReleaseFunction release, void* releaseContext, uint32_t generation);
    ~CircularMemoryBlock() override;

    // The time stamp given to commit (the data queues: milliseconds).
    int64_t getTimestamp() const { return m_timestamp; }
    // Offset of the region in the ring's storage.
    uint32_t getOffset() const { return m_offset; }
    // The ring wrapped to its start after this block.
    bool isEndOfBuffer() const { return m_endOfBuffer; }

protected:
    template <typename Lock>
    friend class CircularRing;

    uint32_t m_offset;
    bool m_endOfBuffer;
    int64_t m_timestamp;
    std::shared_ptr<ObjectBase> m_ownerRef; // the ring, once handed out by getNextBlock
    ReleaseFunction m_release;
    void* m_releaseContext; // the ring
    uint32_t m_generation;  // the ring's reset count at commit
};

} // namespace Veltora
