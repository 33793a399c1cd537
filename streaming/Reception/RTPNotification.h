#pragma once
// Told of every unit that a relay's frame assemblers read, so that the
// relay's idle check sees data arriving.

namespace Veltora {

class RTPNotification {
public:
    virtual ~RTPNotification() = default;

    // Called on the thread that runs the assembler's live555 environment,
    // once per unit read, with the index given to
    // BaseFrameAssembler::setRTPNotification. Must not block; the caller
    // relies on no result or effect.
    virtual void notifyReadFrame(unsigned sourceIndex) = 0;
};

} // namespace Veltora
