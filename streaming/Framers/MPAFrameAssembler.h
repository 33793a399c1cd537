#pragma once
// The frame assembler of MPEG audio streams (SDP "MPA"): units pass through
// unchanged, restamped on the card's clock (PassThroughAudioAssembler).
// Registered with the multiplexor with MPEG_VERSION 1.

#include "Framers/PassThroughAudioAssembler.h"

namespace Veltora {

class MPAFrameAssembler : public PassThroughAudioAssembler {
public:
    // A new assembler over `input`; the caller ends it with Medium::close.
    static MPAFrameAssembler* createNew(const std::string& sessionName, uint32_t relayId, UsageEnvironment& env,
                                        FramedSource* input);

    static std::shared_ptr<Logger> logger; // "Veltora.Framers.MPAFrameAssembler"

protected:
    MPAFrameAssembler(const std::string& sessionName, uint32_t relayId, UsageEnvironment& env, FramedSource* input);
    ~MPAFrameAssembler() override;
};

} // namespace Veltora
