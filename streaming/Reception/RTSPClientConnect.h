#pragma once
// The RTSP client through which a relay pulls its input stream (DESCRIBE,
// SETUP of every subsession, PLAY, TEARDOWN) from the codec's RTSP server:
// the live555 client (an RTSPClientProxy), the media session of the
// DESCRIBE answer, one received-source wrap per accepted subsession, the
// queue of subsessions waiting for SETUP, and two reception settings (the
// RTP reordering delay, the ceiling of the video sockets' receive buffers).
// Abstract: RTSPClientForES (ES mode, its own scheduler) and
// RTSPClientForTS (TS mode) derive from it.
//
// It is an EventNotifier: the first RTCP BYE of a connection goes to its
// listeners (the streaming manager, forwarded by the relay) as one
// EventError("Relay #<id> has lost is streaming source", relay id). With RTP
// over TCP the source closing that connection ends its session as well: it
// is reported the same way, at once, unless a BYE came first.
//
// Threads: the response routines, the BYE routine, the handlers and the
// relay callbacks run on the thread currently running the client's live555
// scheduler; one thread at a time runs it (the derived clients say which).
// The settings are plain fields: the relay sets them before it connects,
// and they are read while the DESCRIBE answer is handled.
//
// Made with createObject (the derived clients hand the proxy a weak
// reference from m_self). Log messages about the relay begin with
// "SESSION[<session>]", on the category "Veltora.RTSPClientConnect".

#include "EventNotifier.h"
#include "Logger.h"
#include "Management/RTPRelayCallback.h"
#include "NicEnum.h"
#include "RTSPClientProxy.h"
#include "RTPSourceWrap.h"

#include <UsageEnvironment.hh>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

class BasicUsageEnvironment;
class FramedSource;
class MediaSession;
class MediaSubsession;
class RTSPClient;
class UsageEnvironment;

namespace Veltora {

class RTSPClientConnect : public EventNotifier {
public:
    // The default RTP reordering delay (us) and receive-buffer ceiling (bytes).
    static constexpr uint32_t DEFAULT_REORDERING_DELAY_US = 100000;
    static constexpr uint32_t DEFAULT_UDP_SOCKET_SIZE_MAX = 0x100000;
    // Smallest ceiling setUDPSocketSizeMax takes, and the audio sockets' target.
    static constexpr uint32_t UDP_SOCKET_SIZE_MIN = 0x20000;

    RTSPClientConnect(const std::string& controlName, const std::string& session, unsigned relayId,
                      std::shared_ptr<NicEnum> nicEnum, unsigned port, bool rxTCP, bool txTCP);
    // Closes the live555 client if one is left. The derived clients close
    // the media session before (their clean-up).
    ~RTSPClientConnect() override;

    // Connects to `url` and sets its subsessions up; the relay is told
    // through `callback` (kept weakly).
    virtual bool initConnection(const std::string& url, std::shared_ptr<RTPRelayCallback> callback) = 0;
    // PLAY.
    virtual bool startStreaming() = 0;
    // TEARDOWN and clean-up.
    virtual bool stopStreaming() = 0;
    // Appends the URLs under which the relay is served.
    virtual void getURLs(std::vector<std::string>& urls) = 0;
    // The live555 environment that drives this client; null when none.
    virtual BasicUsageEnvironment* getEnv() const = 0;
    // The answers of one RTSP request: result code 0 is success; the string
    // (the SDP for DESCRIBE, else an error text, or null) belongs to the
    // caller and is freed when the handler returns.
    virtual void handleDescribe(int resultCode, char* resultString) = 0;
    virtual void handleSetup(int resultCode, char* resultString) = 0;
    virtual void handlePlay(int resultCode, char* resultString) = 0;
    virtual void handleTeardown(int resultCode, char* resultString) = 0;
    virtual void handleAnnounce(int resultCode, std::string& url) = 0;

    // A ceiling below 0x20000 bytes is refused (false, unchanged). Taken at
    // the next DESCRIBE answer.
    bool setUDPSocketSizeMax(unsigned bytes);
    // Any value, 0 included (logged at INFO); taken at the next DESCRIBE answer.
    bool setRTPReorderingDelay(uint32_t microseconds);
    // Appends "tcp://" and/or "rtsp://" + address[:port] + "/" + session for
    // each address of an "eth" or "wan" adapter, in the adapters' order:
    // with `both` the tcp:// URL then the rtsp:// URL, else one URL whose
    // scheme follows m_txTCP. Port 554 is left out.
    void fillURLsFromLocalIPs(bool both, std::vector<std::string>& urls);

    uint32_t getRTPReorderingDelay() const { return m_rtpReorderingDelay; }
    uint32_t getUDPSocketSizeMax() const { return m_udpSocketSizeMax; }
    uint32_t getUDPSocketSizeHighest() const { return m_udpSocketSizeHighest; }
    const std::vector<std::shared_ptr<RTPSourceWrap>>& getSourceWraps() const { return m_sourceWraps; }
    bool isIdle() const { return m_idle; }
    bool isByeReceived() const { return m_byeReceived; }

