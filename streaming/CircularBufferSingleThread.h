#pragma once
// The unlocked zero-copy ring of the transport-stream delay framer, which
// writes, commits, takes and releases on the one thread that runs the
// transport-stream environment.
//
// Every operation, block releases included, must run on that one thread.
// The algorithm, the states and the messages are those of CircularRing.

#include "CircularRing.h"
#include "Logger.h"

#include <cstdint>
#include <memory>

namespace Veltora {

// Compiled once, in the library.
extern template class CircularRing<CircularRingNoLock>;

class CircularBufferSingleThread : public CircularRing<CircularRingNoLock> {
public:
    // A ring of `size` bytes keeping `minSize` bytes of room behind every
    // block; `name` tags its messages. Make it with createObject.
    CircularBufferSingleThread(std::shared_ptr<Logger> logger, const char* name, uint32_t size, uint32_t minSize);
    ~CircularBufferSingleThread() override;

    // Drops every block not taken yet and any bytes written since the last
    // commit, empties the ring and leaves the error state. Blocks already
    // handed out give nothing back when released. Logs (info)
    // "CIRCULAR BUFFER [<name>] RESET BUFFER NOW, USAGE: <ratio>" before and
    // "CIRCULAR BUFFER [<name>] RESET BUFFER NOW, DONE!" after.
    void resetBuffer();
};

} // namespace Veltora
