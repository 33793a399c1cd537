/*
 * Pulls the streams of one RTSP source, makes a single MPEG transport stream of them and sends it
 * over RTP or plain UDP. Control runs through exchanges: DESCRIBE, a SETUP per stream, PLAY and
 * TEARDOWN, each with an answer limit; m_exchange names the awaited answer, and a handler that
 * finds another value there ignores its answer. Media pass from the RTP sources through frame
 * assemblers into a multiplexor, or through the MP2T assembler alone, to one sink that pulls them.
 * Outcomes go to the relay through a weak callback, and cleanUp readies the client for another
 * connection.
 */
#include "Management/RTSPClientForTS.h"

#include "AACAudioConfig.h"
#include "EventError.h"
#include "Framers/AC3FrameAssembler.h"
#include "Framers/ADTSFrameAssembler.h"
#include "Framers/H264FrameAssembler.h"
#include "Framers/L16FrameAssembler.h"
#include "Framers/MP2TFrameAssembler.h"
#include "Framers/MPAFrameAssembler.h"
#include "Framers/TSMultiplexorSimple.h"
#include "Framers/TSMultiplexorTSTD.h"
#include "Framers/TSMultiplexorTSTDLowJitter.h"
#include "Framers/TSPacketDelayFramer.h"
#include "Framers/UDPPacketAssembler.h"
#include "RTPEventSetMuxMode.h"
#include "Reception/QOSMeasurement.h"
#include "Reception/RTSPClientProxy.h"
#include "Reception/ReceivedMediaSession.h"
#include "StreamTarget.h"
#include "StreamingGlobals.h"
#include "createObject.h"

#include <BasicUsageEnvironment.hh>
#include <GroupsockHelper.hh>
#include <liveMedia.hh>

#include <arpa/inet.h>
#include <cstdlib>

