/*
 * Attaches RTSP clients to an output that already exists, the RTP sink and RTCP instance of an
 * RTPTarget, instead of building a stream for each client. SETUP (getStreamParameters) records the
 * client in m_clients and, for UDP, adds it to the output's sockets; PLAY (startStream) hooks up a
 * TCP client's connection and registers the handler for receiver reports; deleteStream undoes
 * both. The target is held weakly and looked up anew in each of these calls, so the output may
 * vanish between them. The stream token is the address of the client's record, which the map owns.
 */
#include "OnDemandSessions/RTPServerMediaSubsession.h"

#include "Logger4CXX.h"

#include <GroupsockHelper.hh>
#include <RTCP.hh>
#include <RTPInterface.hh>
#include <RTPSink.hh>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>

namespace Veltora {

std::shared_ptr<Logger> RTPServerMediaSubsession::logger = Logger4CXX::create("Veltora.RTPServerMediaSubsession");

namespace {

// What a TCP client's socket must be able to queue: a whole burst of the
// output, so that a slow reader rarely holds the streaming thread.
constexpr unsigned TCP_SEND_BUFFER_BYTES = 2097152;

// Payload type 33 is the static one for an MPEG transport stream, so no rtpmap line is needed. The
// port is 0 because a client learns the real ports from its SETUP answer. live555 names the first
// subsession of a session track1, so the fixed control name fits a subsession that is added first.
const char SDP_LINES[] = "c=IN IP4 0.0.0.0\r\nm=video 0 RTP/AVP 33\r\na=control:track1\r\n";

sockaddr_storage ipv4Address(uint32_t networkOrder)
{
    // Clearing the whole structure leaves the port zero; callers pass the port separately.
    sockaddr_storage address;
    std::memset(&address, 0, sizeof address);
    auto& in = reinterpret_cast<sockaddr_in&>(address);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = networkOrder;
    return address;
}

// live555 names an interleaved RTCP peer by its socket number written where
// an IPv4 address goes, and its channel id as the port.
sockaddr_storage tcpPeerAddress(int socketNum)
{
    // The number goes in as it is, with no byte swap: socket 12 gives an s_addr of 12. startStream
    // and deleteStream must build the peer the same way, or the report handler is not found again.
    return ipv4Address(static_cast<uint32_t>(socketNum));
}

// Takes the address as stored in the client record, already in network order; used for log lines.
std::string dotted(uint32_t networkOrder)
{
    char text[INET_ADDRSTRLEN] = "";
    in_addr in{};
    in.s_addr = networkOrder;
    inet_ntop(AF_INET, &in, text, sizeof text);
    return text;
}

} // namespace

RTPClient::~RTPClient() = default;

RTPServerMediaSubsession* RTPServerMediaSubsession::createNew(UsageEnvironment& env, const std::string& sessionName,
                                                              std::shared_ptr<RTPTarget> target)
{
    return new RTPServerMediaSubsession(env, sessionName, std::move(target));
}

// Keeps a weak reference to the target, so the subsession never prolongs the output's life.
RTPServerMediaSubsession::RTPServerMediaSubsession(UsageEnvironment& env, const std::string& sessionName,
                                                   std::shared_ptr<RTPTarget> target)
    : ServerMediaSubsession(env), m_sdpLines(nullptr), m_sessionName(sessionName), m_rtpTarget(target)
{
}

RTPServerMediaSubsession::~RTPServerMediaSubsession()
{
    // strDup allocates with new[], hence delete[]; the pointer is still null if no description was
    // ever asked for.
    delete[] m_sdpLines;
    m_clients.clear();
}

// The text is copied on the first call and kept until the destructor, so later calls return the
// same pointer. It is the same for every address family.
char const* RTPServerMediaSubsession::sdpLines(int /*addressFamily*/)
{
    if (!m_sdpLines)
        m_sdpLines = strDup(SDP_LINES);
    return m_sdpLines;
}

// True means that both pointers are set. On false the caller must use neither, though sink may
// already be filled in when just the RTCP instance is missing. The target is locked only for the
// length of this call, so callers use the pointers at once and do not store them. The prefix
// starts with the bracket that closes the session name in the log line.
bool RTPServerMediaSubsession::findOutput(const char* prefix, RTPSink*& sink, RTCPInstance*& rtcp)
{
    sink = nullptr;
    rtcp = nullptr;
    std::shared_ptr<RTPTarget> target = m_rtpTarget.lock();
    if (!target) {
        VELTORA_LOG_WARN(logger, "SESSION[" << m_sessionName << prefix << " -> NO RTP TARGET AVAILABLE FOR NEW CLIENTS");
        return false;
    }
    sink = target->getRTPSink();
    rtcp = target->getRTCPInstance();
    if (!sink) {
        VELTORA_LOG_WARN(logger, "SESSION[" << m_sessionName << prefix << " -> NO RTP SINK AVAILABLE FOR NEW CLIENTS");
        return false;
    }
    if (!rtcp) {
        VELTORA_LOG_WARN(logger, "SESSION[" << m_sessionName << prefix << " -> NO RTCP SINK AVAILABLE FOR NEW CLIENTS");
        return false;
    }
    return true;
}

void RTPServerMediaSubsession::getStreamParameters(
    unsigned clientSessionId, struct sockaddr_storage const& clientAddress, Port const& clientRTPPort,
    Port const& clientRTCPPort, Boolean streamUsingTCP, unsigned char rtpChannelId, unsigned char rtcpChannelId,
    TLSState* tlsState, struct sockaddr_storage& destinationAddress, u_int8_t& /*destinationTTL*/,
    Boolean& isMulticast, Port& serverRTPPort, Port& serverRTCPPort, void*& streamToken)
{
    // Stays null on each early return below, and startStream turns a null token away.
    streamToken = nullptr;
    RTPSink* sink;
    RTCPInstance* rtcp;
    if (!findOutput("] - RTPServerMediaSubsession", sink, rtcp))
        return;

    // The address is filled in for IPv4 clients alone. A TCP client on another family is still
    // accepted, since for TCP the address serves nothing but the log lines.
    auto client = std::make_shared<RTPClient>();
    if (clientAddress.ss_family == AF_INET)
        client->m_address = reinterpret_cast<const sockaddr_in&>(clientAddress).sin_addr.s_addr;

    if (!streamUsingTCP) {
        // The output's sockets are IPv4: a UDP client on another family
        // could never be sent to.
        if (clientAddress.ss_family != AF_INET) {
            VELTORA_LOG_WARN(logger, "SESSION[" << m_sessionName << "] REFUSED UDP CLIENT ID: " << clientSessionId
                                                << ", IP: " << AddressString(clientAddress).val()
                                                << " (not IPv4; ask for RTP over the RTSP connection instead)");
            return;
        }
        isMulticast = False;
        // The SETUP answer names where the stream goes: always the client
        // itself (a destination= of the client's is not honoured).
        destinationAddress = clientAddress;
        // Both ports are kept for later calls: the RTCP port, with the address, is the key under
        // which the report handler is set and removed.
        client->m_rtpPort = clientRTPPort;
        client->m_rtcpPort = clientRTCPPort;
        Groupsock& rtpSocket = sink->groupsockBeingUsed();
        // The socket is shared, so each UDP client is told the same server port.
        serverRTPPort = rtpSocket.port();
        // From here on, before PLAY, whatever the sink sends also goes to this client. The session
        // id is the key by which deleteStream takes the destination out again.
        rtpSocket.addDestination(clientAddress, clientRTPPort, clientSessionId);
        if (Groupsock* rtcpSocket = rtcp->RTCPgs()) {
            rtcpSocket->addDestination(clientAddress, clientRTCPPort, clientSessionId);
            serverRTCPPort = rtcpSocket->port();
        }
        VELTORA_LOG_INFO(logger, "SESSION[" << m_sessionName << "] ADD UDP CLIENT ID: " << clientSessionId
                                            << ", IP: " << dotted(client->m_address) << ":"
                                            << ntohs(clientRTPPort.num()));
    } else {
        // The connection's socket is known only at PLAY (startStream).
        client->m_isTCP = true;
        // Channel ids and TLS state are stored for startStream, which needs them together with the
        // socket number.
        client->m_rtpChannelId = rtpChannelId;
        client->m_rtcpChannelId = rtcpChannelId;
        client->m_tlsState = tlsState;
    }
    // The map holds the record that the raw token points to, so the token is good until the entry
    // is erased or replaced.
    m_clients[clientSessionId] = client;
    streamToken = client.get();
}

// Completes what SETUP began. The sequence number and timestamp are left as the caller set them.
void RTPServerMediaSubsession::startStream(unsigned clientSessionId, void* streamToken, int tcpSocketNum,
                                           TaskFunc* rtcpRRHandler, void* rtcpRRHandlerClientData,
                                           unsigned short& /*rtpSeqNum*/, unsigned& /*rtpTimestamp*/,
                                           ServerRequestAlternativeByteHandler* serverRequestAlternativeByteHandler,
                                           void* serverRequestAlternativeByteHandlerClientData)
{
    RTPSink* sink;
    RTCPInstance* rtcp;
    if (!findOutput("] - RTPServerMediaSubsession::startStream", sink, rtcp))
        return;
    // The token is compared with the record found under the session id and never followed itself,
    // so one that does not belong to this id ends the call without being dereferenced.
    auto found = m_clients.find(clientSessionId);
    if (!streamToken || found == m_clients.end() || found->second.get() != streamToken)
        return;
    RTPClient& client = *found->second;

    if (!client.m_isTCP) {
        // Receiver reports from this address and port now call the handler, through which
        // live555's RTSP server notes that the client is alive. The destination itself was added
        // at SETUP.
        rtcp->setSpecificRRHandler(ipv4Address(client.m_address), client.m_rtcpPort, rtcpRRHandler,
                                   rtcpRRHandlerClientData);
        VELTORA_LOG_INFO(logger, "SESSION[" << m_sessionName << "] START UDP CLIENT ID: " << clientSessionId);
        return;
    }

    // Stored before the socket is registered: deleteStream takes a number of 0 or more as the sign
    // that there are registrations to remove.
    client.m_tcpSocketNum = tcpSocketNum;
    // The call returns the size actually in force. A smaller one is logged and the client is
    // served all the same.
    const unsigned size = setSendBufferTo(envir(), tcpSocketNum, TCP_SEND_BUFFER_BYTES);
    if (size < TCP_SEND_BUFFER_BYTES)
        VELTORA_LOG_ERROR(logger, "SESSION[" << m_sessionName << "] SOCKET: " << tcpSocketNum
                                             << ", FAILED TO INCREASE SEND BUFFER SIZE TO: " << TCP_SEND_BUFFER_BYTES
                                             << ", VALUE: " << size);
    VELTORA_LOG_INFO(logger, "SESSION[" << m_sessionName << "] ADD TCP CLIENT ID: " << clientSessionId << ", IP: "
                                        << dotted(client.m_address) << ", SOCKET: " << tcpSocketNum);

    sink->addStreamSocket(tcpSocketNum, client.m_rtpChannelId, client.m_tlsState);
    // Once the connection carries interleaved packets, live555 reads it for RTP and RTCP, and this
    // handler passes the other bytes, the RTSP requests, back to the server. It must follow the
    // sink's addStreamSocket, which creates the per-socket record that the handler is stored in.
    RTPInterface::setServerRequestAlternativeByteHandler(envir(), tcpSocketNum, serverRequestAlternativeByteHandler,
                                                         serverRequestAlternativeByteHandlerClientData);
    rtcp->addStreamSocket(tcpSocketNum, client.m_rtcpChannelId, client.m_tlsState);
    // With socket 12 and RTCP channel 1, the peer is address value 12 and port 1.
    rtcp->setSpecificRRHandler(tcpPeerAddress(tcpSocketNum), Port(client.m_rtcpChannelId), rtcpRRHandler,
                               rtcpRRHandlerClientData);
    VELTORA_LOG_INFO(logger, "SESSION[" << m_sessionName << "] START TCP CLIENT ID: " << clientSessionId
                                        << ", SOCKET: " << tcpSocketNum);
}

Boolean RTPServerMediaSubsession::deleteStream(unsigned clientSessionId, void*& /*streamToken*/)
{
    // An unknown id counts as already deleted, so a repeated call does nothing.
    auto found = m_clients.find(clientSessionId);
    if (found == m_clients.end())
        return True;
    const RTPClient client = *found->second;

    std::shared_ptr<RTPTarget> target = m_rtpTarget.lock();
    if (!target) {
        VELTORA_LOG_WARN(logger, "SESSION[" << m_sessionName << "] RTP TARGET NULL FOR CLIENT " << clientSessionId);
    } else {
        // The two are fetched and checked separately, not through findOutput, so that a missing
        // RTCP instance does not keep the client from being taken off the sink.
        RTPSink* sink = target->getRTPSink();
        RTCPInstance* rtcp = target->getRTCPInstance();
        if (!client.m_isTCP) {
            if (sink)
                sink->groupsockBeingUsed().removeDestination(clientSessionId);
            if (rtcp) {
                // A null handler with null data makes live555 drop the entry. Address and port
                // must equal those given in startStream; a client that never played simply has no
                // entry to drop.
                rtcp->setSpecificRRHandler(ipv4Address(client.m_address), client.m_rtcpPort, nullptr, nullptr);
                if (Groupsock* rtcpSocket = rtcp->RTCPgs())
                    rtcpSocket->removeDestination(clientSessionId);
            }
        } else if (client.m_tcpSocketNum >= 0) {
            // A TCP client that never played has nothing on the output.
            if (sink) {
                VELTORA_LOG_DEBUG(logger, "SESSION[" << m_sessionName << "] REMOVE TCP RTP STREAM ID: "
                                                     << clientSessionId << ", SOCKET: " << client.m_tcpSocketNum
                                                     << ", STREAM: " << unsigned(client.m_rtpChannelId));
                sink->removeStreamSocket(client.m_tcpSocketNum, client.m_rtpChannelId);
            }
            if (rtcp) {
                VELTORA_LOG_DEBUG(logger, "SESSION[" << m_sessionName << "] REMOVE TCP RTCP STREAM ID: "
                                                     << clientSessionId << ", SOCKET: " << client.m_tcpSocketNum
                                                     << ", STREAM: " << unsigned(client.m_rtcpChannelId));
                rtcp->removeStreamSocket(client.m_tcpSocketNum, client.m_rtcpChannelId);
                // Needs the same socket number and channel id as at PLAY, which is why both stay
                // in the record.
                rtcp->unsetSpecificRRHandler(tcpPeerAddress(client.m_tcpSocketNum), Port(client.m_rtcpChannelId));
            }
        }
    }

    if (!client.m_isTCP)
        VELTORA_LOG_INFO(logger, "SESSION[" << m_sessionName << "] REMOVE UDP CLIENT ID: " << clientSessionId
                                            << ", IP: " << dotted(client.m_address) << ":"
                                            << ntohs(client.m_rtpPort.num()));
    else
        VELTORA_LOG_INFO(logger, "SESSION[" << m_sessionName << "] REMOVE TCP CLIENT ID: " << clientSessionId
                                            << ", IP: " << dotted(client.m_address)
                                            << ", SOCKET: " << client.m_tcpSocketNum);
    // Done even when the target is gone, so the map keeps no departed clients. This frees the
    // record, and the stream token must not be used afterwards.
    m_clients.erase(clientSessionId);
    return True;
}

// The token does not matter because all clients share one output. Either result may be null, and
// unlike findOutput this logs nothing.
void RTPServerMediaSubsession::getRTPSinkandRTCP(void* /*streamToken*/, RTPSink*& rtpSink, RTCPInstance*& rtcp)
{
    rtpSink = nullptr;
    rtcp = nullptr;
    if (std::shared_ptr<RTPTarget> target = m_rtpTarget.lock()) {
        rtpSink = target->getRTPSink();
        rtcp = target->getRTCPInstance();
    }
}

} // namespace Veltora
