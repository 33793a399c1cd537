/*
 * Serves H.264 from a relay queue whose SPS and PPS may arrive after the first client. For a
 * description live555 asks for a stream source and then for a sink, and the sink step notes in
 * m_sinkHasParameterSets whether the queue could supply the sets. sdpLines consults that flag and
 * the queue to decide whether the cached text is dropped before the base class answers.
 */
#include "H264ServerMediaSubsession.h"

#include "DataQueues/RTPDataQueueH264.h"
#include "Framers/H264VideoStreamSource.h"
#include "H264Sink.h"
#include "Logger4CXX.h"
#include "ThreadWorker.h"

namespace Veltora {

std::shared_ptr<Logger> H264ServerMediaSubsession::logger = Logger4CXX::create("Veltora.H264ServerMediaSubsession");

namespace {

const unsigned MIN_BIT_RATE_KBPS = 1000;
// The wait for the queue's parameter sets: this many sleeps of this many ms.
const unsigned PARAMETER_SET_WAITS = 2;
const uint32_t PARAMETER_SET_WAIT_MS = 5;

} // namespace

H264ServerMediaSubsession* H264ServerMediaSubsession::createNew(UsageEnvironment& env,
                                                                std::shared_ptr<RTPDataQueue> queue,
                                                                const std::string& sessionName, uint32_t streamId,
                                                                uint32_t bitRateKbps, const std::string& cname,
                                                                uint32_t profileLevelId,
                                                                const std::string& spropParameterSets)
{
    return new H264ServerMediaSubsession(env, std::move(queue), sessionName, streamId, bitRateKbps, cname,
                                         profileLevelId, spropParameterSets);
}

H264ServerMediaSubsession::H264ServerMediaSubsession(UsageEnvironment& env, std::shared_ptr<RTPDataQueue> queue,
                                                     const std::string& sessionName, uint32_t streamId,
                                                     uint32_t bitRateKbps, const std::string& cname,
                                                     uint32_t profileLevelId, const std::string& spropParameterSets)
    : StreamServerMediaSubsession(env, std::move(queue), sessionName, streamId, bitRateKbps, cname, "H264"),
      m_profileLevelId(profileLevelId), m_spropParameterSets(spropParameterSets)
{
}

H264ServerMediaSubsession::~H264ServerMediaSubsession() = default;

FramedSource* H264ServerMediaSubsession::createNewStreamSource(unsigned clientSessionId, unsigned& estBitrate)
{
    H264VideoStreamSource* source = nullptr;
    // The owning pointer lasts through init; an expired queue leaves source null.
    if (std::shared_ptr<RTPDataQueue> queue = m_dataQueue.lock()) {
        source = new H264VideoStreamSource(envir());
        source->init(queue, m_sessionName, clientSessionId, m_streamId, m_profileLevelId, m_spropParameterSets,
                     false, this);
    }
    estBitrate = estimatedBitRate(MIN_BIT_RATE_KBPS, logger, "H264ServerMediaSubsession");
    return source;
}

char const* H264ServerMediaSubsession::sdpLines(int addressFamily)
{
    if (fSDPLines != nullptr && !m_sinkHasParameterSets) {
        auto queue = std::dynamic_pointer_cast<RTPDataQueueH264>(m_dataQueue.lock());
        if (queue && queue->isDataDescriptorsReady()) {
            // The base class builds a description only while fSDPLines is null, so the text is
            // freed and the pointer cleared together. Clearing also keeps the base class from
            // using or freeing the old array again. Text returned by an earlier call is invalid
            // from here on.
            delete[] fSDPLines;
            fSDPLines = nullptr;
        }
    }
    return OnDemandServerMediaSubsession::sdpLines(addressFamily);
}

RTPSink* H264ServerMediaSubsession::createNewRTPSink(Groupsock* rtpGroupsock, unsigned char rtpPayloadTypeIfDynamic,
                                                     FramedSource* inputSource)
{
    // A NAL unit up to the largest the data queue takes goes out whole
    // (live555 cuts frames at this size).
    OutPacketBuffer::increaseMaxSizeTo(RTPDataQueueH264::FRAME_BUFFER_SIZE);

    // The cast yields null both for an expired queue and for a queue of another type; the loop is
    // then skipped and the sink is made without parameter sets.
    auto queue = std::dynamic_pointer_cast<RTPDataQueueH264>(m_dataQueue.lock());
    // Readiness is tested before each sleep, so a queue that already has its sets causes no delay.
    // The sleep blocks the thread that runs the live555 event loop, so raising the limits holds up
    // whatever else that loop serves.
    for (unsigned waits = 0; queue && !queue->isDataDescriptorsReady() && waits < PARAMETER_SET_WAITS; ++waits) {
        sleepExecution(PARAMETER_SET_WAIT_MS);
        VELTORA_LOG_WARN(logger, "SESSION[" << m_sessionName
                                            << "] H264ServerMediaSubsession:createNewRTPSink -> Waiting for SPS "
                                               "and PPS data");
    }
    // Both branches below create the sink after the size limit was raised, because live555
    // allocates a sink's output buffer from that limit at construction.
    RTPSink* sink = nullptr;
    // Asked once more after the loop, since the sets may have arrived during the last sleep.
    m_sinkHasParameterSets = queue && queue->isDataDescriptorsReady();
    if (!m_sinkHasParameterSets) {
        VELTORA_LOG_WARN(logger, "SESSION[" << m_sessionName
                                            << "] H264ServerMediaSubsession:createNewRTPSink -> No SPS and PPS data "
                                               "available for RTSP descriptor");
        sink = H264Sink::createNew(envir(), rtpGroupsock, rtpPayloadTypeIfDynamic);
    } else {
        // These references keep the bytes alive through createNew even if the queue lets go of its
        // sets meanwhile; afterwards the sink has its own copy.
        std::shared_ptr<MemoryContainer> sps = queue->getSPS();
        std::shared_ptr<MemoryContainer> pps = queue->getPPS();
        sink = H264Sink::createNew(envir(), rtpGroupsock, rtpPayloadTypeIfDynamic, sps->getData(), sps->getSize(),
                                   pps->getData(), pps->getSize());
    }
    return adoptSink(sink, inputSource);
}

} // namespace Veltora
