/*
 * Binds the shared ring algorithm to std::mutex and adds a reset that logs first.
 */
#include "CircularBuffer.h"

#include <utility>

namespace Veltora {

template class CircularRing<std::mutex>;

CircularBuffer::CircularBuffer(std::shared_ptr<Logger> logger, const char* name, uint32_t size, uint32_t minSize)
    : CircularRing<std::mutex>(std::move(logger), name, size, minSize)
{
}

CircularBuffer::~CircularBuffer() = default;

void CircularBuffer::resetBuffer()
{
    VELTORA_LOG_DEBUG(m_logger, "CIRCULAR BUFFER [" << m_name << "] RESET BUFFER NOW!");
    // Takes m_mutex itself; std::mutex is not recursive, so holding it here would deadlock.
    resetRing();
}

} // namespace Veltora
