/*
 * Builds the two ends of an AC-3 stream when live555 asks for them: a source that reads the
 * relay's data queue and an RTP sink clocked at the same frequency.
 */
#include "AC3ServerMediaSubsession.h"

#include "Framers/AC3AudioStreamSource.h"
#include "Logger4CXX.h"

#include <AC3AudioRTPSink.hh>

namespace Veltora {

std::shared_ptr<Logger> AC3ServerMediaSubsession::logger = Logger4CXX::create("Veltora.AC3ServerMediaSubsession");

namespace {

const unsigned MIN_BIT_RATE_KBPS = 256;

} // namespace

AC3ServerMediaSubsession* AC3ServerMediaSubsession::createNew(UsageEnvironment& env, std::shared_ptr<RTPDataQueue> queue,
    const std::string& sessionName, uint32_t streamId, uint32_t bitRateKbps, const std::string& cname, uint32_t frequency)
{
    return new AC3ServerMediaSubsession(env, std::move(queue), sessionName, streamId, bitRateKbps, cname, frequency);
}

AC3ServerMediaSubsession::AC3ServerMediaSubsession(UsageEnvironment& env, std::shared_ptr<RTPDataQueue> queue, const std::string& sessionName,
    uint32_t streamId, uint32_t bitRateKbps, const std::string& cname, uint32_t frequency)
    : StreamServerMediaSubsession(env, std::move(queue), sessionName, streamId, bitRateKbps, cname, "AC3"), m_frequency(frequency)
{
}

AC3ServerMediaSubsession::~AC3ServerMediaSubsession() = default;

FramedSource* AC3ServerMediaSubsession::createNewStreamSource(unsigned clientSessionId, unsigned& estBitrate)
{
    AC3AudioStreamSource* source = nullptr;
    // The subsession holds the queue only weakly; the local shared pointer keeps it alive until
    // init has returned. If the queue is gone, source stays null, yet estBitrate below is still
    // set.
    if (std::shared_ptr<RTPDataQueue> queue = m_dataQueue.lock()) {
        source = new AC3AudioStreamSource(envir());
        source->init(queue, m_sessionName, clientSessionId, m_streamId, m_frequency, this);
    }
    estBitrate = estimatedBitRate(MIN_BIT_RATE_KBPS, logger, "AC3ServerMediaSubsession");
    return source;
}

RTPSink* AC3ServerMediaSubsession::createNewRTPSink(Groupsock* rtpGroupsock, unsigned char rtpPayloadTypeIfDynamic,
                                          FramedSource* inputSource)
{
    // The frequency becomes the sink's RTP timestamp clock and appears in the rtpmap line of the
    // SDP. It must stay the value the source was initialised with, or timestamps and description
    // would disagree.
    return adoptSink(AC3AudioRTPSink::createNew(envir(), rtpGroupsock, rtpPayloadTypeIfDynamic, m_frequency), inputSource);
}

} // namespace Veltora
