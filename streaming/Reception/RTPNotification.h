#pragma once
// How whatever reads a relay's received frames tells the receiving side that
// a frame was read: the ES data queues tell their RTPReceptionThread, the TS
// frame assemblers their relay's RTSPClientForTS. The receiving side counts
// the frames for its idle check (and the TS client registers its RTSP session
// on the first one).

namespace Veltora {

class RTPNotification {
public:
    virtual ~RTPNotification() = default;

    // One frame of the source at `sourceIndex` (its position in the RTSP
    // client's list of source wraps) was read, whatever became of it.
    // Called on the thread that runs the reading side's live555 environment
    // (the reception thread, the TS streaming thread). Must not block; the
    // caller relies on no result or effect.
    virtual void notifyReadFrame(unsigned sourceIndex) = 0;
};

} // namespace Veltora
