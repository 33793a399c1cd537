#pragma once
// The zero-copy ring behind CircularBuffer (Lock = std::mutex) and
// CircularBufferSingleThread (Lock = CircularRingNoLock): one algorithm,
// with or without its mutex.
//
// A producer writes a frame piece by piece (write) and seals it with a time
// stamp (commit); the sealed region becomes a CircularMemoryBlock that
// consumers take (getNextBlock) and hold as long as they need. Blocks come
// back in commit order, so the ring tracks two moving edges:
//
//   no wrap pending   [ free | m_usedOffset .. in use .. m_freeOffset | free ... end ]
//   after a wrap      [ new blocks .. m_freeOffset | free (m_freeSize) | old blocks .. end-of-buffer block | ]
//
// After every successful commit at least m_minSize contiguous bytes are free
// at the write position, so a frame of up to m_minSize bytes always fits.
// When less room than that is left behind a block, the block is marked end
// of buffer and writing continues at the start, provided m_minSize bytes are
// free there; otherwise the ring is full and stays in its error state
// (write, commit and getNextBlock refuse) until resetBuffer.
//
// Every block records the ring's reset count (generation) at commit; a block
// committed before the last reset gives nothing back when it is released
// later, so its region can never reopen bytes that newer blocks use.
//
// Every message is logged through the owner's logger, only when its level
// is enabled, and starts with "CIRCULAR BUFFER [<name>]".
//
// The ring must be made by createObject: a handed-out block holds the ring
// through its self reference, so the ring outlives every block.

#include "CircularMemoryBlock.h"
#include "Logger.h"
#include "MemoryContainer.h"
#include "ObjectBase.h"
#include "createObject.h"

#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace Veltora {

// The lock of a ring used on one thread only.
struct CircularRingNoLock {
    void lock() {}
    void unlock() {}
};

template <typename Lock>
class CircularRing : public ObjectBase {
public:
    // A ring of `size` bytes (allocated now) that keeps `minSize` bytes of
    // room behind every block. Messages go to `logger`, which
    // must not be empty (VELTORA_ASSERT).
    CircularRing(std::shared_ptr<Logger> logger, const char* name, uint32_t size, uint32_t minSize);
    // Drops the blocks not taken yet. Blocks handed out keep the ring alive,
    // so none is outstanding here.
    ~CircularRing() override;
    CircularRing(const CircularRing&) = delete;
    CircularRing& operator=(const CircularRing&) = delete;

    // Producer: appends `length` bytes to the block being written. False
    // (nothing stored) in the error state, or when the contiguous room at
    // the write position is smaller than `length`; the latter leaves the
    // ring usable and logs nothing.
    virtual bool write(uint8_t* data, uint32_t length);

    // Producer: seals the bytes written since the last commit into a block
    // carrying `timestamp`. False in the error state, for an empty block
    // ("] COMMIT - INVALID SIZE = 0"), and when the ring turns out full at
    // the wrap (the block stays queued, the error state is set).
    virtual bool commit(int64_t timestamp);

    // Consumer: the oldest committed block, removed from the queue; empty
    // when none waits or in the error state. The caller owns the block; its
    // region returns to the ring when the last reference drops.
    virtual std::shared_ptr<CircularMemoryBlock> getNextBlock();

    // Time stamp of the newest queued block minus that of the oldest; 0 when
    // no block waits.
    virtual int64_t getDelay();

    // Time stamp of the oldest queued block; -1 when none waits.
    int64_t getNextTimeStamp();

    // Bytes of committed blocks not yet released over the capacity.
    float getUsageRatio();

    // Gives a released block's region back (the blocks' release path).
    // Regions of blocks committed before the last reset are ignored.
    void freeCircularMemoryBlock(uint8_t* data, uint32_t size, uint32_t offset, bool endOfBuffer,
                                 uint32_t generation);

