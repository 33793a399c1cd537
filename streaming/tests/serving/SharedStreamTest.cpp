// A relay's stream that several clients share, served by the H.264
// subsession over a real data queue and driven the way the RTSP server
// drives it: a client that joins (PLAY) while the stream runs leaves the
// RTP timestamps that the clients already served receive as they were.
#include "CapturingLogger.h"
#include "SourceHarness.h"

#include "DataQueues/RTPDataQueueH264.h"
#include "OnDemandSessions/H264ServerMediaSubsession.h"

#include <gtest/gtest.h>

#include <GroupsockHelper.hh>
#include <ServerMediaSession.hh>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace Veltora;

namespace {

const char SPROP[] = "Z2QAHqzZQKAv+XARAAADA+kAAOpgDxYtlg==,aO+8sA==";

sockaddr_storage loopback()
{
    sockaddr_storage address{};
    auto& in = reinterpret_cast<sockaddr_in&>(address);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// The RTP timestamps of the packets that end a picture (marker bit), read
// from the client's end of its RTSP connection (RTP interleaved, channel 0).
class InterleavedClient {
public:
    InterleavedClient()
    {
        socketpair(AF_UNIX, SOCK_STREAM, 0, m_ends);
        fcntl(m_ends[1], F_SETFL, O_NONBLOCK);
    }
    ~InterleavedClient()
    {
        close(m_ends[0]);
        close(m_ends[1]);
    }
    int serverEnd() const { return m_ends[0]; }
    const std::vector<uint32_t>& pictures()
    {
        uint8_t buffer[65536];
        ssize_t got;
        while ((got = read(m_ends[1], buffer, sizeof buffer)) > 0)
            m_bytes.insert(m_bytes.end(), buffer, buffer + got);
        size_t at = 0;
        while (at + 4 <= m_bytes.size() && m_bytes[at] == '$') {
            const size_t length = (m_bytes[at + 2] << 8) | m_bytes[at + 3];
            if (at + 4 + length > m_bytes.size())
                break;
            const uint8_t* rtp = &m_bytes[at + 4];
            if (m_bytes[at + 1] == 0 && length >= 12 && (rtp[1] & 0x80) != 0)
                m_pictures.push_back(static_cast<uint32_t>(rtp[4] << 24 | rtp[5] << 16 | rtp[6] << 8 | rtp[7]));
            at += 4 + length;
        }
        m_bytes.erase(m_bytes.begin(), m_bytes.begin() + static_cast<std::ptrdiff_t>(at));
        return m_pictures;
    }

private:
    int m_ends[2];
    std::vector<uint8_t> m_bytes;
    std::vector<uint32_t> m_pictures;
};

} // namespace

TEST(SharedStream, aClientThatJoinsLeavesTheTimestampsOfTheClientsServedAsTheyWere)
{
    QueueHarness<RTPDataQueueH264> h([](RTPSource* source) -> std::shared_ptr<RTPSourceWrap> {
        return createObject<RTPSourceWrapH264>(source, nullptr, 7u, 3u, 7000u, "video", "H264", 0x64001eu, SPROP);
    });
    UsageEnvironment& env = *h.stream.env();
    ReceivingInterfaceAddr = htonl(INADDR_LOOPBACK);
    ServerMediaSession* session = ServerMediaSession::createNew(env, "relay", "relay", "relay");
    ServerMediaSubsession* served =
        H264ServerMediaSubsession::createNew(env, h.queue, "relay", 0, 4500, "RELAY_relay_1", 0x64001e, SPROP);
    session->addSubsession(served);

    // Pictures 40 ms apart, each its own NAL unit; a batch is broadcast at
    // once (a backlog goes out at once), so that the stream runs ahead of the
    // wall clock, as a relay's may.
    unsigned sent = 0;
    auto broadcastPictures = [&](unsigned count) {
        for (unsigned k = 0; k < count; ++k, ++sent) {
            std::vector<uint8_t> nal(200, 0x5A);
            nal[0] = sent == 0 ? 0x65 : 0x41;
            broadcast(*h.queue, nalFrame(nal, at(sent * 40000), sent, 40000, sent));
        }
    };
    const sockaddr_storage client = loopback();
    sockaddr_storage destination{};
    u_int8_t ttl = 0;
    Boolean multicast = False;
    Port serverRTP(0), serverRTCP(0);
    unsigned short sequence = 0;
    unsigned timestamp = 0;

    InterleavedClient first;
    void* token = nullptr;
    served->getStreamParameters(1, client, Port(0), Port(1), True, 0, 1, nullptr, destination, ttl, multicast,
                                serverRTP, serverRTCP, token);
    ASSERT_NE(nullptr, token);
    served->startStream(1, token, first.serverEnd(), nullptr, nullptr, sequence, timestamp, nullptr, nullptr);
    broadcastPictures(5);
    ASSERT_TRUE(runLoopUntil(env, [&] { return first.pictures().size() == 5; }, 5000));

    // A second client over UDP (one UDP destination: live555 would move the
    // stream's clock to its PLAY).
    const int udp = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_storage bound = loopback();
    socklen_t length = sizeof bound;
    ASSERT_EQ(0, bind(udp, reinterpret_cast<sockaddr*>(&bound), sizeof(sockaddr_in)));
    getsockname(udp, reinterpret_cast<sockaddr*>(&bound), &length);
    const Port port(ntohs(reinterpret_cast<sockaddr_in&>(bound).sin_port));
    void* secondToken = nullptr;
    served->getStreamParameters(2, client, port, port, False, 0, 0, nullptr, destination, ttl, multicast, serverRTP,
                                serverRTCP, secondToken);
    ASSERT_EQ(token, secondToken);
    served->startStream(2, secondToken, -1, nullptr, nullptr, sequence, timestamp, nullptr, nullptr);
    broadcastPictures(5);
    ASSERT_TRUE(runLoopUntil(env, [&] { return first.pictures().size() == 10; }, 5000));

    const std::vector<uint32_t>& pictures = first.pictures();
    for (size_t k = 1; k < pictures.size(); ++k)
        EXPECT_EQ(3600u, pictures[k] - pictures[k - 1]) << "picture " << k;

    served->deleteStream(2, secondToken);
    served->deleteStream(1, token);
    close(udp);
    Medium::close(session);
}
