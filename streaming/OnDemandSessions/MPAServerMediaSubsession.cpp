/*
 * Supplies the MPEG audio parts of an on-demand subsession whose shared work lies in the base
 * class. The constructor hands the queue and the label "MPA" to that base; createNewStreamSource
 * builds a source over the queue, and createNewRTPSink passes the matching sink through the base's
 * adoptSink. The queue is locked anew for each source, so this class does not keep it alive.
 */
#include "MPAServerMediaSubsession.h"

#include "Framers/MPEGAudioStreamSource.h"
#include "Logger4CXX.h"

#include <MPEG1or2AudioRTPSink.hh>

namespace Veltora {

std::shared_ptr<Logger> MPAServerMediaSubsession::logger = Logger4CXX::create("Veltora.MPAServerMediaSubsession");

namespace {

const unsigned MIN_BIT_RATE_KBPS = 256;

} // namespace

MPAServerMediaSubsession* MPAServerMediaSubsession::createNew(UsageEnvironment& env, std::shared_ptr<RTPDataQueue> queue,
    const std::string& sessionName, uint32_t streamId, uint32_t bitRateKbps, const std::string& cname)
{
    return new MPAServerMediaSubsession(env, std::move(queue), sessionName, streamId, bitRateKbps, cname);
}

MPAServerMediaSubsession::MPAServerMediaSubsession(UsageEnvironment& env, std::shared_ptr<RTPDataQueue> queue, const std::string& sessionName,
    uint32_t streamId, uint32_t bitRateKbps, const std::string& cname)
    : StreamServerMediaSubsession(env, std::move(queue), sessionName, streamId, bitRateKbps, cname, "MPA")
{
}

MPAServerMediaSubsession::~MPAServerMediaSubsession() = default;

FramedSource* MPAServerMediaSubsession::createNewStreamSource(unsigned clientSessionId, unsigned& estBitrate)
{
    MPEGAudioStreamSource* source = nullptr;
    // The lock holds the queue for the length of init.
    if (std::shared_ptr<RTPDataQueue> queue = m_dataQueue.lock()) {
        source = new MPEGAudioStreamSource(envir());
        source->init(queue, m_sessionName, clientSessionId, m_streamId, this);
    }
    // Set on both paths, so the caller has a rate even when the source is null.
    estBitrate = estimatedBitRate(MIN_BIT_RATE_KBPS, logger, "MPAServerMediaSubsession");
    return source;
}

RTPSink* MPAServerMediaSubsession::createNewRTPSink(Groupsock* rtpGroupsock, unsigned char,
                                          FramedSource* inputSource)
{
    // The static payload type of MPEG audio (14), whatever live555 offers.
    return adoptSink(MPEG1or2AudioRTPSink::createNew(envir(), rtpGroupsock), inputSource);
}

} // namespace Veltora