    // The blocks' release function: nothing while the ring drops its own
    // queued blocks in its destructor (m_resetting), else
    // freeCircularMemoryBlock.
    static void freeCircularMemoryBlockStatic(void* ring, uint8_t* data, uint32_t size, uint32_t offset,
                                              bool endOfBuffer, uint32_t generation);

protected:
    // resetBuffer without its messages: drops every queued block and any
    // bytes written since the last commit, returns to the empty state and
    // leaves the error state. The dropped blocks are released after the
    // mutex is let go (their releases take it and are ignored).
    void resetRing();

    // With m_mutex held.
    void enterErrorState();
    uint32_t capacity() const { return m_storage->getAllocSize(); }

    Lock m_mutex; // guards every field below (nothing for the single-thread ring)
    std::shared_ptr<Logger> m_logger;
    std::string m_name;
    std::shared_ptr<MemoryContainer> m_storage;
    uint8_t* m_writePosition; // storage data + m_freeOffset
    uint32_t m_usedOffset;    // oldest byte in use in the region that starts at the storage start
    uint32_t m_freeOffset;    // where the next write goes
    uint32_t m_freeSize;      // contiguous free bytes from m_freeOffset
    uint32_t m_minSize;       // room a commit must leave behind its block
    uint32_t m_usedSize;      // bytes of committed blocks not yet released
    uint32_t m_currSize;      // bytes written since the last commit
    std::deque<std::shared_ptr<CircularMemoryBlock>> m_blocks; // committed, not taken; oldest first
    uint64_t m_blockCount;    // committed since construction or the last reset
    uint32_t m_blocksInRing;  // committed, not yet released
    bool m_errorState;
    bool m_resetting;         // set while the destructor drops the queued blocks
    uint32_t m_generation;    // resets so far
};

template <typename Lock>
CircularRing<Lock>::CircularRing(std::shared_ptr<Logger> logger, const char* name, uint32_t size, uint32_t minSize)
    : m_logger(std::move(logger)), m_name(name != nullptr ? name : ""),
      m_storage(createObject<MemoryContainer>(size, false)), m_writePosition(m_storage->getData()), m_usedOffset(0),
      m_freeOffset(0), m_freeSize(size), m_minSize(minSize), m_usedSize(0), m_currSize(0), m_blockCount(0),
      m_blocksInRing(0), m_errorState(false), m_resetting(false), m_generation(0)
{
    VELTORA_ASSERT(m_logger != nullptr);
}

template <typename Lock>
CircularRing<Lock>::~CircularRing()
{
    // Nobody else can reach the ring any more: no lock.
    m_resetting = true;
    m_blocks.clear();
}

template <typename Lock>
bool CircularRing<Lock>::write(uint8_t* data, uint32_t length)
{
    std::lock_guard<Lock> lock(m_mutex);
    if (m_errorState) {
        VELTORA_LOG_ERROR(m_logger, "CIRCULAR BUFFER [" << m_name << "] WRITE ERROR STATE...");
        return false;
    }
    VELTORA_LOG_DEBUG(m_logger, "CIRCULAR BUFFER [" << m_name << "], WRITE BLOCK(" << m_blockCount << "), SIZE("
                                                    << length << "), FREE OFFSET(" << m_freeOffset << "), CURR SIZE("
                                                    << m_currSize << ")");
    if (length > m_freeSize)
        return false;
    if (length > 0)
        std::memcpy(m_writePosition, data, length);
    m_freeOffset += length;
    m_writePosition += length;
    m_currSize += length;
    m_freeSize -= length;
    return true;
}

