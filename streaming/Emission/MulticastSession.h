#pragma once
// The multicast emission of one ES relay: the live555 environment it runs
// on, the relay's RTPSession, its SDP texts and what plays the streams.
//
// As made, the record holds and builds nothing but what it is given. start
// sends the relay's streams to a multicast group through the same
// subsessions the RTSP server serves them with (one per elementary stream,
// played to the group as to one more client), and sets the SDP description
// with which a receiver joins the group and decodes them.
//
// Threads: constructor and destructor on any thread while not started;
// start, stop, and the destructor of a started session on the thread that
// runs the environment's loop. No lock. Made with createObject.

#include "Emission/RTPSession.h"
#include "Framers/StreamSource.h"
#include "Logger.h"
#include "ObjectBase.h"

#include <BasicUsageEnvironment.hh>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class ServerMediaSession;
class ServerMediaSubsession;

namespace Veltora {

class MulticastSession : public ObjectBase {
public:
    // Keeps the three; `session` must not be empty.
    MulticastSession(BasicUsageEnvironment* env, const std::string& sdp, std::shared_ptr<RTPSession> session);
    // Stops a started emission (on the loop's thread), then releases.
    ~MulticastSession() override;

    // Replaces the SDP description (m_sdp stays).
    void setSDPDescription(const std::string& text);
    const std::string& getSDPDescription() const { return m_sdpDescription; }

    // Sends every servable stream of the relay to `group` (IPv4 multicast),
    // stream k on `port` + 2k with its RTCP on the next port, at `ttl`, and
    // sets the SDP description a receiver needs. False, with nothing sent,
    // for an address that is no IPv4 multicast group, when already started,
    // or when no stream could be played.
    bool start(const std::string& group, uint16_t port, uint8_t ttl);
    // Ends the emission (RTCP BYE to the group); the description stays.
    void stop();
    bool isStarted() const { return m_media != nullptr; }

    BasicUsageEnvironment* m_env;
    std::string m_sdp;
    std::shared_ptr<RTPSession> m_rtpSession;
    std::vector<std::shared_ptr<StreamSource>> m_sources;
    std::string m_sdpDescription;

    static std::shared_ptr<Logger> logger; // "Veltora.MulticastSession"

private:
    struct Stream {
        ServerMediaSubsession* subsession;
        void* token;
    };
    ServerMediaSession* m_media = nullptr; // owns the subsessions that play to the group
    std::vector<Stream> m_streams;
};

} // namespace Veltora
