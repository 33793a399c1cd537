#pragma once
// The locked zero-copy ring of the RTP data queues: frames are written and
// committed on a relay's reception thread and released on whichever thread
// drops them last (the emission thread).
//
// Every operation may be called from any thread and holds the ring's mutex
// for its bookkeeping (write also for its one copy of the frame); none
// blocks on anything else. Never drop a block while holding the ring's
// mutex: the release path takes it.
//
// The algorithm, the states and the messages are those of CircularRing.

#include "CircularRing.h"
#include "Logger.h"

#include <cstdint>
#include <memory>
#include <mutex>

namespace Veltora {

// Compiled once, in the library.
extern template class CircularRing<std::mutex>;

class CircularBuffer : public CircularRing<std::mutex> {
public:
    // A ring of `size` bytes keeping `minSize` bytes of room behind every
    // block; `name` tags its messages. Make it with createObject.
    CircularBuffer(std::shared_ptr<Logger> logger, const char* name, uint32_t size, uint32_t minSize);
    ~CircularBuffer() override;

    // Drops every block not taken yet and any bytes written since the last
    // commit, empties the ring and leaves the error state. Blocks already
    // handed out stay readable but give nothing back when released. Logs
    // "CIRCULAR BUFFER [<name>] RESET BUFFER NOW!" (debug).
    void resetBuffer();
};

} // namespace Veltora
