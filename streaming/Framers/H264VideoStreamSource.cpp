/*
 * Feeds H.264 NAL units from an RTP data queue to a live555 reader, with or without a start code
 * in front. init binds the source to its queue and registers a video stream with the time base;
 * each read request then goes through deliverFrame, and destruction removes that stream again.
 */
#include "H264VideoStreamSource.h"

#include "DataQueues/RTPDataQueueH264.h"
#include "Logger4CXX.h"
#include "OnDemandSessions/H264ServerMediaSubsession.h"

namespace Veltora {

std::shared_ptr<Logger> H264VideoStreamSource::logger =
    Logger4CXX::create("Veltora.StreamSource.H264VideoStreamSource");

H264VideoStreamSource::H264VideoStreamSource(UsageEnvironment& env) : StreamSource(env) {}

H264VideoStreamSource::~H264VideoStreamSource()
{
    leave<H264ServerMediaSubsession>(logger, "VIDEO");
    m_timeBase->removeVideoStream();
}

Boolean H264VideoStreamSource::isH264VideoStreamFramer() const
{
    return True;
}

bool& H264VideoStreamSource::pictureEndMarker()
{
    return m_endOfPicture;
}

void H264VideoStreamSource::init(std::shared_ptr<RTPDataQueue> queue, const std::string& sessionName,
                                 uint32_t clientId, uint32_t streamId, uint32_t, const std::string&,
                                 bool prefixStartCode, ServerMediaSubsession* subsession)
{
    // The SPS has to be read before the queue pointer is moved into StreamSource::init below. A
    // queue of another type, or one that has no SPS, skips this step.
    if (auto h264 = std::dynamic_pointer_cast<RTPDataQueueH264>(queue))
        if (auto sps = h264->getSPS())
            noteSequence(sps->getData(), sps->getSize());
    StreamSource::init(std::move(queue), sessionName, clientId, streamId, subsession);
    m_timeBase->addVideoStream();
    m_prefixStartCode = prefixStartCode;
    VELTORA_LOG_INFO(logger, tag("VIDEO") << " -> STARTING...");
}

void H264VideoStreamSource::reset() {}

void H264VideoStreamSource::doReadFromStream()
{
    deliverFrame(logger, m_prefixStartCode ? COPY_NAL_START_CODE : COPY_NAL);
}

} // namespace Veltora
