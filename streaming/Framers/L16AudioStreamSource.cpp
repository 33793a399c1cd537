/*
 * Binds a stream source to its RTP queue and client through init, then answers each read request
 * by handing one delivery to the base class.
 */
#include "L16AudioStreamSource.h"

#include "Logger4CXX.h"
#include "OnDemandSessions/AC3ServerMediaSubsession.h"

namespace Veltora {

std::shared_ptr<Logger> L16AudioStreamSource::logger = Logger4CXX::create("Veltora.StreamSource.L16AudioStreamSource");

L16AudioStreamSource::L16AudioStreamSource(UsageEnvironment& env) : StreamSource(env) {}

L16AudioStreamSource::~L16AudioStreamSource()
{
    leave<AC3ServerMediaSubsession>(logger, "AUDIO");
}

void L16AudioStreamSource::init(std::shared_ptr<RTPDataQueue> queue, const std::string& sessionName, uint32_t clientId,
    uint32_t streamId, uint32_t frequency, ServerMediaSubsession* subsession)
{
    // The queue is moved away here, so the parameter must not be used below this call.
    StreamSource::init(std::move(queue), sessionName, clientId, streamId, subsession);
    m_frequency = frequency;
    VELTORA_LOG_INFO(logger, tag("AUDIO") << " -> STARTING...");
}

void L16AudioStreamSource::doReadFromStream()
{
    deliverFrame(logger, COPY_PLAIN);
}

} // namespace Veltora
