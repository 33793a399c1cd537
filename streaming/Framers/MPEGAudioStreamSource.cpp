/*
 * Hands queued MPEG audio frames to the reader through StreamSource, which does the queueing,
 * timing and end of stream; this class picks the logger and copy mode.
 */
#include "MPEGAudioStreamSource.h"

#include "Logger4CXX.h"
#include "OnDemandSessions/MPAServerMediaSubsession.h"

namespace Veltora {

std::shared_ptr<Logger> MPEGAudioStreamSource::logger = Logger4CXX::create("Veltora.StreamSource.MPEGAudioStreamSource");

MPEGAudioStreamSource::MPEGAudioStreamSource(UsageEnvironment& env) : StreamSource(env) {}

MPEGAudioStreamSource::~MPEGAudioStreamSource()
{
    leave<MPAServerMediaSubsession>(logger, "AUDIO");
}

void MPEGAudioStreamSource::init(std::shared_ptr<RTPDataQueue> queue, const std::string& sessionName, uint32_t clientId,
    uint32_t streamId, ServerMediaSubsession* subsession)
{
    // Must come first: tag() below reads the session name and stream id that this call stores.
    StreamSource::init(std::move(queue), sessionName, clientId, streamId, subsession);
    VELTORA_LOG_INFO(logger, tag("AUDIO") << " -> STARTING...");
}

void MPEGAudioStreamSource::doReadFromStream()
{
    deliverFrame(logger, COPY_PLAIN);
}

} // namespace Veltora