template <typename Lock>
bool CircularRing<Lock>::commit(int64_t timestamp)
{
    std::lock_guard<Lock> lock(m_mutex);
    if (m_errorState) {
        VELTORA_LOG_ERROR(m_logger, "CIRCULAR BUFFER [" << m_name << "] COMMIT ERROR STATE...");
        return false;
    }
    if (m_currSize == 0) {
        VELTORA_LOG_ERROR(m_logger, "CIRCULAR BUFFER [" << m_name << "] COMMIT - INVALID SIZE = 0");
        return false;
    }
    const bool endOfBuffer = m_freeSize < m_minSize;
    const uint32_t offset = m_freeOffset - m_currSize;
    VELTORA_LOG_DEBUG(m_logger, "CIRCULAR BUFFER [" << m_name << "] COMMIT, FREE OFFSET = " << offset << ", SIZE = "
                                                    << m_currSize << ", BLOCKS(" << m_blockCount + 1 << ","
                                                    << m_blocksInRing + 1 << ")"
                                                    << (endOfBuffer ? ", END OF BUFFER" : ""));

    // One allocation: the block and its count together.
    auto block = std::make_shared<CircularMemoryBlock>(m_writePosition - m_currSize, m_currSize, offset, endOfBuffer,
                                                       timestamp, &CircularRing::freeCircularMemoryBlockStatic, this,
                                                       m_generation);
    block->setSelf(block);
    m_usedSize += m_currSize;
    m_blocks.push_back(std::move(block));
    ++m_blockCount;
    ++m_blocksInRing;
    m_currSize = 0;

    if (endOfBuffer) {
        if (m_usedOffset < m_minSize) {
            VELTORA_LOG_ERROR(m_logger, "CIRCULAR BUFFER [" << m_name << "] COMMIT ERROR! BUFFER IS FULL, MIN SIZE = "
                                                            << m_minSize << ", FREE SIZE = " << m_freeSize
                                                            << ", FREE OFF = " << m_freeOffset
                                                            << ", USED OFF = " << m_usedOffset);
            m_errorState = true;
            return false;
        }
        m_freeSize = m_usedOffset;
        m_freeOffset = 0;
        m_usedOffset = 0;
        m_writePosition = m_storage->getData();
    }
    return true;
}

template <typename Lock>
std::shared_ptr<CircularMemoryBlock> CircularRing<Lock>::getNextBlock()
{
    std::lock_guard<Lock> lock(m_mutex);
    if (m_errorState) {
        VELTORA_LOG_ERROR(m_logger, "CIRCULAR BUFFER [" << m_name << "] GET BLOCK ERROR STATE...");
        return nullptr;
    }
    if (m_blocks.empty())
        return nullptr;
    std::shared_ptr<CircularMemoryBlock> block = std::move(m_blocks.front());
    m_blocks.pop_front();
    block->m_ownerRef = m_self.lock();
    return block;
}

template <typename Lock>
int64_t CircularRing<Lock>::getDelay()
{
    std::lock_guard<Lock> lock(m_mutex);
    if (m_blocks.empty())
        return 0;
    return m_blocks.back()->m_timestamp - m_blocks.front()->m_timestamp;
}

template <typename Lock>
int64_t CircularRing<Lock>::getNextTimeStamp()
{
    std::lock_guard<Lock> lock(m_mutex);
    return m_blocks.empty() ? -1 : m_blocks.front()->m_timestamp;
}

template <typename Lock>
float CircularRing<Lock>::getUsageRatio()
{
    std::lock_guard<Lock> lock(m_mutex);
    const uint32_t size = capacity();
    return size == 0 ? 0.0f : static_cast<float>(m_usedSize) / static_cast<float>(size);
}

template <typename Lock>
void CircularRing<Lock>::freeCircularMemoryBlockStatic(void* ring, uint8_t* data, uint32_t size, uint32_t offset,
                                                       bool endOfBuffer, uint32_t generation)
{
    auto* self = static_cast<CircularRing*>(ring);
    if (self->m_resetting)
        return;
    self->freeCircularMemoryBlock(data, size, offset, endOfBuffer, generation);
}

