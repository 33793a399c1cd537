/*
 * Feeds AC-3 frames from a data queue to a reader through the StreamSource base. init hands the
 * queue and subsession to the base, each read request then goes to deliverFrame, and destruction
 * signs the client off.
 */
#include "AC3AudioStreamSource.h"

#include "Logger4CXX.h"
#include "OnDemandSessions/AC3ServerMediaSubsession.h"

namespace Veltora {

std::shared_ptr<Logger> AC3AudioStreamSource::logger = Logger4CXX::create("Veltora.StreamSource.AC3AudioStreamSource");

AC3AudioStreamSource::AC3AudioStreamSource(UsageEnvironment& env) : StreamSource(env) {}

AC3AudioStreamSource::~AC3AudioStreamSource()
{
    leave<AC3ServerMediaSubsession>(logger, "AUDIO");
}

void AC3AudioStreamSource::init(std::shared_ptr<RTPDataQueue> queue, const std::string& sessionName, uint32_t clientId,
    uint32_t streamId, uint32_t, ServerMediaSubsession* subsession)
{
    StreamSource::init(std::move(queue), sessionName, clientId, streamId, subsession);
    VELTORA_LOG_INFO(logger, tag("AUDIO") << " -> STARTING...");
}

void AC3AudioStreamSource::doReadFromStream()
{
    // COPY_PLAIN is fixed here, whereas the AAC source chooses its copy mode per read.
    deliverFrame(logger, COPY_PLAIN);
}

} // namespace Veltora
