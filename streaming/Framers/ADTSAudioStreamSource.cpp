/*
 * Feeds AAC frames from a data queue to a reader, either with ADTS headers or raw. init passes the
 * queue and subsession to the StreamSource base, and each later read request picks the copy mode
 * and leaves the delivery to deliverFrame.
 */
#include "ADTSAudioStreamSource.h"

#include "Logger4CXX.h"
#include "OnDemandSessions/ADTSServerMediaSubsession.h"

namespace Veltora {

std::shared_ptr<Logger> ADTSAudioStreamSource::logger = Logger4CXX::create("Veltora.StreamSource.ADTSAudioStreamSource");

ADTSAudioStreamSource::ADTSAudioStreamSource(UsageEnvironment& env) : StreamSource(env) {}

ADTSAudioStreamSource::~ADTSAudioStreamSource()
{
    leave<ADTSServerMediaSubsession>(logger, "AUDIO");
}

void ADTSAudioStreamSource::init(std::shared_ptr<RTPDataQueue> queue, const std::string& sessionName, uint32_t clientId,
    uint32_t streamId, uint32_t, const std::string&, ServerMediaSubsession* subsession)
{
    StreamSource::init(std::move(queue), sessionName, clientId, streamId, subsession);
    VELTORA_LOG_INFO(logger, tag("AUDIO") << " -> STARTING...");
}

void ADTSAudioStreamSource::deliverRawFrames(bool raw)
{
    m_rawFrames = raw;
}

void ADTSAudioStreamSource::doReadFromStream()
{
    // The flag is read for each request, so a change made by deliverRawFrames applies from the
    // next read on.
    deliverFrame(logger, m_rawFrames ? COPY_AAC_RAW : COPY_ADTS);
}

} // namespace Veltora
