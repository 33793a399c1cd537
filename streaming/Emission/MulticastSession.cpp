/*
 * Plays the streams of one relay to an IPv4 multicast group by driving live555 subsessions
 * directly, with no RTSP client asking for them. start checks the group, opens a media session,
 * gives each playable stream its own port pair and finally rewrites live555's SDP text so that it
 * names the group. The media session and the list of stream tokens are the state that stop takes
 * down again; a non-null media session marks the emission as running. A second start is refused
 * until stop has run, and the destructor calls stop itself.
 */
#include "MulticastSession.h"

#include "ESSubsessions.h"
#include "Logger4CXX.h"
#include "StreamingGlobals.h"

#include <GroupsockHelper.hh>
#include <RTPSink.hh>
#include <ServerMediaSession.hh>

#include <arpa/inet.h>
#include <sstream>

namespace Veltora {

std::shared_ptr<Logger> MulticastSession::logger = Logger4CXX::create("Veltora.MulticastSession");

namespace {

// The client session id under which the group is played.
const unsigned MULTICAST_CLIENT_ID = 0x4D434153;

// live555's description of a stream announces no address and port ("m=...
// 0", "c=IN IP4 0.0.0.0"); a receiver of the group needs both.
std::string withGroup(const std::string& description, const std::string& group, uint16_t port, uint8_t ttl)
{
    std::istringstream lines(description);
    std::string line;
    std::string out;
    unsigned media = 0;
    while (std::getline(lines, line)) {
        // getline cuts at the line feed only, so the carriage return is taken off here and put
        // back when the line is written out.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.rfind("m=", 0) == 0) {
            // With port 5000, "m=video 0 RTP/AVP 96" has portStart 8 and portEnd 9 and becomes
            // "m=video 5000 RTP/AVP 96"; the next m= line gets 5002, which leaves 5001 for RTCP.
            const size_t portStart = line.find(' ') + 1;
            const size_t portEnd = line.find(' ', portStart);
            line = line.substr(0, portStart) + std::to_string(port + 2 * media++) + line.substr(portEnd);
        } else if (line.rfind("c=IN IP4 ", 0) == 0) {
            line = "c=IN IP4 " + group + "/" + std::to_string(ttl);
        }
        out += line + "\r\n";
    }
    return out;
}

} // namespace

MulticastSession::MulticastSession(BasicUsageEnvironment* env, const std::string& sdp,
                                   std::shared_ptr<RTPSession> session)
    : m_env(env), m_sdp(sdp), m_rtpSession(std::move(session))
{
    VELTORA_LOG_DEBUG(logger, "MulticastSession -> New session for " << m_rtpSession->m_name << ", relay ID: "
                                                                     << m_rtpSession->m_relayId);
}

MulticastSession::~MulticastSession()
{
    // Comes first, while m_rtpSession still keeps the relay's session alive; the log line below
    // also needs it before the reset.
    stop();
    VELTORA_LOG_DEBUG(logger, "MulticastSession -> Kill session for " << m_rtpSession->m_name << ", relay ID: "
                                                                      << m_rtpSession->m_relayId);
    m_sdpDescription.clear();
    m_sources.clear();
    m_rtpSession.reset();
    m_sdp.clear();
}

void MulticastSession::setSDPDescription(const std::string& text)
{
    m_sdpDescription = text;
}

bool MulticastSession::start(const std::string& group, uint16_t port, uint8_t ttl)
{
    sockaddr_storage address{};
    auto& in = reinterpret_cast<sockaddr_in&>(address);
    in.sin_family = AF_INET;
    if (m_media != nullptr || inet_pton(AF_INET, group.c_str(), &in.sin_addr) != 1 ||
        !IN_MULTICAST(ntohl(in.sin_addr.s_addr))) {
        VELTORA_LOG_ERROR(logger, "MulticastSession -> " << m_rtpSession->m_name << ": cannot start on " << group
                                                         << (m_media != nullptr ? " (already started)"
                                                                                : " (no IPv4 multicast group)"));
        return false;
    }
    const std::string& name = m_rtpSession->m_name;
    m_media = ServerMediaSession::createNew(*m_env, name.c_str(), programName, "Multicast session");
    const std::string cname = "RELAY_" + name + "_MULTICAST";
    for (unsigned index = 0; index < m_rtpSession->getStreamCount(); ++index) {
        std::shared_ptr<RTPSourceWrap> wrap = m_rtpSession->getSourceWrap(index);
        std::shared_ptr<RTPDataQueue> queue = m_rtpSession->getDataQueue(index);
        const char* what = nullptr;
        StreamServerMediaSubsession* subsession =
            wrap && queue ? createSubsessionES(*m_env, wrap, queue, name, cname, what) : nullptr;
        if (subsession == nullptr)
            continue;
        m_media->addSubsession(subsession);
        // Counted from the streams already playing, not from index: with port 5000 and stream 0
        // skipped, stream 1 is sent on 5000 and 5001.
        const uint16_t rtpPort = static_cast<uint16_t>(port + 2 * m_streams.size());
        // A copy for each stream, because live555 takes the destination by reference and may write
        // to it, while address is needed unchanged for the next stream.
        sockaddr_storage destination = address;
        u_int8_t destinationTTL = ttl;
        Boolean isMulticast = True;
        Port serverRTPPort(0);
        Port serverRTCPPort(0);
        void* token = nullptr;
        ServerMediaSubsession& played = *subsession;
        played.getStreamParameters(MULTICAST_CLIENT_ID, address, Port(rtpPort), Port(rtpPort + 1), False, 0, 0,
                                   nullptr, destination, destinationTTL, isMulticast, serverRTPPort, serverRTCPPort,
                                   token);
        if (token == nullptr) {
            VELTORA_LOG_ERROR(logger, "MulticastSession -> " << name << ": " << what << " stream " << index
                                                             << " has no source, not sent");
            continue;
        }
        unsigned short sequence = 0;
        unsigned timestamp = 0;
        played.startStream(MULTICAST_CLIENT_ID, token, -1, nullptr, nullptr, sequence, timestamp, nullptr, nullptr);
        RTPSink* sink = nullptr;
        RTCPInstance* rtcp = nullptr;
        played.getRTPSinkandRTCP(token, sink, rtcp);
        if (sink != nullptr)
            sink->groupsockBeingUsed().changeDestinationParameters(address, Port(rtpPort), ttl, MULTICAST_CLIENT_ID);
        m_streams.push_back({subsession, token});
        VELTORA_LOG_INFO(logger, "MulticastSession -> " << name << ": " << what << " to " << group << ":" << rtpPort);
    }
    // Nothing plays, so the media session is closed again; isStarted is then false and a later
    // start is possible.
    if (m_streams.empty()) {
        stop();
        return false;
    }
    // live555 hands over a new[] string that the caller must delete, or null, which ends as an
    // empty description.
    char* description = m_media->generateSDPDescription(AF_INET);
    setSDPDescription(withGroup(description != nullptr ? description : "", group, port, ttl));
    delete[] description;
    return true;
}

void MulticastSession::stop()
{
    // The tokens belong to the subsessions, and closing m_media destroys those, so the streams are
    // deleted first. With nothing started, both steps do nothing and a repeated stop is harmless.
    for (Stream& stream : m_streams)
        stream.subsession->deleteStream(MULTICAST_CLIENT_ID, stream.token);
    m_streams.clear();
    if (m_media != nullptr)
        Medium::close(m_media);
    m_media = nullptr;
}

} // namespace Veltora
