/*
 * Combines a relay's video queue and audio queue into one MPEG-2 transport stream.
 * createNewStreamSource builds a chain for each queue it recognises, from stream source to frame
 * assembler, and attaches it to a multiplexor, which it returns as the stream's source. The
 * queue's run-time type selects the classes and the code given to the multiplexor; a queue that is
 * gone or of another type adds nothing. createNewRTPSink supplies the sink that carries the
 * multiplexor's output.
 */
#include "M2TServerMediaSubsession.h"

#include "DataQueues/RTPDataQueueAAC.h"
#include "DataQueues/RTPDataQueueAC3.h"
#include "DataQueues/RTPDataQueueH264.h"
#include "DataQueues/RTPDataQueueL16.h"
#include "DataQueues/RTPDataQueueMPA.h"
#include "Framers/AC3AudioStreamSource.h"
#include "Framers/AC3FrameAssembler.h"
#include "Framers/ADTSAudioStreamSource.h"
#include "Framers/ADTSFrameAssembler.h"
#include "Framers/H264FrameAssembler.h"
#include "Framers/H264VideoStreamSource.h"
#include "Framers/L16AudioStreamSource.h"
#include "Framers/MPAFrameAssembler.h"
#include "Framers/MPEGAudioStreamSource.h"
#include "Framers/TSMultiplexorSimple.h"
#include "Logger4CXX.h"

#include <SimpleRTPSink.hh>

