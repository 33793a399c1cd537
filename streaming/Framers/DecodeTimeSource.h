#pragma once
// A live555 source whose frames have a decode time beside their
// presentation time: video whose pictures are reordered (H.264 with
// B-frames). The multiplexor's input asks for it right after each frame it
// receives, and writes the decode time into the PES header where the two
// differ.
//
// Thread: the source's live555 thread.

#include <sys/time.h>

namespace Veltora {

class DecodeTimeSource {
public:
    // The decode time of the frame delivered last, on the same clock as its
    // presentation time; equal to it when the picture is not reordered.
    virtual timeval lastDecodeTime() const = 0;
    // The multiplexor threw away, unsent, a packet with frames of this
    // source: it does so while it cannot fix its rate yet (an input has no
    // measured rate). Told from inside the delivery of the packet's last
    // frame or of another input's. What was owed once in front of the first
    // delivered frame is owed again. Nothing by default.
    virtual void deliveredFramesDropped() {}

protected:
    ~DecodeTimeSource() = default;
};

} // namespace Veltora
