/*
 * Hands a lent region back through its callback upon destruction.
 */
#include "MemoryBlock.h"

namespace Veltora {

MemoryBlock::~MemoryBlock()
{
    if (releaseCallback != nullptr)
        releaseCallback(owner, data, size, offset, endOfBuffer);
}

} // namespace Veltora
