/*
 * Gives the pass-through audio assembler its own logger and class name for MPEG audio; reading,
 * copying and restamping all run in the base classes.
 */
#include "Framers/MPAFrameAssembler.h"

#include "Logger4CXX.h"

namespace Veltora {

std::shared_ptr<Logger> MPAFrameAssembler::logger = Logger4CXX::create("Veltora.Framers.MPAFrameAssembler");

MPAFrameAssembler* MPAFrameAssembler::createNew(const std::string& sessionName, uint32_t relayId,
                                                UsageEnvironment& env, FramedSource* input)
{
    return new MPAFrameAssembler(sessionName, relayId, env, input);
}

// The base keeps `logger` by reference and the name as a bare pointer, so neither may be a
// temporary or a local.
MPAFrameAssembler::MPAFrameAssembler(const std::string& sessionName, uint32_t relayId, UsageEnvironment& env,
                                     FramedSource* input)
    : PassThroughAudioAssembler(logger, "MPAFrameAssembler", sessionName, relayId, env, input)
{
    VELTORA_LOG_DEBUG(logger, "SESSION[" << m_sessionName << "," << m_relayId << "] AUDIO MPA FRAMER CREATED");
}

MPAFrameAssembler::~MPAFrameAssembler() = default;

} // namespace Veltora