    // live555 response routines, handed over with each request: they reach
    // the owner through the proxy's weak reference (an owner that is gone
    // is logged), and free the result string. ANNOUNCE also closes its proxy.
    static void clientResponseDescribe(RTSPClient* client, int resultCode, char* resultString);
    static void clientResponseSetup(RTSPClient* client, int resultCode, char* resultString);
    static void clientResponsePlay(RTSPClient* client, int resultCode, char* resultString);
    static void clientResponseTeardown(RTSPClient* client, int resultCode, char* resultString);
    static void clientResponseAnnounce(RTSPClient* client, int resultCode, char* resultString);

    // RTCP BYE routine of every received subsession; the data is the client.
    static void subsessionByeHandler(void* clientData);
    // One BYE: logged; the first of a connection broadcasts the EventError.
    void byeHandler();

    // Whether the URL's host accepts a TCP connection within `timeoutMs`
    // (blocks the caller that long at most). Not used by the library.
    bool checkIfHostIsReacheable(RTSPClient* client, UsageEnvironment& env, const std::string& url, int timeoutMs);

    static std::shared_ptr<Logger> logger; // "Veltora.RTSPClientConnect"

protected:
    // "SESSION[<session>]"
    std::string sessionTag() const;

    // After a SETUP answered over the RTSP connection that carries the
    // media (RTP over TCP): remembers that connection's socket and watches
    // it (streamSocketEnded).
    void noteStreamSocket();
    // live555 closes the RTSP connection on a read error (a reset by the
    // source, often right after TEARDOWN) without telling the media
    // session, whose RTCP would go on writing to the socket number, by then
    // perhaps another connection's (the HTTP control port's was seen):
    // takes the session's RTCP off a connection that is gone. True if it was.
    bool leaveClosedStreamSocket();
    // Stops watching the connection that carries the media (a stop begins:
    // its close is no news any more); it is still taken off at the clean-up.
    void unwatchStreamSocket();
    // Stops watching the connection that carried the media and forgets it
    // (the clients' clean-up, after leaveClosedStreamSocket).
    void forgetStreamSocket();
    // Whether the source closed the connection that carried the media:
    // its session went with it, so a TEARDOWN has nothing left to end.
    bool streamConnectionClosed() const;
    // With rxTCP: a discarding read on every RTP source that nothing reads.
    // live555 takes a source that stops reading off the RTSP connection, so
    // that its packets, which go on coming on that connection until the
    // source handles the TEARDOWN, would be read as RTSP answer bytes: the
    // TEARDOWN's answer garbled ("no answer") or cut ("RTSP response was
    // truncated"). Ends with the media session (closeMediaSession).
    void drainUnreadSources();
    // Closes the media session, and its sources' discarding reads with it.
    void closeMediaSession();

    std::string m_controlName;
    std::string m_session;
    uint32_t m_relayId;
    std::shared_ptr<NicEnum> m_nicEnum;
    uint32_t m_port;
    bool m_rxTCP; // every SETUP asks for RTP inside the RTSP connection
    bool m_txTCP; // the single advertised URL is "tcp://"
    RTSPClientProxy* m_rtspClient;
    MediaSession* m_mediaSession;
    std::vector<std::shared_ptr<RTPSourceWrap>> m_sourceWraps; // SDP order; empty entry: codec not taken
    std::string m_url;
    uint32_t m_rtpReorderingDelay;   // us
    uint32_t m_udpSocketSizeMax;     // bytes
    uint32_t m_udpSocketSizeHighest; // bytes
    bool m_byeReceived;
    bool m_idle; // set by the TS client's watchdog
    std::weak_ptr<RTPRelayCallback> m_relayCallback;
    std::deque<MediaSubsession*> m_setupQueue; // the front one's SETUP is outstanding
    int m_streamSocket = -1;                   // the RTSP connection the media come in, or -1
    bool m_streamConnectionClosed = false;     // the source closed it; until the clean-up

    // The source ended the connection's session (BYE, or the close of the
    // connection carrying the media): one EventError per connection,
    // whichever comes first.
    void reportSourceLost();

private:
    // The watch of m_streamSocket: live555 stopped reading it.
    static void streamSocketEnded(void* clientData);
    TaskScheduler* m_streamWatch = nullptr; // the scheduler that watches m_streamSocket

    // A discarding reader of one RTP source (rxTCP).
    struct Drain {
        FramedSource* source;
        std::vector<unsigned char> buffer;
        TaskToken next = nullptr; // the next read, scheduled (never nested)
    };
    static void drained(void* drain, unsigned frameSize, unsigned numTruncatedBytes, struct timeval presentationTime,
                        unsigned durationInMicroseconds);
    static void drainAgain(void* drain);
    static void drainClosed(void* drain);
    std::vector<std::unique_ptr<Drain>> m_drains;
};

} // namespace Veltora
