#pragma once
// The frame assembler of AC-3 streams (SDP "AC3", and the AC-3 frames that
// the ES server's L16 stream source delivers): units pass through
// unchanged, restamped on the card's clock (PassThroughAudioAssembler). An
// RTP packet carrying two AC-3 frames leaves as one frame holding both.
// Registered with the multiplexor with MPEG_VERSION 253.

#include "Framers/PassThroughAudioAssembler.h"

namespace Veltora {

class AC3FrameAssembler : public PassThroughAudioAssembler {
public:
    // A new assembler over `input`; the caller ends it with Medium::close.
    static AC3FrameAssembler* createNew(const std::string& sessionName, uint32_t relayId, UsageEnvironment& env,
                                        FramedSource* input);

    static std::shared_ptr<Logger> logger; // "Veltora.Framers.AC3FrameAssembler"

protected:
    AC3FrameAssembler(const std::string& sessionName, uint32_t relayId, UsageEnvironment& env, FramedSource* input);
    ~AC3FrameAssembler() override;
};

} // namespace Veltora
