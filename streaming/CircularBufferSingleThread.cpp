/*
 * Instantiates the ring algorithm with a lock that does nothing, and brackets its reset with two
 * info messages.
 */
#include "CircularBufferSingleThread.h"

#include <utility>

namespace Veltora {

template class CircularRing<CircularRingNoLock>;

CircularBufferSingleThread::CircularBufferSingleThread(std::shared_ptr<Logger> logger, const char* name, uint32_t size,
                                                       uint32_t minSize)
    : CircularRing<CircularRingNoLock>(std::move(logger), name, size, minSize)
{
}

CircularBufferSingleThread::~CircularBufferSingleThread() = default;

void CircularBufferSingleThread::resetBuffer()
{
    // Must be read before resetRing zeroes m_usedSize: 250 unreleased bytes of 1000 log 0.25.
    VELTORA_LOG_INFO(m_logger, "CIRCULAR BUFFER [" << m_name << "] RESET BUFFER NOW, USAGE: "
                                                   << static_cast<double>(getUsageRatio()));
    // The dropped blocks' releases run inside this call, before DONE is logged.
    resetRing();
    VELTORA_LOG_INFO(m_logger, "CIRCULAR BUFFER [" << m_name << "] RESET BUFFER NOW, DONE!");
}

} // namespace Veltora
