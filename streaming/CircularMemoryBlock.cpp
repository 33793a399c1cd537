#include "CircularMemoryBlock.h"

namespace Veltora {

CircularMemoryBlock::CircularMemoryBlock(uint8_t* data, uint32_t size, uint32_t offset, bool endOfBuffer,
                                         int64_t timestamp, ReleaseFunction release, void* releaseContext,
                                         uint32_t generation)
    : MemoryContainer(data, size), m_offset(offset), m_endOfBuffer(endOfBuffer), m_timestamp(timestamp),
      m_release(release), m_releaseContext(releaseContext), m_generation(generation)
{
}

CircularMemoryBlock::~CircularMemoryBlock()
{
    // The view's capacity is the committed size whatever a holder did to
    // the size in use.
    if (m_release != nullptr)
        m_release(m_releaseContext, data, dataAllocSize, m_offset, m_endOfBuffer, m_generation);
    m_ownerRef.reset();
}

} // namespace Veltora