template <typename Lock>
void CircularRing<Lock>::freeCircularMemoryBlock(uint8_t*, uint32_t size, uint32_t offset, bool endOfBuffer,
                                                 uint32_t generation)
{
    std::lock_guard<Lock> lock(m_mutex);
    if (generation != m_generation) {
        VELTORA_LOG_DEBUG(m_logger, "CIRCULAR BUFFER [" << m_name << "] FREE BLOCK IGNORED, COMMITTED BEFORE RESET, "
                                                        << "IN OFFSET = " << offset << ", SIZE = " << size);
        return;
    }
    --m_blocksInRing;
    m_usedSize -= size;

    if (endOfBuffer) {
        if (m_usedOffset == offset) {
            // The wrap never took place and every older block is back. The
            // write position goes back with the offset, or the next write
            // would land where the old one left off.
            m_freeSize = capacity();
            m_freeOffset = 0;
            m_usedOffset = 0;
            m_writePosition = m_storage->getData();
        } else {
            m_freeSize = capacity() - m_freeOffset;
        }
        VELTORA_LOG_DEBUG(m_logger, "CIRCULAR BUFFER [" << m_name << "] FREE BLOCK END OF BUFFER, IN OFFSET = "
                                                        << offset << ", USED OFFSET = " << m_usedOffset
                                                        << ", FREE SIZE = " << m_freeSize);
        return;
    }

    if (offset >= m_freeOffset) {
        // An old block of the tail, after a wrap.
        m_freeSize += size;
        VELTORA_LOG_DEBUG(m_logger, "CIRCULAR BUFFER [" << m_name << "] FREE BLOCK, IN OFFSET = " << offset
                                                        << ", USED OFFSET = " << m_usedOffset
                                                        << ", FREE SIZE = " << m_freeSize);
        return;
    }

    const bool outOfOrder = offset != m_usedOffset;
    if (outOfOrder)
        VELTORA_LOG_ERROR(m_logger, "CIRCULAR BUFFER [" << m_name << "] FREE BLOCK - invalid buffer offset - , IN OFFSET = "
                                                        << offset << ", USED OFFSET = " << m_usedOffset
                                                        << ", FREE SIZE = " << m_freeSize);
    if (static_cast<uint64_t>(m_usedOffset) + size > m_freeOffset) {
        m_usedOffset = m_freeOffset;
        VELTORA_LOG_ERROR(m_logger, "CIRCULAR BUFFER [" << m_name << "] FREE BLOCK - invalid buffer offset - , IN OFFSET = "
                                                        << offset << ", USED OFFSET = " << m_usedOffset
                                                        << ", FREE SIZE = " << m_freeSize);
        enterErrorState();
        return;
    }
    m_usedOffset += size;
    VELTORA_LOG_DEBUG(m_logger, "CIRCULAR BUFFER [" << m_name << "] FREE BLOCK, IN OFFSET = " << offset
                                                    << ", USED OFFSET = " << m_usedOffset
                                                    << ", FREE SIZE = " << m_freeSize);
    if (outOfOrder)
        enterErrorState();
}

template <typename Lock>
void CircularRing<Lock>::enterErrorState()
{
    if (m_errorState)
        return;
    VELTORA_LOG_ERROR(m_logger, "CIRCULAR BUFFER [" << m_name << "] FREE BLOCK, invalid buffer offset, MIN SIZE = "
                                                    << m_minSize << ", FREE SIZE = " << m_freeSize
                                                    << ", FREE OFF = " << m_freeOffset
                                                    << ", USED OFF = " << m_usedOffset);
    m_errorState = true;
}

template <typename Lock>
void CircularRing<Lock>::resetRing()
{
    std::deque<std::shared_ptr<CircularMemoryBlock>> dropped;
    {
        std::lock_guard<Lock> lock(m_mutex);
        dropped.swap(m_blocks);
        ++m_generation;
        m_writePosition = m_storage->getData();
        m_freeSize = capacity();
        m_freeOffset = 0;
        m_usedOffset = 0;
        m_usedSize = 0;
        m_currSize = 0;
        m_blockCount = 0;
        m_blocksInRing = 0;
        m_errorState = false;
    }
    // `dropped` goes here; each release is recognised as one of an earlier
    // generation and changes nothing.
}

} // namespace Veltora