namespace Veltora {

// Shared by the clients of the whole process: the local port the next client without destinations
// will get, and the ports held at present.
uint32_t RTSPClientForTS::s_nextLocalPort = RTSPClientForTS::LOCAL_PORT_FIRST;
std::set<uint32_t> RTSPClientForTS::s_usedLocalPorts;

namespace {

const uint8_t OUTPUT_TTL = 128;
const unsigned RTP_PAYLOAD_TYPE_MP2T = 33;
const unsigned RTP_FREQUENCY = 90000;
const unsigned RTCP_BANDWIDTH_KBPS = 5000;
const unsigned UDP_SINK_MAX_BYTES = 1450;
const char LOCAL_ADDRESS[] = "127.0.0.1";

// Delays here are in microseconds. A source that has not delivered a frame yet gets three checks 5
// s apart before it counts as idle; one that has delivered and then stops is reported at the first
// check without a new frame.
const int64_t IDLE_CHECK_US = 5000000;
const uint32_t IDLE_CHECKS_BEFORE_ERROR = 3;
const int64_t ANNOUNCE_PERIOD_US = 30000000;
const unsigned QOS_INTERVAL_US = 5000000;
const uint32_t REORDERING_HI_LATENCY_US = 2000000;

const uint32_t VIDEO_KBPS = 5000;
const uint32_t AUDIO_KBPS = 256;

// An IPv4 address and port as live555 takes them; a text that is no
// address gives 0.0.0.0 (the host checks destinations before they come).
sockaddr_storage ipv4(const std::string& address)
{
    sockaddr_storage storage{};
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    if (inet_pton(AF_INET, address.c_str(), &in->sin_addr) != 1)
        in->sin_addr.s_addr = 0;
    return storage;
}

// A sending socket towards address:port. It is bound to a port of the
// kernel's choosing, not to the destination port, so that a receiver on
// this host at that port gets every datagram.
Groupsock* outputSocket(UsageEnvironment& env, const std::string& address, uint32_t port)
{
    const sockaddr_storage destination = ipv4(address);
    auto* socket = new Groupsock(env, destination, Port(0), OUTPUT_TTL);
    socket->changeDestinationParameters(destination, Port(static_cast<portNumBits>(port)), OUTPUT_TTL, 0);
    return socket;
}

bool isMulticast(const std::string& address)
{
    return IsMulticastAddress(ipv4(address));
}

} // namespace

// The base class is initialised before the members, so env is still whole when its port and
// protocols are read, and is moved into m_streamingEnv only afterwards.
RTSPClientForTS::RTSPClientForTS(const std::string& controlName, const std::string& session, uint32_t relayId,
                                 std::shared_ptr<NicEnum> nicEnum, std::shared_ptr<StreamingEnv> env)
    : RTSPClientConnect(controlName, session, relayId, std::move(nicEnum), env->port(),
                        env->rxProtocol() == NETWORK_PROTOCOL_TCP, env->txProtocol() == NETWORK_PROTOCOL_TCP),
      m_streamingEnv(std::move(env)), m_muxMode(MUX_MODE_SIMPLE), m_muxRate(0), m_multiplexor(nullptr),
      m_mp2tAssembler(nullptr), m_udpPacketAssembler(nullptr), m_delayFramer(nullptr), m_tsFramer(nullptr),
      m_rtpGroupsock(nullptr), m_rtcpGroupsock(nullptr), m_rtpSink(nullptr), m_rtcpInstance(nullptr),
      m_udpSink(nullptr), m_localPort(0), m_announceTask(nullptr), m_idleChecks(0), m_watchdogTask(nullptr), m_watchdogTiming(IDLE_CHECK_US),
      m_sessionAdded(false), m_exchange(NONE), m_answerLimitTask(nullptr), m_setupFailed(false),
      m_sendingPlay(false)
{
}

RTSPClientForTS::~RTSPClientForTS()
{
    // A TEARDOWN sent now is never answered here: the clean-up below closes
    // its client. The relay is gone, so no completion reaches it.
    if (m_rtspClient != nullptr)
        m_rtspClient->m_closingOwner = this;
    stopStreaming();
    cleanUp();
    // stopStreaming may have begun a TEARDOWN exchange. Its timer holds a bare pointer to this
    // object and has to go before the object does.
    endExchange();
    // Released last, because the three calls above reach the scheduler through it.
    m_streamingEnv.reset();
    VELTORA_LOG_DEBUG(logger, sessionTag() << " RTSPClientForTS destroyed");
}

BasicUsageEnvironment* RTSPClientForTS::getEnv() const
{
    return m_streamingEnv->env();
}

// Both values are just stored; buildMultiplexor reads them when the next DESCRIBE is answered. A
// mode that is neither of the two T-STD ones is taken as simple, there as here, and the rate then
// goes unused.
void RTSPClientForTS::setMuxMode(uint32_t mode, uint32_t rate)
{
    m_muxRate = rate;
    m_muxMode = mode;
    if (mode == MUX_MODE_TSTD)
        VELTORA_LOG_INFO(logger, sessionTag() << " SETTING MUX MODE TO -TSTD-, RATE = " << rate);
    else if (mode == MUX_MODE_TSTD_LOW_JITTER)
        VELTORA_LOG_INFO(logger, sessionTag() << " SETTING MUX MODE TO -TSTD LOW JITTER-, RATE = " << rate);
    else
        VELTORA_LOG_INFO(logger, sessionTag() << " SETTING MUX MODE TO -SIMPLE-, RATE = VBR");
}

// ---------------------------------------------------------------- exchanges and their answer limit

void RTSPClientForTS::beginExchange(Exchange exchange)
{
    // One exchange is open at a time. The timer of the former one is dropped first, or it would
    // fire during the new exchange and give that up too early.
    endExchange();
    m_exchange = exchange;
    // An answer limit: never shortened by the time scale.
    m_answerLimitTask = m_streamingEnv->scheduler()->scheduleDelayedTask(
        static_cast<int64_t>(ANSWER_LIMIT_SECONDS) * 1000000, answerLimitReached, this);
}

// May be called with no exchange open; it then changes nothing.
void RTSPClientForTS::endExchange()
{
    m_exchange = NONE;
    if (m_answerLimitTask != nullptr)
        m_streamingEnv->scheduler()->unscheduleDelayedTask(m_answerLimitTask);
    m_answerLimitTask = nullptr;
}

void RTSPClientForTS::answerLimitReached(void* clientData)
{
    auto* self = static_cast<RTSPClientForTS*>(clientData);
    // The scheduler has already spent this task, so the handle is cleared before anything below
    // can try to unschedule it.
    self->m_answerLimitTask = nullptr;
    const Exchange exchange = self->m_exchange;
    // Indexed by the exchange's value, so the names have to keep the order of the Exchange enum.
    static const char* const NAMES[] = {"", "DESCRIBE", "SETUP", "PLAY", "TEARDOWN"};
    VELTORA_LOG_ERROR(logger, self->sessionTag() << " RTSP " << NAMES[exchange] << ": NO ANSWER FROM " << self->m_url
                                                 << " WITHIN " << ANSWER_LIMIT_SECONDS << " s, giving it up");
    self->m_exchange = NONE; // a late answer is ignored
    switch (exchange) {
    case DESCRIBE:
        // Cleaned up before the report: initConnection refuses as long as an RTSP client exists,
        // so a relay told of the failure could not connect again otherwise.
        self->cleanUp();
        self->reportConnect(false);
        break;
    case SETUP:
        // The client and the media session stay, so that a later stopStreaming can still send a
        // TEARDOWN for streams already set up. With the queue empty, handleSetup has nothing to go
        // on with.
        self->m_setupQueue.clear();
        self->reportConnect(false);
        break;
    case PLAY:
        self->reportPlay(false);
        break;
    case TEARDOWN:
        // A silent source must not hold up the stop. The relay gets its teardown completion just
        // as after an answer, with ok false.
        self->cleanUp();
        self->reportTeardown(false);
        break;
    case NONE:
        break;
    }
}

// The relay may act inside this call: a good connect goes straight on to startStreaming. The
// callers therefore make it their last step.
void RTSPClientForTS::reportConnect(bool ok)
{
    if (auto relay = m_relayCallback.lock())
        relay->handleConnectCompletion(ok);
}

void RTSPClientForTS::reportPlay(bool ok)
{
    if (auto relay = m_relayCallback.lock())
        relay->handlePlayCompletion(ok);
}

void RTSPClientForTS::reportTeardown(bool ok)
{
    if (auto relay = m_relayCallback.lock())
        relay->handleTeardownCompletion(ok);
}

// ---------------------------------------------------------------- connection

bool RTSPClientForTS::initConnection(const std::string& url, std::shared_ptr<RTPRelayCallback> callback)
{
    // One connection at a time: cleanUp has to close the former RTSP client before another can be
    // made.
    if (m_rtspClient != nullptr) {
        VELTORA_LOG_ERROR(logger, sessionTag() << " RTSP CONNECT: WRONG STATE NO RTSP CLIENT SHOULD BE CREATED");
        return false;
    }
    // The watch starts before any stream is known. While m_frameCounts is empty, checkReadStatus
    // has no source to judge and schedules its next check.
    scheduleWatchdogCheck();
    VELTORA_LOG_DEBUG(logger, sessionTag() << " RTSP CONNECT: " << url << ", CLIENT CREATED");
    RTSPClientProxy* proxy = RTSPClientProxy::createNew(*getEnv(), url.c_str(), 0, "RTSPClientForTS", 0, -1);
    if (proxy == nullptr) {
        VELTORA_LOG_ERROR(logger, sessionTag() << " RTSP CONNECT: cannot make an RTSP client for " << url << ": "
                                               << getEnv()->getResultMsg());
        return false;
    }
    m_url = url;
    proxy->m_owner = std::static_pointer_cast<RTSPClientConnect>(m_self.lock());
    m_rtspClient = proxy;
    // The callback, the flag and the open exchange have to be in place before the send, because an
    // answer given inside it runs handleDescribe, which relies on them.
    m_relayCallback = callback;
    m_setupFailed = false;
    beginExchange(DESCRIBE);
    // A refusal may be answered inside this call (and clean the client up).
    m_rtspClient->sendDescribeCommand(clientResponseDescribe, nullptr);
    // True says only that the request was handed over. The outcome goes through reportConnect,
    // even if it was already given inside the call.
    return true;
}

void RTSPClientForTS::buildMultiplexor()
{
    UsageEnvironment& env = *getEnv();
    // In the T-STD modes the sink pulls the transport stream framer, that one the delay framer,
    // and that one the multiplexor. The simple multiplexor feeds the RTP sink directly, or the UDP
    // sink through a packet assembler.
    if (m_muxMode == MUX_MODE_TSTD || m_muxMode == MUX_MODE_TSTD_LOW_JITTER) {
        if (m_muxMode == MUX_MODE_TSTD)
            m_multiplexor = TSMultiplexorTSTD::createNew(m_session, m_relayId, env, false);
        else
            m_multiplexor = TSMultiplexorTSTDLowJitter::createNew(m_session, m_relayId, env, false);
        // A rate of 0 stands for none asked for and leaves the multiplexor at its own target; the
        // delay framer below is given the 0 as it is.
        if (m_muxRate != 0)
            m_multiplexor->setTargetBitRate(static_cast<int>(m_muxRate));
        m_delayFramer =
            TSPacketDelayFramer::createNew(m_session, m_relayId, static_cast<int>(m_muxRate), env, m_multiplexor);
        m_tsFramer = MPEG2TransportStreamFramer::createNew(env, m_delayFramer);
        // The delay framer is made first, being the input of the transport stream framer, so its
        // pointer back can be set only now.
        m_delayFramer->m_tsFramer = m_tsFramer;
    } else {
        m_multiplexor = TSMultiplexorSimple::createNew(m_session, m_relayId, env, false);
    }
    // Restart errors of the chain go to the first listener (the manager).
    std::weak_ptr<EventListener> first;
    {
        // The lock covers just the copy of the first listener; the calls into the chain come after
        // it is released.
        std::lock_guard<std::mutex> lock(EventNotifier::m_mutex);
        if (!m_listeners.empty())
            first = m_listeners.front();
    }
    if (!first.expired()) {
        m_multiplexor->setEventListener(first);
        if (m_delayFramer != nullptr)
            m_delayFramer->setEventListener(first);
    }
}

void RTSPClientForTS::dropMultiplexor()
{
    if (m_tsFramer != nullptr)
        Medium::close(m_tsFramer); // closes the delay framer and the multiplexor
    else if (m_multiplexor != nullptr)
        Medium::close(m_multiplexor);
    // Closing the outermost filter has closed those behind it, so the three pointers are cleared
    // together. A second call, as when cleanUp follows the MP2T case, then does nothing.
    m_tsFramer = nullptr;
    m_delayFramer = nullptr;
    m_multiplexor = nullptr;
}

void RTSPClientForTS::handleDescribe(int resultCode, char* resultString)
{
    if (m_exchange != DESCRIBE) {
        VELTORA_LOG_ERROR(logger, sessionTag() << " RTSP DESCRIBE: late answer " << resultCode << " ignored");
        return;
    }
    endExchange();
    if (resultCode != 0) {
        VELTORA_LOG_ERROR(logger, sessionTag() << " RTSP DESCRIBE: FAILED");
        VELTORA_LOG_ERROR(logger, sessionTag() << " RTSP DESCRIBE: " << m_url << " answered " << resultCode << " "
                                               << (resultString != nullptr ? resultString : ""));
        cleanUp();
        reportConnect(false);
        return;
    }
    if (resultString == nullptr) {
        VELTORA_LOG_ERROR(logger, sessionTag() << " RTSP CONNECT: " << m_url << ", ERROR NO RESPONSE FOR DESCRIPTION");
        reportConnect(false);
        return;
    }
    VELTORA_LOG_DEBUG(logger, sessionTag() << " RTSP CONNECT OK");
    // Built before the streams are looked at, because receiveSubsession adds each assembler to it.
    // An accepted MP2T stream drops it again.
    buildMultiplexor();
    VELTORA_LOG_DEBUG(logger, sessionTag() << " RTSP DESCRIBE: \n" << resultString);
    m_setupQueue.clear();

    // A description that live555 cannot parse gives a null session, which is treated like one
    // without streams. The probe is an iterator of its own, so the loop further down still begins
    // at the first subsession.
    MediaSession* session = ReceivedMediaSession::createNew(*getEnv(), resultString);
    bool anySubsession = false;
    if (session != nullptr) {
        MediaSubsessionIterator probe(*session);
        anySubsession = probe.next() != nullptr;
    }
    if (!anySubsession) {
        VELTORA_LOG_DEBUG(logger, sessionTag() << " RTSP CONNECT: " << m_url
                                               << ", ERROR NO SUB SESSIONS FOR DESCRIPTION");
        // Stored although it is of no use for playing, so that the later clean-up can reach it.
        m_mediaSession = session;
        reportConnect(false);
        return;
    }

    MediaSubsessionIterator subsessions(*session);
    // sourceIndex counts accepted streams, wrapIndex also the refused ones. For H264, an
    // unsupported codec and MPA, the two accepted streams get source indexes 0 and 1 but wrap
    // indexes 0 and 2.
    uint32_t sourceIndex = 0;
    uint32_t wrapIndex = 0;
    while (MediaSubsession* subsession = subsessions.next()) {
        // A stream that live555 cannot initiate is left out, and the others go on without it.
        if (!subsession->initiate(-1))
            continue;
        VELTORA_LOG_DEBUG(logger, sessionTag() << " LIVE555: Created receiver for \"" << subsession->mediumName() << "/"
                                               << subsession->codecName() << "\" subsession (client ports "
                                               << subsession->clientPortNum() << "-"
                                               << subsession->clientPortNum() + 1 << ")\n");
        if (subsession->rtpSource() != nullptr)
            receiveSubsession(*subsession, sourceIndex, wrapIndex);
        // Queued in the order of the description, whether or not receiveSubsession accepted the
        // codec.
        m_setupQueue.push_back(subsession);
    }
    // One time base for the relay's streams: they keep the source's A/V relation.
    const auto timeBase = std::make_shared<RelayTimeBase>();
    // The MP2T assembler is not in this list and gets no time base, since its stream goes out as
    // it came.
    for (FramedFilter* assembler : m_assemblers)
        static_cast<BaseFrameAssembler*>(assembler)->setRelayTimeBase(timeBase);
    m_mediaSession = session;
    if (m_setupQueue.empty()) {
        VELTORA_LOG_ERROR(logger, sessionTag() << " RTSP CONNECT: nothing of " << m_url << " can be set up");
        reportConnect(false);
        return;
    }
    // Sends the first SETUP; handleSetup sends the others, one after each answer.
    sendNextSetup();
}

void RTSPClientForTS::receiveSubsession(MediaSubsession& subsession, uint32_t& sourceIndex, uint32_t& wrapIndex)
{
    UsageEnvironment& env = *getEnv();
    const std::string codec = subsession.codecName();
    const std::string medium = subsession.mediumName();
    RTPSource* source = subsession.rtpSource();
    RTCPInstance* rtcp = subsession.rtcpInstance();

    // Stays null when the stream is refused, which is how the code after the branches tells the
    // two cases apart.
    BaseFrameAssembler* assembler = nullptr;
    std::shared_ptr<RTPSourceWrap> wrap;
    uint32_t wantedBuffer = UDP_SOCKET_SIZE_MIN;
    const char* refusal = "Codec type not supported: ";
    // Whichever kind comes first in the description decides. After an accepted H264 stream an MP2T
    // one is refused here; after an MP2T stream an MPA one is refused by the next branch.
    if (codec == "MP2T" && (!m_assemblers.empty() || m_mp2tAssembler != nullptr)) {
        // A transport stream goes out as it came, alone: beside other
        // streams it would have no multiplexor to join.
        refusal = "MP2T only as the sole stream, not taken: ";
    } else if (m_mp2tAssembler != nullptr) {
        refusal = "no stream beside MP2T, not taken: ";
    } else if (codec == "MP2T") {
        // The multiplexor was built for separate streams. With it gone, the MP2T assembler is the
        // whole chain.
        dropMultiplexor();
        m_mp2tAssembler = MP2TFrameAssembler::createNew(m_session, m_relayId, env, source);
        assembler = m_mp2tAssembler;
        wrap = createObject<RTPSourceWrapMP2T>(source, rtcp, m_relayId, wrapIndex, VIDEO_KBPS, "MP2T", codec);
        wantedBuffer = m_udpSocketSizeMax;
    } else if (m_multiplexor != nullptr) {
        if (codec == "H264") {
            auto* video = H264FrameAssembler::createNew(m_session, m_relayId, env, source);
            const std::string sprop = attribute(subsession, "sprop-parameter-sets");
            video->setParameterSets(sprop);
            m_multiplexor->addNewVideoSource(video, 5);
            assembler = video;
            // The attribute is hexadecimal text: 42e01f is read as 0x42e01f, and text without hex
            // digits gives 0.
            const std::string level = attribute(subsession, "profile-level-id");
            wrap = createObject<RTPSourceWrapH264>(source, rtcp, m_relayId, wrapIndex, VIDEO_KBPS, medium, codec,
                                                   static_cast<unsigned>(strtoul(level.c_str(), nullptr, 16)), sprop);
            wantedBuffer = m_udpSocketSizeMax;
        } else if (codec == "MPEG4-GENERIC") {
            auto* adts = ADTSFrameAssembler::createNew(m_session, m_relayId, env, source);
            m_multiplexor->addNewAudioSource(adts, 4);
            // The stream's own configuration gives the ADTS header its
            // object type, frequency and channels (mono and 5.1 as they come).
            AACAudioConfig config;
            const std::string configText = attribute(subsession, "config");
            if (AACAudioConfig::parse(configText, config)) {
                adts->setConfiguration(config);
            } else {
                // The channel count is not known without a readable configuration, so two channels
                // are assumed, at the subsession's clock rate.
                adts->setProperties(clockRate(subsession), 2);
                VELTORA_LOG_WARN(logger, sessionTag() << " RTSP CONNECT: AAC config \"" << configText
                                                      << "\" is no AudioSpecificConfig; ADTS headers say "
                                                      << clockRate(subsession) << " Hz, 2 channels");
            }
            assembler = adts;
            wrap = createObject<RTPSourceWrapADTS>(source, rtcp, m_relayId, wrapIndex, AUDIO_KBPS, medium, codec,
                                                   clockRate(subsession), attribute(subsession, "config"));
        } else if (codec == "MPA") {
            assembler = MPAFrameAssembler::createNew(m_session, m_relayId, env, source);
            m_multiplexor->addNewAudioSource(assembler, 1);
            wrap = createObject<RTPSourceWrapMPA>(source, rtcp, m_relayId, wrapIndex, AUDIO_KBPS, medium, codec);
        } else if (codec == "AC3") {
            assembler = AC3FrameAssembler::createNew(m_session, m_relayId, env, source);
            m_multiplexor->addNewAudioSource(assembler, 253);
            wrap = createObject<RTPSourceWrapAC3>(source, rtcp, m_relayId, wrapIndex, AUDIO_KBPS, medium, codec,
                                                  clockRate(subsession));
        } else if (codec == "L16") {
            assembler = L16FrameAssembler::createNew(m_session, m_relayId, env, source);
            m_multiplexor->addNewAudioSource(assembler, 253);
            wrap = createObject<RTPSourceWrapL16>(source, rtcp, m_relayId, wrapIndex, AUDIO_KBPS, medium, codec,
                                                  clockRate(subsession));
        }
        // Only assemblers that feed the multiplexor are listed. A list that is not empty makes a
        // later MP2T stream be refused, and detachChain and cleanUp work through it.
        if (assembler != nullptr)
            m_assemblers.push_back(assembler);
    }
    if (assembler == nullptr) {
        VELTORA_LOG_ERROR(logger, sessionTag() << " RTSP CONNECT: " << refusal << codec);
        // Wanting 0 bytes makes the size test below leave a refused stream's socket as it is.
        wantedBuffer = 0;
    } else {
        // The assembler reports its frames under sourceIndex. That is also the position of the
        // entry pushed next, so both have to advance together: notifyReadFrame uses the index on
        // m_frameCounts.
        assembler->setRTPNotification(std::dynamic_pointer_cast<RTPNotification>(m_self.lock()), sourceIndex);
        m_frameCounts.push_back(FRAME_COUNT{codec, 0, 0});
        ++sourceIndex;
        m_sourceWraps.push_back(wrap);
        m_qosMeasurements.push_back(createObject<QOSMeasurement>(getEnv(), wrap, m_session, QOS_INTERVAL_US));
        if (rtcp != nullptr)
            rtcp->setSRHandler(BaseFrameAssembler::clientSRTask, assembler);
        assembler->m_hiLatency = m_streamingEnv->hiLatency();
    }
    ++wrapIndex;

    if (rtcp != nullptr)
        rtcp->setByeHandler(subsessionByeHandler, this, True /* active participants only */);
    // With high latency any delay but 0 is replaced, for example 100000 by 2000000 microseconds,
    // which is 2 s. A delay of 0 stays 0 in both cases.
    uint32_t threshold = m_rtpReorderingDelay;
    if (m_streamingEnv->hiLatency() && threshold != 0)
        threshold = REORDERING_HI_LATENCY_US;
    source->setPacketReorderingThresholdTime(threshold);

    const int socket = source->RTPgs()->socketNum();
    const unsigned size = getReceiveBufferSize(env, socket);
    // A buffer is enlarged here but not shrunk. The system may grant less than was asked for, so
    // the highest size is taken from the grant: with 200000 present, 1000000 wanted and 400000
    // granted, 400000 is recorded.
    if (wantedBuffer > size) {
        const unsigned granted = setReceiveBufferTo(env, socket, wantedBuffer);
        VELTORA_LOG_DEBUG(logger, sessionTag() << " LIVE555: Changed socket receive buffer size for the \"" << medium
                                               << "/" << codec << "\" subsession from " << size << " to " << granted
                                               << " bytes\n");
        if (granted > m_udpSocketSizeHighest)
            m_udpSocketSizeHighest = granted;
    } else if (size > m_udpSocketSizeHighest) {
        m_udpSocketSizeHighest = size;
    }
    VELTORA_LOG_INFO(logger, sessionTag() << " LIVE555: RTP SOCKET SIZE = " << getReceiveBufferSize(env, socket)
                                          << ", DELAY = " << threshold << " microseconds\n");
}

void RTSPClientForTS::sendNextSetup()
{
    // Needs a queue that is not empty. The front entry stays queued until handleSetup takes it
    // off, and each SETUP gets an answer limit of its own. The exchange is opened before the send,
    // so that an answer inside the send is not taken for a late one.
    beginExchange(SETUP);
    m_rtspClient->sendSetupCommand(*m_setupQueue.front(), clientResponseSetup, False /* not outgoing */,
                                   m_rxTCP ? True : False, False /* no forced multicast */, nullptr);
}

void RTSPClientForTS::handleSetup(int resultCode, char* resultString)
{
    // The queue is tested too, because the front entry is what tells which stream this answer
    // belongs to.
    if (m_exchange != SETUP || m_setupQueue.empty()) {
        VELTORA_LOG_ERROR(logger, sessionTag() << " RTSP SETUP: late answer " << resultCode << " ignored");
        return;
    }
    endExchange();
    MediaSubsession* subsession = m_setupQueue.front();
    m_setupQueue.pop_front();
    if (resultCode != 0) {
        VELTORA_LOG_ERROR(logger, sessionTag() << " RTSP SETUP: FAILED");
        VELTORA_LOG_ERROR(logger, sessionTag() << " RTSP SETUP: \"" << subsession->mediumName() << "/"
                                               << subsession->codecName() << "\" answered " << resultCode << " "
                                               << (resultString != nullptr ? resultString : ""));
        // Only remembered here. If the second of three streams is refused, the third SETUP still
        // goes out, and the failure is reported after its answer.
        m_setupFailed = true;
    } else {
        noteStreamSocket();
        VELTORA_LOG_DEBUG(logger, sessionTag() << " RTSP SETUP: SUCCEEDED");
        VELTORA_LOG_DEBUG(logger, sessionTag() << (m_rxTCP ? " TCP LIVE555: " : " UDP LIVE555: ") << "Setup \""
                                               << subsession->mediumName() << "/" << subsession->codecName()
                                               << "\" subsession (client ports " << subsession->clientPortNum() << "-"
                                               << subsession->clientPortNum() + 1 << ")\n");
    }
    if (!m_setupQueue.empty()) {
        sendNextSetup();
        return;
    }
    // One completion per connection: a refused SETUP fails it as a whole.
    if (m_setupFailed) {
        reportConnect(false);
        return;
    }
    VELTORA_LOG_DEBUG(logger, sessionTag() << " RTSP SETUP COMPLETED - HANDLE COMPLETION NOW");
    reportConnect(true);
}

// ---------------------------------------------------------------- output

void RTSPClientForTS::addDestinationTarget(std::shared_ptr<StreamTarget> target)
{
    m_destinations.push_back(std::move(target));
}

uint32_t RTSPClientForTS::allocateLocalPort()
{
    // The port handed out was chosen by the previous call; this one already looks for the next.
    // Steps of two leave the port after each one to RTCP, which startStreaming sends to port + 1.
    const uint32_t port = s_nextLocalPort;
    s_usedLocalPorts.insert(port);
    // The next port: the following even one, from the first again after
    // the last, skipping ports in use (all in use: the next one regardless).
    auto following = [](uint32_t at) { return at + 2 > LOCAL_PORT_LAST ? LOCAL_PORT_FIRST : at + 2; };
    // Were the range 6000 to 6010, with 6000 handed out now and 6002 still in use, the search
    // would pass over 6002 and keep 6004 for the next call. After 6010 it would go on at 6000.
    uint32_t candidate = following(port);
    // The limit on tries is one full round of the range, six ports in that example, so the search
    // ends even when all of them are in use.
    for (uint32_t tries = 0; tries <= (LOCAL_PORT_LAST - LOCAL_PORT_FIRST) / 2 && s_usedLocalPorts.count(candidate);
         ++tries)
        candidate = following(candidate);
    s_nextLocalPort = s_usedLocalPorts.count(candidate) ? following(port) : candidate;
    return port;
}

void RTSPClientForTS::releaseLocalPort()
{
    // 0 marks a client that holds no local port, because it had destinations or has already given
    // the port back.
    if (m_localPort == 0)
        return;
    if (s_usedLocalPorts.erase(m_localPort) != 0)
        VELTORA_LOG_INFO(logger, sessionTag() << " -> (RTP/TS) USED LOCAL PORT " << m_localPort << " REMOVED");
    else
        VELTORA_LOG_ERROR(logger, sessionTag() << " -> (RTP/TS) USED LOCAL PORT " << m_localPort
                                               << " NOT FOUND IN USED SET!");
    m_localPort = 0;
}

bool RTSPClientForTS::startStreaming()
{
    VELTORA_LOG_DEBUG(logger, sessionTag() << " -> START STREAMING ...");
    // Tested before a port is taken or a socket opened, so a refusal here leaves nothing to undo.
    if (m_rtspClient == nullptr || m_mediaSession == nullptr) {
        VELTORA_LOG_ERROR(logger, sessionTag() << " RTSP startStreaming failed!");
        return false;
    }
    std::string address = LOCAL_ADDRESS;
    uint32_t port = 0;
    // Without destinations the output goes to the loopback address, on a port of this client's
    // own, which cleanUp gives back through releaseLocalPort.
    if (m_destinations.empty()) {
        m_localPort = allocateLocalPort();
        port = m_localPort;
    } else {
        address = m_destinations.front()->m_ip;
        // Keeps the low 16 bits, the width of a UDP port.
        port = m_destinations.front()->m_port & 0xFFFF;
    }
    UsageEnvironment& env = *getEnv();
    if (m_streamingEnv->txProtocol() == NETWORK_PROTOCOL_RTP) {
        m_rtpGroupsock = outputSocket(env, address, port);
        // RTCP goes to the port after the media port, so media sent to 5004 have their RTCP at
        // 5005.
        m_rtcpGroupsock = outputSocket(env, address, port + 1);
        VELTORA_LOG_INFO(logger, sessionTag() << " -> (RTP/TS) ADDING SESSION - IP: " << address << ", PORT: " << port);
        // Begins at 0 although both sockets already send to the first destination, since that one
        // may need an ANNOUNCE as well. Only the later ones are added to the sockets.
        for (size_t i = 0; i < m_destinations.size(); ++i) {
            const auto& target = m_destinations[i];
            if (i > 0) {
                const sockaddr_storage other = ipv4(target->m_ip);
                const portNumBits otherPort = static_cast<portNumBits>(target->m_port & 0xFFFF);
                m_rtpGroupsock->addDestination(other, Port(otherPort), 0);
                m_rtcpGroupsock->addDestination(other, Port(static_cast<portNumBits>(otherPort + 1)), 0);
                VELTORA_LOG_INFO(logger, sessionTag() << " -> (RTP/TS) ADDING SESSION - IP: " << target->m_ip
                                                      << ", PORT: " << otherPort);
            }
            // A multicast group is not a single host that could take an ANNOUNCE, so just the
            // unicast targets are announced and kept for the repeats.
            if (!isMulticast(target->m_ip)) {
                announceToRemoteRtsp(target);
                m_announcedTargets.push_back(target);
            }
        }
        if (!m_announcedTargets.empty())
            scheduleNextWakeForRTSPAnnounce();
        // The first flag lets one RTP packet carry several frames of the stream; the second turns
        // off live555's usual marker bit rule.
        m_rtpSink = SimpleRTPSink::createNew(env, m_rtpGroupsock, RTP_PAYLOAD_TYPE_MP2T, RTP_FREQUENCY, "video",
                                             "mp2t", 1, True, False);
        m_rtpSink->setPacketSizes(MAX_UDP_PACKET_SIZE, MAX_UDP_PACKET_SIZE);
        const std::string cname = "RELAY_" + m_session + "_" + std::to_string(rand());
        // With a sink and no source given, the instance sends sender reports for the output. It
        // refers to the sink, so stopStreaming closes it before the sink.
        m_rtcpInstance = RTCPInstance::createNew(env, m_rtcpGroupsock, RTCP_BANDWIDTH_KBPS,
                                                 reinterpret_cast<const unsigned char*>(cname.c_str()), m_rtpSink,
                                                 nullptr, False);
    } else {
        m_rtpGroupsock = outputSocket(env, address, port);
        VELTORA_LOG_INFO(logger, sessionTag() << " -> (UDP/TS) ADDING SESSION - IP: " << address << ", PORT: " << port);
        // Begins at 1, because outputSocket has already set the first destination and plain UDP
        // has no ANNOUNCE to send to it.
        for (size_t i = 1; i < m_destinations.size(); ++i) {
            const auto& target = m_destinations[i];
            const portNumBits otherPort = static_cast<portNumBits>(target->m_port & 0xFFFF);
            m_rtpGroupsock->addDestination(ipv4(target->m_ip), Port(otherPort), 0);
            VELTORA_LOG_INFO(logger, sessionTag() << " -> (UDP/TS) ADDING SESSION - IP: " << target->m_ip
                                                  << ", PORT: " << otherPort);
        }
        m_udpSink = BasicUDPSink::createNew(env, m_rtpGroupsock, UDP_SINK_MAX_BYTES);
    }
    beginExchange(PLAY);
    // live555 answers a request it cannot send inside the call: that
    // refusal is this call's false, not a second report.
    m_sendingPlay = true;
    // Start 0.0 and end -1.0 ask for the stream from its beginning with no end set, and scale 1.0
    // for normal speed.
    const unsigned sent = m_rtspClient->sendPlayCommand(*m_mediaSession, clientResponsePlay, 0.0, -1.0, 1.0, nullptr);
    m_sendingPlay = false;
    // live555 returns 0 for a request it could not send. Without endExchange the answer limit
    // could still run out later and report a second failure for this start.
    if (sent == 0) {
        endExchange();
        VELTORA_LOG_ERROR(logger, sessionTag() << " RTSP startStreaming failed!");
        return false;
    }
    VELTORA_LOG_DEBUG(logger, sessionTag() << " -> START STREAMING ... SEND PLAY COMMAND");
    return true;
}

void RTSPClientForTS::handlePlay(int resultCode, char* resultString)
{
    if (m_exchange != PLAY) {
        VELTORA_LOG_ERROR(logger, sessionTag() << " RTSP PLAY: late answer " << resultCode << " ignored");
        return;
    }
    endExchange();
    if (resultCode != 0) {
        VELTORA_LOG_ERROR(logger, sessionTag() << " RTSP PLAY: FAILED");
        VELTORA_LOG_ERROR(logger, sessionTag() << " RTSP PLAY: " << m_url << " answered " << resultCode << " "
                                               << (resultString != nullptr ? resultString : ""));
        // While startStreaming is still sending, its return value carries the refusal and the
        // relay makes the report.
        if (!m_sendingPlay)
            reportPlay(false);
        return;
    }
    VELTORA_LOG_DEBUG(logger, sessionTag() << " RTSP PLAY: SUCCEEDED");
    // startStreaming made one of the two sinks, so whether the RTP one exists tells the transport.
    const bool rtp = m_rtpSink != nullptr;
    FramedSource* stream = nullptr;
    // For plain UDP a packet assembler is put before the sink, around the MP2T assembler or the
    // simple multiplexor; the T-STD chain feeds either sink as it is. The packet assembler is
    // stored while it is chosen, since cleanUp closes its input through it.
    if (m_mp2tAssembler != nullptr)
        stream = rtp ? static_cast<FramedSource*>(m_mp2tAssembler)
                     : (m_udpPacketAssembler =
                            UDPPacketAssembler::createNew(m_session, m_relayId, *getEnv(), m_mp2tAssembler));
    else if (m_tsFramer != nullptr)
        stream = m_tsFramer;
    else if (m_delayFramer != nullptr)
        stream = m_delayFramer;
    else if (m_multiplexor != nullptr)
        stream = rtp ? static_cast<FramedSource*>(m_multiplexor)
                     : (m_udpPacketAssembler =
                            UDPPacketAssembler::createNew(m_session, m_relayId, *getEnv(), m_multiplexor));
    MediaSink* sink = rtp ? static_cast<MediaSink*>(m_rtpSink) : static_cast<MediaSink*>(m_udpSink);
    if (stream == nullptr || sink == nullptr) {
        VELTORA_LOG_ERROR(logger, sessionTag() << " RTSP PLAY: no stream or no output to play");
        reportPlay(false);
        return;
    }
    // From here the sink drives the chain: it asks its source for data, and the request passes
    // back to the RTP sources.
    sink->startPlaying(*stream, afterPlaying, this);
    for (const auto& qos : m_qosMeasurements) {
        // The listeners are copied before the first check is scheduled, so that its result already
        // has somewhere to go.
        copyListeners(qos);
        qos->scheduleCheck();
    }
    VELTORA_LOG_DEBUG(logger, sessionTag() << (rtp ? " RTP startStreaming success!" : " UDP startStreaming success!"));
    reportPlay(true);
}

// Runs when the sink's source ends. It leaves the chain standing; stopStreaming and cleanUp take
// it down.
void RTSPClientForTS::afterPlaying(void* clientData)
{
    auto* self = static_cast<RTSPClientForTS*>(clientData);
    VELTORA_LOG_INFO(logger, self->sessionTag() << " afterPlaying called, RELAY ID: " << self->m_relayId);
}

// Ends in one of two ways. With a session whose connection still stands, a TEARDOWN goes out, and
// its answer or the answer limit brings the clean-up and the report. Otherwise both happen before
// this returns, with a teardown result of false. The return value is true either way.
bool RTSPClientForTS::stopStreaming()
{
    VELTORA_LOG_DEBUG(logger, sessionTag() << " RTSP SERVER removeServerMediaSession");
    // Only the session this client registered: a refused duplicate of a
    // live relay has the same name and must leave the live one alone.
    if (m_sessionAdded)
        m_streamingEnv->removeRTSPSession(m_session);
    // The output is closed first, so that no sink pulls the chain while it is taken apart. The
    // groupsocks stay until cleanUp.
    if (m_rtcpInstance != nullptr)
        Medium::close(m_rtcpInstance);
    m_rtcpInstance = nullptr;
    if (m_rtpSink != nullptr)
        Medium::close(m_rtpSink);
    m_rtpSink = nullptr;
    if (m_udpSink != nullptr)
        Medium::close(m_udpSink);
    m_udpSink = nullptr;
    if (m_rtspClient != nullptr)
        VELTORA_LOG_DEBUG(logger, sessionTag() << " RTSP CLIENT teardownMediaSession");
    // The session ends here: the close of its connection is no news, and
    // the quiet of sources that no sink pulls any more is not the source's.
    unwatchStreamSocket();
    if (m_watchdogTask != nullptr)
        m_streamingEnv->scheduler()->unscheduleDelayedTask(m_watchdogTask);
    m_watchdogTask = nullptr;
    const bool session = m_rtspClient != nullptr && m_mediaSession != nullptr;
    if (session && !streamConnectionClosed()) {
        // The media that come until the source handles the TEARDOWN are
        // read from the RTP sources and dropped. The chain is cut from them
        // first: one that reads ahead on its own (the T-STD delay framer
        // pulls its multiplexor on its own timer) would read a source the
        // drain reads, and a source read twice at once aborts the process.
        detachChain();
        drainUnreadSources();
        beginExchange(TEARDOWN);
        m_rtspClient->sendTeardownCommand(*m_mediaSession, clientResponseTeardown, nullptr);
        return true;
    }
    if (session)
        VELTORA_LOG_INFO(logger, sessionTag() << " RTSP TEARDOWN: not sent, the source closed the connection "
                                                 "and its session with it");
    // An exchange may still be open, for example a DESCRIBE without an answer. Its limit would
    // otherwise run out later and report a failed connect after the teardown.
    endExchange();
    cleanUp();
    reportTeardown(false);
    return true;
}

void RTSPClientForTS::detachChain()
{
    // stopGettingFrames comes first, to take back a read still waiting at the RTP source.
    // Detaching then cuts the link, so that closing the filter later does not close a source that
    // belongs to the media session.
    for (FramedFilter* filter : m_assemblers) {
        filter->stopGettingFrames();
        filter->detachInputSource();
    }
    // The MP2T assembler is not in m_assemblers and needs the same two steps of its own.
    if (m_mp2tAssembler != nullptr) {
        m_mp2tAssembler->stopGettingFrames();
        m_mp2tAssembler->detachInputSource();
    }
}

void RTSPClientForTS::handleTeardown(int resultCode, char* resultString)
{
    if (m_exchange != TEARDOWN) {
        VELTORA_LOG_ERROR(logger, sessionTag() << " RTSP TEARDOWN: late answer " << resultCode << " ignored");
        return;
    }
    endExchange();
    if (resultCode != 0)
        VELTORA_LOG_ERROR(logger, sessionTag() << " RTSP TEARDOWN: FAILED " << resultCode << " "
                                               << (resultString != nullptr ? resultString : ""));
    else
        VELTORA_LOG_DEBUG(logger, sessionTag() << " RTSP TEARDOWN: SUCCEEDED");
    // A refused TEARDOWN is cleaned up just like a granted one; the answer decides only the flag
    // in the report.
    cleanUp();
    reportTeardown(resultCode == 0);
}

// Takes down the chain, the sockets, the session, the client and the timers, and resets what a new
// connection starts from. Members are cleared as they are released, so the destructor's call after
// a stop that has already cleaned up finds nothing left to close.
void RTSPClientForTS::cleanUp()
{
    VELTORA_LOG_DEBUG(logger, sessionTag() << " RTSP CLIENT clean up");
    // The assemblers' inputs are the media session's RTP sources: detached
    // first, closed with the session below.
    for (FramedFilter* filter : m_assemblers) {
        static_cast<BaseFrameAssembler*>(filter)->detachInputSource();
        Medium::close(filter);
    }
    m_assemblers.clear();
    if (m_mp2tAssembler != nullptr)
        m_mp2tAssembler->detachInputSource();
    if (m_udpPacketAssembler != nullptr) {
        Medium::close(m_udpPacketAssembler); // and its input: the MPEG-TS assembler or the multiplexor
        // The input closed along with the packet assembler has to lose its pointer, or the code
        // below would close it a second time.
        if (m_mp2tAssembler != nullptr)
            m_mp2tAssembler = nullptr;
        else
            m_multiplexor = nullptr;
        m_udpPacketAssembler = nullptr;
    }
    dropMultiplexor();
    if (m_mp2tAssembler != nullptr)
        Medium::close(m_mp2tAssembler);
    m_mp2tAssembler = nullptr;
    if (m_rtcpInstance != nullptr)
        Medium::close(m_rtcpInstance);
    m_rtcpInstance = nullptr;
    // live555 leaves a groupsock to whoever made it. The two are deleted after everything that
    // sends through them: the RTCP instance was closed just above and the sinks by stopStreaming.
    delete m_rtpGroupsock;
    m_rtpGroupsock = nullptr;
    delete m_rtcpGroupsock;
    m_rtcpGroupsock = nullptr;
    leaveClosedStreamSocket();
    forgetStreamSocket();
    m_streamConnectionClosed = false;
    closeMediaSession();
    if (m_rtspClient != nullptr)
        Medium::close(m_rtspClient);
    m_rtspClient = nullptr;
    m_sourceWraps.clear();
    m_setupQueue.clear();
    releaseLocalPort();
    m_destinations.clear();
    m_announcedTargets.clear();
    m_frameCounts.clear();
    m_idleChecks = 0;
    // Both tasks carry a bare pointer to this client, so neither may stay scheduled past the
    // clean-up.
    TaskScheduler* scheduler = m_streamingEnv->scheduler();
    if (m_announceTask != nullptr)
        scheduler->unscheduleDelayedTask(m_announceTask);
    m_announceTask = nullptr;
    if (m_watchdogTask != nullptr)
        scheduler->unscheduleDelayedTask(m_watchdogTask);
    m_watchdogTask = nullptr;
    closeAnnounceClients();
    m_qosMeasurements.clear();
    // Lets the next connection register its session anew, once its sources deliver.
    m_sessionAdded = false;
    m_udpSocketSizeHighest = 0;
    m_byeReceived = false;
}

RTPSink* RTSPClientForTS::getRTPSink()
{
    return m_rtpSink;
}

RTCPInstance* RTSPClientForTS::getRTCPInstance()
{
    return m_rtcpInstance;
}

bool RTSPClientForTS::isStreaming() const
{
    // Counts of 12 and 0 give false, 12 and 1 give true. An empty list gives true as well, so the
    // answer means something only once sources have been accepted.
    for (const auto& count : m_frameCounts)
        if (count.frameCount == 0)
            return false;
    return true;
}

// ---------------------------------------------------------------- announce

std::string RTSPClientForTS::announceURL(const StreamTarget& target) const
{
    // The control name and the target name together make the path: main and news give
    // main_news.sdp, which keeps several targets on one host apart.
    return "rtsp://" + target.m_ip + ":554/" + m_controlName + "_" + target.m_name + ".sdp";
}

std::string RTSPClientForTS::announceSDP(const StreamTarget& target)
{
    // 33 is the static RTP payload type for MPEG transport streams and the one the RTP sink uses,
    // so the description needs no rtpmap line.
    return "v=0\r\nc=IN IP4 " + target.m_ip + "\r\nm=video " + std::to_string(target.m_port) +
           " RTP/AVP 33\r\na=control:trackID=1\r\n";
}

void RTSPClientForTS::announceToRemoteRtsp(std::shared_ptr<StreamTarget> target)
{
    const std::string url = announceURL(*target);
    RTSPClientProxy* proxy = RTSPClientProxy::createNew(*getEnv(), url.c_str(), 0, "RTSPClientForAnnounce", 0, -1);
    // A target whose client cannot be made is passed over; the next round tries it again.
    if (proxy == nullptr)
        return;
    proxy->m_owner = std::static_pointer_cast<RTSPClientConnect>(m_self.lock());
    // handleAnnounce knows the proxy by the address of this string, not by its text, since clients
    // of two rounds may hold the same URL at once.
    proxy->m_announceURL = url;
    // Listed before the send, so that an answer given inside it finds the proxy and takes it off
    // again.
    m_announceClients.push_back(proxy);
    // A refusal may be answered (and the proxy closed) inside this call.
    proxy->sendAnnounceCommand(announceSDP(*target).c_str(), clientResponseAnnounce, nullptr);
}

void RTSPClientForTS::closeAnnounceClients()
{
    for (RTSPClientProxy* proxy : m_oldAnnounceClients)
        Medium::close(proxy);
    m_oldAnnounceClients.clear();
    for (RTSPClientProxy* proxy : m_announceClients)
        Medium::close(proxy);
    m_announceClients.clear();
}

void RTSPClientForTS::scheduleNextWakeForRTSPAnnounce()
{
    // This period follows the time scale, which the answer limit in beginExchange does not.
    m_announceTask = m_streamingEnv->scheduler()->scheduleDelayedTask(StreamingEnv::scaledDelay(ANNOUNCE_PERIOD_US),
                                                                      wakeUpForRTSPAnnounce, this);
}

void RTSPClientForTS::wakeUpForRTSPAnnounce(void* clientData)
{
    auto* self = static_cast<RTSPClientForTS*>(clientData);
    self->m_announceTask = nullptr;
    // An ANNOUNCE still unanswered a whole round after the one it was sent
    // in is given up and its client (and connection) closed: a destination
    // that never answers would otherwise leave one more open client every
    // 30 s for as long as the relay runs.
    for (RTSPClientProxy* proxy : self->m_oldAnnounceClients) {
        VELTORA_LOG_INFO(logger, self->sessionTag() << " -> (RTP/TS) NO ANSWER TO ANOUNCE " << proxy->m_announceURL
                                                    << ", GIVEN UP");
        Medium::close(proxy);
    }
    // The clients of the last round get one more round to be answered. Without time scaling, an
    // ANNOUNCE sent at 0 s moves to the old list at 30 s and is given up at 60 s.
    self->m_oldAnnounceClients.swap(self->m_announceClients);
    // After the swap this list holds the proxies closed just above, so it is emptied before the
    // new round adds its own.
    self->m_announceClients.clear();
    for (const auto& target : self->m_announcedTargets)
        self->announceToRemoteRtsp(target);
    self->scheduleNextWakeForRTSPAnnounce();
}

void RTSPClientForTS::handleAnnounce(int resultCode, std::string& url)
{
    // The URL is the answering client's own: it tells which one closes now.
    for (auto* list : {&m_announceClients, &m_oldAnnounceClients})
        list->remove_if([&url](RTSPClientProxy* proxy) { return &proxy->m_announceURL == &url; });
    // Whatever the result, the proxy is now off both lists, so neither the next round nor
    // closeAnnounceClients closes it again. A target that refused is announced afresh in the next
    // round.
    if (resultCode != 0)
        VELTORA_LOG_INFO(logger, sessionTag() << " -> (RTP/TS) FAILED ANOUNCE TO DSS, MSG: " << getEnv()->getResultMsg()
                                              << ", CHECK PERMISSIONS ON REMOTE SERVER");
    else
        VELTORA_LOG_DEBUG(logger, sessionTag() << " -> (RTP/TS) ANOUNCE SUCCEEDED TO DSS " << url);
}

// ---------------------------------------------------------------- frames and the idle watch

void RTSPClientForTS::notifyReadFrame(unsigned sourceIndex)
{
    // The index is valid only while the counts of its connection exist; cleanUp empties them.
    if (sourceIndex >= m_frameCounts.size()) {
        VELTORA_LOG_ERROR(logger, sessionTag() << " -> ERROR! Invalid source ID for notifyReadFrame from src "
                                               << sourceIndex);
        return;
    }
    ++m_frameCounts[sourceIndex].frameCount;
    // The session is offered over RTSP once all sources have delivered: with counts 40 and 0
    // nothing happens, and the first frame of the second source adds it. The flag keeps this to
    // once per connection, and plain UDP output is not offered at all.
    if (!m_sessionAdded && isStreaming() && m_streamingEnv->txProtocol() == NETWORK_PROTOCOL_RTP) {
        VELTORA_LOG_DEBUG(logger, sessionTag() << " Adding RTSP session");
        m_streamingEnv->addRTSPSession(m_session, std::dynamic_pointer_cast<RTPTarget>(m_self.lock()));
        m_sessionAdded = true;
    }
}

void RTSPClientForTS::scheduleWatchdogCheck()
{
    VELTORA_LOG_DEBUG(logger, sessionTag() << " -> Next scheduleWatchdogCheck in: " << IDLE_CHECK_US);
    m_watchdogTask =
        m_streamingEnv->scheduler()->scheduleDelayedTask(m_watchdogTiming.arm(), wakeUpForWatchdogCheck, this);
}

void RTSPClientForTS::wakeUpForWatchdogCheck(void* clientData)
{
    if (clientData != nullptr)
        static_cast<RTSPClientForTS*>(clientData)->checkReadStatus();
}

void RTSPClientForTS::checkReadStatus()
{
    GLOBAL_ERROR_LAST_RTP_RELAY_ID = static_cast<int32_t>(m_relayId);
    // This task has just fired, so its handle is dropped before a clean-up could unschedule it.
    m_watchdogTask = nullptr;
    // What the sources sent and waits unread in the loop's sockets is no
    // idleness (see IdleCheckTiming): after a stall of this process the
    // loop runs the checks that fell due before it reads what came
    // meanwhile, and a healthy relay would be restarted.
    int64_t lateMs = -1;
    // A result other than 0 is the delay until the next look. Nothing is judged on that path, and
    // the counts of the last check stay as they were.
    if (const int64_t again = m_watchdogTiming.lookAgainIn(*m_streamingEnv->scheduler(), lateMs)) {
        if (m_watchdogTiming.muchLate(lateMs))
            VELTORA_LOG_INFO(logger, sessionTag() << " -> checkReadStatus " << lateMs
                                                  << " ms late, input waits unread: judged once it is read");
        m_watchdogTask = m_streamingEnv->scheduler()->scheduleDelayedTask(again, wakeUpForWatchdogCheck, this);
        return;
    }
    for (const auto& count : m_frameCounts)
        VELTORA_LOG_DEBUG(logger, sessionTag() << " -> checkReadStatus " << count.sourceName << ", last = "
                                               << count.lastCheckCount << ", now = " << count.frameCount
                                               << ", inac = " << m_idleChecks);
    VELTORA_LOG_DEBUG(logger, sessionTag() << " -> checkReadStatus, inac = " << m_idleChecks);
    if (leaveClosedStreamSocket())
        reportSourceLost();

    std::shared_ptr<EventError> error;
    if (!m_frameCounts.empty()) {
        // The first source without any frame yet, and the first without a new frame since the last
        // check. A source at 0 frames fits both, as its last count is 0 too, so never is tested
        // first; otherwise a stream still starting up would not get its three checks.
        const FRAME_COUNT* never = nullptr;
        const FRAME_COUNT* quiet = nullptr;
        for (const auto& count : m_frameCounts) {
            if (never == nullptr && count.frameCount == 0)
                never = &count;
            if (quiet == nullptr && count.frameCount == count.lastCheckCount)
                quiet = &count;
        }
        if (never != nullptr) {
            // If DESCRIBE is answered before the first check, the error comes at the third, about
            // 15 s after the connection began. The count is not set back when frames arrive, only
            // by cleanUp.
            if (++m_idleChecks >= IDLE_CHECKS_BEFORE_ERROR) {
                error = createObject<EventError>("Relay " + m_session +
                                                     " is idle, no data was received from server for source " +
                                                     never->sourceName,
                                                 m_relayId);
                VELTORA_LOG_ERROR(logger, sessionTag() << " -> ERROR checkReadStatus, incoming session is idle");
            }
        } else if (quiet != nullptr) {
            // A source that had 500 frames at the last check and still has 500 now is reported at
            // once, without further checks.
            error = createObject<EventError>("Relay " + m_session + " is idle on source " + quiet->sourceName,
                                             m_relayId);
            VELTORA_LOG_ERROR(logger, sessionTag() << " -> ERROR checkReadStatus, incoming session is idle on source "
                                                   << quiet->sourceName);
        }
    }
    // The watch ends with an error; initConnection starts it again for the next connection.
    if (!error)
        scheduleWatchdogCheck();
    for (auto& count : m_frameCounts)
        count.lastCheckCount = count.frameCount;
    if (error) {
        // The event goes out last, when the counts and the timer are settled, in case a listener
        // acts on this client inside the call.
        m_idle = true;
        broadcast(error);
    }
}

void RTSPClientForTS::getURLs(std::vector<std::string>& urls)
{
    // RTP output is also served over RTSP, so the URLs on this host's own addresses come first,
    // then the destinations and the announced targets. Plain UDP has just its destinations.
    if (m_streamingEnv->txProtocol() == NETWORK_PROTOCOL_RTP) {
        fillURLsFromLocalIPs(true, urls);
        for (const auto& target : m_destinations)
            urls.push_back("rtp://" + target->m_ip + ":" + std::to_string(target->m_port));
        // Unlike announceURL this leaves out the port, 554 being the RTSP default, and the .sdp
        // ending.
        for (const auto& target : m_announcedTargets)
            urls.push_back("rtsp://" + target->m_ip + "/" + m_controlName + "_" + target->m_name);
    } else {
        for (const auto& target : m_destinations)
            urls.push_back("udp://" + target->m_ip + ":" + std::to_string(target->m_port));
    }
}

} // namespace Veltora
