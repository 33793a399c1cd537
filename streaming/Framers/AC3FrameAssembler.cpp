/*
 * Binds the shared pass-through assembler to AC-3 by giving it a logger and a name; the base class
 * does all the frame handling.
 */
#include "Framers/AC3FrameAssembler.h"

#include "Logger4CXX.h"

namespace Veltora {

std::shared_ptr<Logger> AC3FrameAssembler::logger = Logger4CXX::create("Veltora.Framers.AC3FrameAssembler");

AC3FrameAssembler* AC3FrameAssembler::createNew(const std::string& sessionName, uint32_t relayId,
                                                UsageEnvironment& env, FramedSource* input)
{
    // The constructor is protected, so outside callers get a heap object from here, as closing
    // through Medium requires.
    return new AC3FrameAssembler(sessionName, relayId, env, input);
}

AC3FrameAssembler::AC3FrameAssembler(const std::string& sessionName, uint32_t relayId, UsageEnvironment& env,
                                     FramedSource* input)
    : PassThroughAudioAssembler(logger, "AC3FrameAssembler", sessionName, relayId, env, input)
{
}

AC3FrameAssembler::~AC3FrameAssembler() = default;

} // namespace Veltora
