#pragma once
// The RTSP client of an ES relay. It owns a live555 scheduler and
// environment of its own (one per relay) and makes every RTSP exchange
// synchronous for its caller: initConnection (DESCRIBE and the whole SETUP
// chain), startStreaming (PLAY) and stopStreaming (TEARDOWN) send their
// request and run the client's scheduler on the calling thread until the
// answer has been handled, or until ANSWER_LIMIT_SECONDS (on the card's time
// scale) pass without one.
//
// Each DESCRIBE answer becomes one received-source wrap per subsession that
// has an RTP source, in SDP order (an empty entry where the codec is not one
// the card takes: H264, MPEG4-GENERIC, MPA, AC3, L16), every such
// subsession set up over UDP, or inside the RTSP connection with rxTCP.
//
// Failures are reported as failures, so that the relay retries: a DESCRIBE
// that fails or gets no answer, a description with nothing to set up, a
// SETUP that fails or gets no answer end initConnection with
// handleConnectCompletion(false) and false, the client idle again (a server
// session that was set up is torn down first); startStreaming is false when
// PLAY fails or gets no answer; stopStreaming is false when TEARDOWN does,
// and cleans up all the same. handleTeardownCompletion comes before the
// clean-up in every case where TEARDOWN was sent. An answer to an exchange
// that was given up is ignored.
//
// Inside the RTSP connection (rxTCP) live555 must have a reader on every
// set-up stream, or the packets of an unread one are taken for RTSP bytes
// and the next answer (TEARDOWN's) is lost. So with rxTCP the client reads
// and discards what nobody else reads: the subsessions without a data queue
// from the connection on, and every stream while TEARDOWN is under way.
//
// Threads: the manager's command thread calls initConnection,
// startStreaming and stopStreaming (and the destructor), never while
// another thread runs the client's scheduler; between startStreaming and
// stopStreaming the relay's reception thread runs it. Each call blocks at
// most ANSWER_LIMIT_SECONDS per request it sends (a connection chain: per
// subsession). Relay callbacks run inside these calls, on the calling
// thread.

#include "RTSPClientConnect.h"

#include <UsageEnvironment.hh>

#include <memory>
#include <vector>

class FramedSource;

class BasicTaskScheduler;

namespace Veltora {

class RTSPClientForES : public RTSPClientConnect {
public:
    // Longest wait for one RTSP answer, in seconds: well inside the ES
    // manager's liveness check, so that a silent source cannot freeze its
    // command thread.
    static constexpr uint32_t ANSWER_LIMIT_SECONDS = 5;
    // Estimated bit rates of the wraps, kbit/s.
    static constexpr uint32_t VIDEO_KBPS = 7000;
    static constexpr uint32_t AUDIO_KBPS = 256;

    RTSPClientForES(const std::string& controlName, const std::string& session, unsigned relayId,
                    std::shared_ptr<NicEnum> nicEnum, unsigned port, bool rxTCP, bool txTCP);
    // stopStreaming(), then logs "] RTSPClientForES destroyed".
    ~RTSPClientForES() override;

    // False at once (nothing changed) unless the client is idle.
    bool initConnection(const std::string& url, std::shared_ptr<RTPRelayCallback> callback) override;
    bool startStreaming() override;
    bool stopStreaming() override;
    // One URL per eth or wan adapter, "tcp://" with txTCP, else "rtsp://".
    void getURLs(std::vector<std::string>& urls) override;
    BasicUsageEnvironment* getEnv() const override;
    void handleDescribe(int resultCode, char* resultString) override;
    void handleSetup(int resultCode, char* resultString) override;
    void handlePlay(int resultCode, char* resultString) override;
    void handleTeardown(int resultCode, char* resultString) override;
    // Nothing: this client sends no ANNOUNCE.
    void handleAnnounce(int resultCode, std::string& url) override;

    // Closes the media session and the live555 client, drops the wraps,
    // reclaims the environment and the scheduler: idle again.
    void cleanUp();

protected:
    enum Exchange { NONE, DESCRIBE, SETUP, PLAY, TEARDOWN };

    // Sends SETUP for the front subsession of the setup queue.
    void sendSetup();
    // Starts an exchange: the watch variable cleared, the answer limit armed.
    void beginExchange(Exchange exchange);
    // Re-arms the answer limit (a request of the exchange was sent).
    void armAnswerLimit();
    // Runs the scheduler until the exchange ends; false when no answer came
    // in time (logged).
    bool waitForAnswer();
    // Ends the exchange: its outcome, the loop told to return.
    void endExchange(bool ok);
    static void answerLimitReached(void* self);
    static const char* exchangeName(Exchange exchange);
    // ERROR "] RTSP <request>: FAILED", then what `what` answered.
    void logFailure(const char* request, const std::string& what, int resultCode, const char* resultString);
    // Tears down whatever the failed connection set up and reports false.
    bool abandonConnection();
    void reportTeardownCompletion(bool ok);

    BasicTaskScheduler* m_taskScheduler;
    BasicUsageEnvironment* m_env;
    EventLoopWatchVariable m_watchVariable; // the loop runs while it is 0
    Exchange m_exchange;                    // the exchange whose answer is awaited
    bool m_exchangeOk;                      // its outcome so far
    bool m_setupFailed;                     // a SETUP of the chain failed
    bool m_teardownForRelay;                // the TEARDOWN under way ends the relay's session
    bool m_teardownReported;                // its completion went to the relay
    TaskToken m_answerLimit;
};

} // namespace Veltora
