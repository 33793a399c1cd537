/*
 * Turns live555's callback-driven RTSP requests into blocking calls. A caller starts an exchange,
 * sends a request and runs the event loop; the answer handler, or the timer when none comes,
 * records the outcome and raises the watch variable that ends the loop. The answer to DESCRIBE
 * builds the source wraps and a queue of subsessions, and each SETUP answer then sends the next
 * SETUP from inside the same loop. The current exchange is the shared state that tells an awaited
 * answer from a late one. Connecting comes first, then playing, then stopping, and the clean-up
 * leaves the object ready for another connection.
 */
#include "RTSPClientForES.h"

#include "ReceivedMediaSession.h"
#include "WakeableScheduler.h"
#include "createObject.h"

#include <BasicUsageEnvironment.hh>
#include <GroupsockHelper.hh>
#include <liveMedia.hh>

#include <cstdlib>

namespace Veltora {

namespace {

// No scheduler tick: the client's watch variable is raised on its loop's own
// thread (answers, limits), and a reception thread's stop wakes the loop.
const unsigned SCHEDULER_GRANULARITY_US = 0;

} // namespace

// An idle client holds no scheduler or environment; initConnection makes both. The watch variable
// starts at 1, the value that means no exchange is running.
RTSPClientForES::RTSPClientForES(const std::string& controlName, const std::string& session, unsigned relayId,
                                 std::shared_ptr<NicEnum> nicEnum, unsigned port, bool rxTCP, bool txTCP)
    : RTSPClientConnect(controlName, session, relayId, std::move(nicEnum), port, rxTCP, txTCP),
      m_taskScheduler(nullptr), m_env(nullptr), m_watchVariable(1), m_exchange(NONE), m_exchangeOk(false),
      m_setupFailed(false), m_teardownForRelay(false), m_teardownReported(false), m_answerLimit(nullptr)
{
}

RTSPClientForES::~RTSPClientForES()
{
    // This has to precede stopStreaming, because the TEARDOWN answer is handled inside the loop
    // which that call runs.
    if (m_rtspClient != nullptr)
        m_rtspClient->m_closingOwner = this;
    stopStreaming();
    VELTORA_LOG_DEBUG(logger, sessionTag() << " RTSPClientForES destroyed");
}

BasicUsageEnvironment* RTSPClientForES::getEnv() const
{
    // Null while the client is idle, that is before initConnection and after cleanUp.
    return m_env;
}

void RTSPClientForES::getURLs(std::vector<std::string>& urls)
{
    fillURLsFromLocalIPs(false, urls);
}

const char* RTSPClientForES::exchangeName(Exchange exchange)
{
    switch (exchange) {
    case DESCRIBE: return "DESCRIBE";
    case SETUP: return "SETUP";
    case PLAY: return "PLAY";
    case TEARDOWN: return "TEARDOWN";
    default: return "none";
    }
}

// Call this before sending the request, not after. live555 may run the answer handler inside the
// send call, and a handler drops its answer unless m_exchange already names it; clearing the watch
// variable afterwards would also erase that handler's result.
void RTSPClientForES::beginExchange(Exchange exchange)
{
    m_exchange = exchange;
    m_exchangeOk = false;
    m_watchVariable = 0;
    armAnswerLimit();
}

void RTSPClientForES::armAnswerLimit()
{
    // Removing the old timer first keeps at most one pending. A null token is harmless here, and
    // live555 sets the token to null after removal.
    m_taskScheduler->unscheduleDelayedTask(m_answerLimit);
    // An answer limit: never shortened by the time scale.
    m_answerLimit = m_taskScheduler->scheduleDelayedTask(static_cast<int64_t>(ANSWER_LIMIT_SECONDS) * 1000000,
                                                         answerLimitReached, this);
}

// Timer callback, run by the event loop in place of an answer handler. It ends the exchange as
// failed, so waitForAnswer returns false just as it does for a refused request.
void RTSPClientForES::answerLimitReached(void* self)
{
    auto* client = static_cast<RTSPClientForES*>(self);
    // The task has fired and its token is spent, so it is forgotten before anyone tries to
    // unschedule it.
    client->m_answerLimit = nullptr;
    VELTORA_LOG_ERROR(logger, client->sessionTag() << " RTSP " << exchangeName(client->m_exchange)
                                                   << ": NO ANSWER FROM " << client->m_url << " WITHIN "
                                                   << ANSWER_LIMIT_SECONDS << " s, giving it up");
    client->m_exchange = NONE; // a late answer is ignored
    client->m_exchangeOk = false;
    client->m_watchVariable = 1;
}

// Called by the answer handlers from inside the loop. The timer stays armed here; waitForAnswer
// removes it once the loop has returned.
void RTSPClientForES::endExchange(bool ok)
{
    m_exchange = NONE;
    m_exchangeOk = ok;
    m_watchVariable = 1;
}

// `what` is the URL or the quoted medium/codec of a subsession. A null result string is logged as
// empty text.
void RTSPClientForES::logFailure(const char* request, const std::string& what, int resultCode, const char* resultString)
{
    VELTORA_LOG_ERROR(logger, sessionTag() << " RTSP " << request << ": FAILED");
    VELTORA_LOG_ERROR(logger, sessionTag() << " RTSP " << request << ": " << what << " answered " << resultCode << " "
                                           << (resultString != nullptr ? resultString : ""));
}

bool RTSPClientForES::waitForAnswer()
{
    // An answer handled while the request was sent (a request refused at
    // once) has set the watch variable already: the loop returns at once.
    m_taskScheduler->doEventLoop(&m_watchVariable);
    // Without this the timer of an answered request would stay in the scheduler and fire later,
    // while another thread runs the loop for streaming, and log a missing answer that had in fact
    // arrived.
    m_taskScheduler->unscheduleDelayedTask(m_answerLimit);
    return m_exchangeOk;
}

// Returns true only after DESCRIBE and every queued SETUP have succeeded. Each failure after the
// state check goes through abandonConnection, which cleans up and tells the relay; the state check
// itself returns false without calling the relay.
bool RTSPClientForES::initConnection(const std::string& url, std::shared_ptr<RTPRelayCallback> callback)
{
    if (m_env != nullptr || m_rtspClient != nullptr) {
        VELTORA_LOG_ERROR(logger, sessionTag() << " RTSP CONNECT: WRONG STATE NO ENVIRONMENT SHOULD BE CREATED");
        return false;
    }
    // The environment keeps a reference to the scheduler, so the scheduler is made first here and
    // deleted last in cleanUp.
    m_taskScheduler = WakeableScheduler::createNew(SCHEDULER_GRANULARITY_US);
    m_env = BasicUsageEnvironment::createNew(*m_taskScheduler);
    m_url = url;
    m_relayCallback = callback;
    m_setupFailed = false;
    m_rtspClient = RTSPClientProxy::createNew(*m_env, url.c_str(), 0, "RTSPClientForES", 0, -1);
    if (m_rtspClient == nullptr) {
        VELTORA_LOG_ERROR(logger, sessionTag() << " RTSP CONNECT: cannot make an RTSP client for " << url << ": "
                                               << m_env->getResultMsg());
        return abandonConnection();
    }
    // The response routines find this object through m_owner, so it is set before the first
    // request goes out.
    m_rtspClient->m_owner = std::static_pointer_cast<RTSPClientConnect>(m_self.lock());

    beginExchange(DESCRIBE);
    m_rtspClient->sendDescribeCommand(clientResponseDescribe, nullptr);
    // One wait covers the whole chain: handleDescribe moves on to SETUP without raising the watch
    // variable, so the loop returns only after the last SETUP answer, a failure or a timeout.
    if (!waitForAnswer())
        return abandonConnection();
    if (std::shared_ptr<RTPRelayCallback> relay = m_relayCallback.lock())
        relay->handleConnectCompletion(true);
    // The relay's queues read their sources from now on; the others are
    // drained (none when the relay refused them and stopped this client).
    drainUnreadSources();
    return true;
}

// Common exit for a connection that failed after the environment was made. It returns false in
// every case, so that callers can return its result directly.
bool RTSPClientForES::abandonConnection()
{
    // A server session was set up (at least one SETUP went out): end it.
    if (m_rtspClient != nullptr && m_mediaSession != nullptr) {
        // A subsession has a session id once a server has answered its SETUP with one. If none
        // has, there is no server session to end and TEARDOWN is skipped.
        bool anySetUp = false;
        MediaSubsessionIterator subsessions(*m_mediaSession);
        while (MediaSubsession* subsession = subsessions.next())
            anySetUp = anySetUp || subsession->sessionId() != nullptr;
        if (anySetUp) {
            beginExchange(TEARDOWN);
            m_rtspClient->sendTeardownCommand(*m_mediaSession, clientResponseTeardown, nullptr);
            // The result is ignored, since the connection has failed either way.
            // m_teardownForRelay is false here, so handleTeardown reports nothing to the relay.
            waitForAnswer();
        }
    }
    // Cleaning up before the callback means that the relay finds the client idle when it hears of
    // the failure. m_url and m_relayCallback survive cleanUp and are still usable below.
    cleanUp();
    VELTORA_LOG_ERROR(logger, sessionTag() << " RTSP CONNECT: " << m_url << " FAILED, the relay is told");
    if (std::shared_ptr<RTPRelayCallback> relay = m_relayCallback.lock())
        relay->handleConnectCompletion(false);
    return false;
}

// Runs inside initConnection's loop. It parses the description, opens a receiver for each
// subsession, wraps the RTP sources and queues the subsessions, then starts the SETUP chain. Each
// early return after the late-answer check ends the exchange, otherwise the caller would wait for
// the timer.
void RTSPClientForES::handleDescribe(int resultCode, char* resultString)
{
    if (m_exchange != DESCRIBE) {
        VELTORA_LOG_ERROR(logger, sessionTag() << " RTSP DESCRIBE: late answer " << resultCode << " ignored");
        return;
    }
    if (resultCode != 0) {
        logFailure("DESCRIBE", m_url, resultCode, resultString);
        endExchange(false);
        return;
    }
    VELTORA_LOG_DEBUG(logger, sessionTag() << " RTSP DESCRIBE: \n" << (resultString != nullptr ? resultString : ""));
    m_setupQueue.clear();

    MediaSession* session = resultString != nullptr ? ReceivedMediaSession::createNew(*m_env, resultString) : nullptr;
    bool anySubsession = false;
    if (session != nullptr) {
        // The probe only asks whether there is a first subsession; a description can parse and
        // still list no media.
        MediaSubsessionIterator probe(*session);
        anySubsession = probe.next() != nullptr;
    }
    if (session == nullptr || !anySubsession) {
        VELTORA_LOG_DEBUG(logger, sessionTag() << " RTSP CONNECT: " << m_url << ", ERROR NO RESPONSE FOR DESCRIPTION");
        VELTORA_LOG_ERROR(logger, sessionTag() << " RTSP CONNECT: the description of " << m_url
                                               << " has no session to set up ("
                                               << (session == nullptr ? m_env->getResultMsg() : "no media") << ")");
        // A session without media is stored all the same, so that cleanUp closes it before the
        // environment is reclaimed.
        m_mediaSession = session;
        endExchange(false);
        return;
    }

    MediaSubsessionIterator subsessions(*session);
    unsigned index = 0;
    while (MediaSubsession* subsession = subsessions.next()) {
        // A subsession whose receiver cannot be opened is skipped entirely: no SETUP, no wrap and
        // no index.
        if (!subsession->initiate())
            continue;
        VELTORA_LOG_DEBUG(logger, sessionTag() << " LIVE555: Created receiver for \"" << subsession->mediumName() << "/"
                                               << subsession->codecName() << "\" subsession (client ports "
                                               << subsession->clientPortNum() << "-"
                                               << subsession->clientPortNum() + 1 << ")\n");
        // Without an RTP source there is nothing to wrap, but the subsession is still set up. It
        // takes no index, so the indexes count RTP subsessions only.
        if (subsession->rtpSource() == nullptr) {
            m_setupQueue.push_back(subsession);
            continue;
        }
        const std::string codec = subsession->codecName();
        const std::string medium = subsession->mediumName();
        RTPSource* source = subsession->rtpSource();
        RTCPInstance* rtcp = subsession->rtcpInstance();
        // The receive buffer wanted for this codec's socket. H264 raises it to m_udpSocketSizeMax,
        // and an unsupported codec sets it to 0, which leaves the socket's buffer as it is.
        unsigned bufferTarget = UDP_SOCKET_SIZE_MIN;
        std::shared_ptr<RTPSourceWrap> wrap;
        if (codec == "H264") {
            // The level is hexadecimal text: "42E01F" becomes 4382751. An absent attribute is an
            // empty string and gives 0.
            const std::string level = attribute(*subsession, "profile-level-id");
            const std::string sprop = attribute(*subsession, "sprop-parameter-sets");
            wrap = createObject<RTPSourceWrapH264>(source, rtcp, m_relayId, index, VIDEO_KBPS, medium, codec,
                                                   static_cast<unsigned>(strtoul(level.c_str(), nullptr, 16)), sprop);
            bufferTarget = m_udpSocketSizeMax;
        } else if (codec == "MPEG4-GENERIC") {
            wrap = createObject<RTPSourceWrapADTS>(source, rtcp, m_relayId, index, AUDIO_KBPS, medium, codec,
                                                   clockRate(*subsession), attribute(*subsession, "config"));
        } else if (codec == "MPA") {
            wrap = createObject<RTPSourceWrapMPA>(source, rtcp, m_relayId, index, AUDIO_KBPS, medium, codec);
        } else if (codec == "AC3") {
            wrap = createObject<RTPSourceWrapAC3>(source, rtcp, m_relayId, index, AUDIO_KBPS, medium, codec,
                                                  clockRate(*subsession));
        } else if (codec == "L16") {
            wrap = createObject<RTPSourceWrapL16>(source, rtcp, m_relayId, index, AUDIO_KBPS, medium, codec,
                                                  clockRate(*subsession));
        } else {
            VELTORA_LOG_ERROR(logger, sessionTag() << " RTSP CONNECT: Codec type not supported: " << codec);
            bufferTarget = 0;
        }
        // If the first of two RTP subsessions has an unsupported codec and the second is MPA, the
        // list is one empty entry followed by the MPA wrap with index 1. Users of the list must
        // expect empty entries.
        m_sourceWraps.push_back(wrap); // empty for a codec not taken: indexes keep matching positions

        // The cast of an empty wrap yields an empty pointer, so an unsupported codec falls through
        // all the branches and logs nothing here.
        if (auto h264 = std::dynamic_pointer_cast<RTPSourceWrapH264>(wrap))
            VELTORA_LOG_DEBUG(logger, sessionTag() << "  " << medium << ", " << codec << ", ProfileLevelID: "
                                                   << h264->m_profileLevelId << ", sprop: " << h264->m_spropParameterSets);
        else if (auto adts = std::dynamic_pointer_cast<RTPSourceWrapADTS>(wrap))
            VELTORA_LOG_DEBUG(logger, sessionTag() << "  " << medium << ", " << codec << ", Freq: "
                                                   << adts->m_timestampFrequency << ", Config: " << adts->m_config);
        else if (codec == "MPA" || codec == "AC3")
            VELTORA_LOG_DEBUG(logger, sessionTag() << "  " << medium << ", " << codec << ", Freq: "
                                                   << clockRate(*subsession) << ", Config: "
                                                   << attribute(*subsession, "config"));
        ++index;

        if (rtcp != nullptr)
            rtcp->setByeHandler(subsessionByeHandler, this, True /* active participants only */);
        source->setPacketReorderingThresholdTime(m_rtpReorderingDelay);

        const int socket = source->RTPgs()->socketNum();
        unsigned size = getReceiveBufferSize(*m_env, socket);
        // The buffer is only ever enlarged: with 300000 bytes present and 200000 wanted, nothing
        // changes. The system may grant less than was asked, so the granted size is what gets
        // recorded.
        if (bufferTarget > size) {
            const unsigned granted = setReceiveBufferTo(*m_env, socket, bufferTarget);
            VELTORA_LOG_DEBUG(logger, sessionTag() << " LIVE555: Changed socket receive buffer size for the \""
                                                   << medium << "/" << codec << "\" subsession from " << size << " to "
                                                   << granted << " bytes\n");
            size = granted;
        }
        // Keeps the largest buffer among the sockets of this connection; cleanUp sets it back to
        // 0.
        if (size > m_udpSocketSizeHighest)
            m_udpSocketSizeHighest = size;
        VELTORA_LOG_DEBUG(logger, sessionTag() << " LIVE555: RTP SOCKET SIZE = " << size << ", DELAY = "
                                               << m_rtpReorderingDelay << " microseconds\n");
        m_setupQueue.push_back(subsession);
    }

    // Stored before any outcome is reported, because abandonConnection and cleanUp reach the
    // session through this member.
    m_mediaSession = session;
    if (m_setupQueue.empty()) {
        VELTORA_LOG_ERROR(logger, sessionTag() << " RTSP CONNECT: nothing of " << m_url << " can be set up");
        endExchange(false);
        return;
    }
    // The exchange changes without endExchange, so the watch variable stays 0 and the running loop
    // goes on to wait for SETUP. It changes before the send, as that may call handleSetup at once.
    m_exchange = SETUP;
    sendSetup();
}

// The subsession stays at the front of the queue until handleSetup removes it. Each request gets a
// fresh limit, so DESCRIBE plus three SETUPs can wait up to 4 x 5 = 20 s.
void RTSPClientForES::sendSetup()
{
    armAnswerLimit();
    m_rtspClient->sendSetupCommand(*m_setupQueue.front(), clientResponseSetup, False /* not outgoing */,
                                   m_rxTCP ? True : False, False /* no forced multicast */, nullptr);
}

// Takes answers in the order of the queue, one request outstanding at a time. A failed SETUP does
// not stop the chain: the rest are still tried, and the failure is remembered for the end.
void RTSPClientForES::handleSetup(int resultCode, char* resultString)
{
    if (m_exchange != SETUP || m_setupQueue.empty()) {
        VELTORA_LOG_ERROR(logger, sessionTag() << " RTSP SETUP: late answer " << resultCode << " ignored");
        return;
    }
    MediaSubsession* subsession = m_setupQueue.front();
    m_setupQueue.pop_front();
    if (resultCode == 0) {
        noteStreamSocket();
        VELTORA_LOG_DEBUG(logger, sessionTag() << " RTSP SETUP: SUCCEEDED");
        VELTORA_LOG_DEBUG(logger, sessionTag() << (m_rxTCP ? " TCP LIVE555: " : " UDP LIVE555: ") << "Setup \""
                                               << subsession->mediumName() << "/" << subsession->codecName()
                                               << "\" subsession (client ports " << subsession->clientPortNum() << "-"
                                               << subsession->clientPortNum() + 1 << ")\n");
    } else {
        logFailure("SETUP", std::string("\"") + subsession->mediumName() + "/" + subsession->codecName() + "\"",
                   resultCode, resultString);
        m_setupFailed = true;
    }
    if (!m_setupQueue.empty()) {
        // Return straight after this call: it may run handleSetup again before it comes back, and
        // that nested call may already have ended the exchange.
        sendSetup();
        return;
    }
    // One failure is enough. If two of three subsessions were set up, the connection still fails
    // and abandonConnection tears down those two.
    if (m_setupFailed) {
        endExchange(false);
        return;
    }
    VELTORA_LOG_DEBUG(logger, sessionTag() << " RTSP SETUP COMPLETED - HANDLE COMPLETION NOW");
    // The relay is told once the exchange's event loop has returned
    // (initConnection): it may refuse the streams and stop this client,
    // whose clean-up ends that loop's scheduler.
    endExchange(true);
}

// Needs a completed initConnection. A failed PLAY leaves the connection and its session in place;
// ending them is left to stopStreaming.
bool RTSPClientForES::startStreaming()
{
    if (m_rtspClient == nullptr || m_mediaSession == nullptr) {
        VELTORA_LOG_ERROR(logger, sessionTag() << " RTSP PLAY: not connected");
        return false;
    }
    beginExchange(PLAY);
    // Plays from the start (0.0) with no end time (-1.0) at normal speed (1.0).
    m_rtspClient->sendPlayCommand(*m_mediaSession, clientResponsePlay, 0.0, -1.0, 1.0, nullptr);
    const bool ok = waitForAnswer();
    VELTORA_LOG_DEBUG(logger, sessionTag() << " RTSP startStreaming completed");
    return ok;
}

void RTSPClientForES::handlePlay(int resultCode, char* resultString)
{
    if (m_exchange != PLAY) {
        VELTORA_LOG_ERROR(logger, sessionTag() << " RTSP PLAY: late answer " << resultCode << " ignored");
        return;
    }
    if (resultCode == 0)
        VELTORA_LOG_DEBUG(logger, sessionTag() << " RTSP PLAY: SUCCEEDED");
    else
        logFailure("PLAY", m_url, resultCode, resultString);
    endExchange(resultCode == 0);
}

// May be called in any state. On an idle client it skips the teardown, runs cleanUp and returns
// true, which is why the destructor can call it unconditionally.
bool RTSPClientForES::stopStreaming()
{
    bool ok = true;
    // The session ends here: the close of its connection is no news.
    unwatchStreamSocket();
    if (m_rtspClient != nullptr && m_mediaSession != nullptr) {
        drainUnreadSources(); // the reception run has stopped its reads
        // Both flags are set before the request, since handleTeardown reads the first and sets the
        // second from inside the loop.
        m_teardownForRelay = true;
        m_teardownReported = false;
        // With the connection gone no request is sent and the result stays true, while the relay
        // is told false by the check further down.
        if (streamConnectionClosed()) {
            VELTORA_LOG_INFO(logger, sessionTag() << " RTSP TEARDOWN: not sent, the source closed the connection "
                                                     "and its session with it");
        } else {
            beginExchange(TEARDOWN);
            m_rtspClient->sendTeardownCommand(*m_mediaSession, clientResponseTeardown, nullptr);
            ok = waitForAnswer();
        }
        // No answer came: the relay is told all the same, before the
        // clean-up closes the sources its queues read.
        if (!m_teardownReported)
            reportTeardownCompletion(false);
        // Reset so that the teardown of a later failed connection is not reported to the relay.
        m_teardownForRelay = false;
    }
    cleanUp();
    return ok;
}

void RTSPClientForES::reportTeardownCompletion(bool ok)
{
    m_teardownReported = true;
    if (!m_teardownForRelay)
        return; // the teardown of a connection that failed: the relay never had it
    // The relay is held weakly; if it no longer exists, the report is dropped.
    if (std::shared_ptr<RTPRelayCallback> relay = m_relayCallback.lock())
        relay->handleTeardownCompletion(ok);
}

void RTSPClientForES::handleTeardown(int resultCode, char* resultString)
{
    if (m_exchange != TEARDOWN) {
        VELTORA_LOG_ERROR(logger, sessionTag() << " RTSP TEARDOWN: late answer " << resultCode << " ignored");
        return;
    }
    if (resultCode == 0)
        VELTORA_LOG_DEBUG(logger, sessionTag() << " RTSP TEARDOWN: SUCCEEDED");
    else
        logFailure("TEARDOWN", m_url, resultCode, resultString);
    // An answered TEARDOWN is reported here, while the loop is still running. After a timeout
    // stopStreaming does it instead, and m_teardownReported keeps the two from both reporting.
    reportTeardownCompletion(resultCode == 0);
    endExchange(resultCode == 0);
}

void RTSPClientForES::handleAnnounce(int, std::string&) {}

// The order matters: the timer goes while its scheduler exists, then the media session and the
// client are closed, then the environment, then the scheduler. Null checks let it run on an idle
// client or one only partly connected.
void RTSPClientForES::cleanUp()
{
    if (m_taskScheduler != nullptr)
        m_taskScheduler->unscheduleDelayedTask(m_answerLimit);
    leaveClosedStreamSocket();
    forgetStreamSocket();
    m_streamConnectionClosed = false;
    closeMediaSession();
    if (m_rtspClient != nullptr)
        Medium::close(m_rtspClient);
    m_rtspClient = nullptr;
    m_sourceWraps.clear();
    // reclaim deletes the environment only when no live555 object is registered in it any more, so
    // everything above must be closed first. The pointer is dropped in either case.
    if (m_env != nullptr && !m_env->reclaim())
        VELTORA_LOG_ERROR(logger, sessionTag() << " RTSP CLEANUP: the environment still holds live555 objects");
    m_env = nullptr;
    delete m_taskScheduler;
    m_taskScheduler = nullptr;
    m_watchVariable = 1;
    m_byeReceived = false;
    m_udpSocketSizeHighest = 0;
    // The queue holds bare pointers to subsessions of the session closed above, and a chain that
    // was cut short leaves some behind.
    m_setupQueue.clear();
    m_exchange = NONE;
}

} // namespace Veltora