namespace Veltora {

std::shared_ptr<Logger> M2TServerMediaSubsession::logger = Logger4CXX::create("Veltora.M2TServerMediaSubsession");

namespace {

const unsigned MIN_BIT_RATE_KBPS = 1000;
// The codes the multiplexor is given per elementary stream (MPEG_VERSION;
// AC-3's is the multiplexor's own constant).
const int MPEG_VERSION_MPEG1 = 1;
const int MPEG_VERSION_AAC = 4;
const int MPEG_VERSION_H264 = 5;
// The audio sources of the chain assume the card's one sample rate.
const uint32_t AUDIO_FREQUENCY = 48000;
// MPEG-2 TS over RTP (RFC 2250), static payload type.
const unsigned char MP2T_PAYLOAD_TYPE = 33;
const unsigned MP2T_CLOCK_HZ = 90000;

// The chain's assemblers start at once and keep no drift check of their own:
// the stream sources under them put the frames on the local clock already.
// They share one time base, so that audio keeps its place beside video.
template <typename Assembler>
Assembler* timedAsIs(Assembler* assembler, const std::shared_ptr<RelayTimeBase>& timeBase)
{
    // Callers nest this function in the argument of the multiplexor's add call, so these settings
    // are in place before the multiplexor receives the assembler.
    assembler->m_checkClockDrift = false;
    assembler->m_clockStartDelayInMicroSec = 0;
    assembler->setRelayTimeBase(timeBase);
    return assembler;
}

} // namespace

M2TServerMediaSubsession* M2TServerMediaSubsession::createNew(UsageEnvironment& env,
                                                              std::shared_ptr<RTPDataQueue> videoQueue,
                                                              std::shared_ptr<RTPDataQueue> audioQueue,
                                                              const std::string& sessionName, uint32_t streamId,
                                                              uint32_t bitRateKbps, const std::string& cname,
                                                              std::weak_ptr<EventListener> errorListener)
{
    return new M2TServerMediaSubsession(env, std::move(videoQueue), std::move(audioQueue), sessionName, streamId,
                                        bitRateKbps, cname, std::move(errorListener));
}

// The base class gets a null queue, since this subsession has two. Both are kept as weak
// references, so the subsession does not prolong their life, and each use has to lock them first.
M2TServerMediaSubsession::M2TServerMediaSubsession(UsageEnvironment& env, std::shared_ptr<RTPDataQueue> videoQueue,
                                                   std::shared_ptr<RTPDataQueue> audioQueue,
                                                   const std::string& sessionName, uint32_t streamId,
                                                   uint32_t bitRateKbps, const std::string& cname,
                                                   std::weak_ptr<EventListener> errorListener)
    : StreamServerMediaSubsession(env, nullptr, sessionName, streamId, bitRateKbps, cname, "M2T"),
      m_videoQueue(videoQueue), m_audioQueue(audioQueue), m_errorListener(std::move(errorListener))
{
}

M2TServerMediaSubsession::~M2TServerMediaSubsession() = default;

FramedSource* M2TServerMediaSubsession::createNewStreamSource(unsigned clientSessionId, unsigned& estBitrate)
{
    VELTORA_LOG_DEBUG(logger, "SESSION[" << m_sessionName
                                         << "] M2TServerMediaSubsession -> Create new stream source for client ID = "
                                         << clientSessionId);
    UsageEnvironment& env = envir();
    TSMultiplexorSimple* mux = TSMultiplexorSimple::createNew(m_sessionName, m_streamId, env, true);
    // The listener is also held weakly: one that has gone by now is not set, and the multiplexor
    // is still built.
    if (std::shared_ptr<EventListener> listener = m_errorListener.lock())
        mux->setEventListener(listener);
    // Made anew by each call, so the video and audio of one multiplexor share a time base while
    // two multiplexors have separate ones.
    const auto timeBase = std::make_shared<RelayTimeBase>();

    // Lock and cast in one step: an expired queue or one that is not H.264 gives null, and the
    // transport stream is built without video.
    if (auto video = std::dynamic_pointer_cast<RTPDataQueueH264>(m_videoQueue.lock())) {
        auto* source = new H264VideoStreamSource(env);
        // The last argument is null throughout this chain, where the single-codec subsessions pass
        // themselves, so these sources get no pointer back to a subsession.
        source->init(video, m_sessionName, clientSessionId, m_streamId, 0, "", false, nullptr);
        auto* assembler = H264FrameAssembler::createNew(m_sessionName, m_streamId, env, source);
        // The queue's parameter sets (the SDP's, or the stream's): a source
        // that sends them only in its SDP still gets them before every
        // random-access point of the transport stream.
        const auto bytes = [](const std::shared_ptr<MemoryContainer>& set) {
            // A set the queue does not have becomes an empty vector instead of a null dereference.
            // Otherwise the bytes are copied, so they outlive the container.
            return set ? std::vector<uint8_t>(set->getData(), set->getData() + set->getSize()) : std::vector<uint8_t>();
        };
        // This is a snapshot: sets that reach the queue after this call are not handed over here.
        // It comes before the assembler goes to the multiplexor.
        assembler->setParameterSets(bytes(video->getSPS()), bytes(video->getPPS()));
        mux->addNewVideoSource(timedAsIs(assembler, timeBase), MPEG_VERSION_H264);
    }

    // Locked once for all the type tests below, so they judge the same queue and it cannot vanish
    // between a test and init. If it is gone, each cast of the null pointer fails and no audio is
    // added.
    std::shared_ptr<RTPDataQueue> audio = m_audioQueue.lock();
    if (std::dynamic_pointer_cast<RTPDataQueueAAC>(audio)) {
        auto* source = new ADTSAudioStreamSource(env);
        // The AAC subsession calls deliverRawFrames(true) on this kind of source; here that call
        // is absent, so the source keeps its default output for the ADTS assembler.
        source->init(audio, m_sessionName, clientSessionId, m_streamId, AUDIO_FREQUENCY, "", nullptr);
        mux->addNewAudioSource(timedAsIs(ADTSFrameAssembler::createNew(m_sessionName, m_streamId, env, source), timeBase),
                               MPEG_VERSION_AAC);
    } else if (std::dynamic_pointer_cast<RTPDataQueueAC3>(audio)) {
        auto* source = new AC3AudioStreamSource(env);
        source->init(audio, m_sessionName, clientSessionId, m_streamId, AUDIO_FREQUENCY, nullptr);
        mux->addNewAudioSource(timedAsIs(AC3FrameAssembler::createNew(m_sessionName, m_streamId, env, source), timeBase),
                               MPEG_VERSION_AC3);
    } else if (std::dynamic_pointer_cast<RTPDataQueueMPA>(audio)) {
        auto* source = new MPEGAudioStreamSource(env);
        source->init(audio, m_sessionName, clientSessionId, m_streamId, nullptr);
        mux->addNewAudioSource(timedAsIs(MPAFrameAssembler::createNew(m_sessionName, m_streamId, env, source), timeBase),
                               MPEG_VERSION_MPEG1);
    } else if (std::dynamic_pointer_cast<RTPDataQueueL16>(audio)) {
        // The L16 queue hands on the AC-3 frames its samples carry.
        auto* source = new L16AudioStreamSource(env);
        source->init(audio, m_sessionName, clientSessionId, m_streamId, AUDIO_FREQUENCY, nullptr);
        // Past the source this matches the AC-3 branch, with the same assembler and the same code,
        // because the multiplexor is fed AC-3 and not L16 samples.
        mux->addNewAudioSource(timedAsIs(AC3FrameAssembler::createNew(m_sessionName, m_streamId, env, source), timeBase),
                               MPEG_VERSION_AC3);
    }

    estBitrate = estimatedBitRate(MIN_BIT_RATE_KBPS, logger, "M2TServerMediaSubsession");
    // The multiplexor is returned even when neither queue added a stream, so a null result does
    // not signal lost queues here as it does in the single-queue subsessions.
    return mux;
}

RTPSink* M2TServerMediaSubsession::createNewRTPSink(Groupsock* rtpGroupsock, unsigned char, FramedSource* inputSource)
{
    // The offered dynamic payload type is ignored because MP2T has a static one. True lets an RTP
    // packet carry several frames from the multiplexor, and False turns off SimpleRTPSink's own
    // marker-bit rule.
    return adoptSink(SimpleRTPSink::createNew(envir(), rtpGroupsock, MP2T_PAYLOAD_TYPE, MP2T_CLOCK_HZ, "video", "mp2t",
                                              1, True, False),
                     inputSource);
}

} // namespace Veltora
