// The rules of a relay's RTSP client that no stream shows: the URLs under
// which it advertises the relay (from the host's adapters, as the kernel
// lists them in this test's network namespace), the receive-buffer ceiling
// it accepts, its reachability probe of a source, and the QoS report a
// person reads.
#include "CapturingLogger.h"
#include "NamedInterfaces.h"
#include "RtspPeers.h"
#include "ScriptedRTPSource.h"

#include "NicEnum.h"
#include "Reception/QOSMeasurement.h"
#include "Reception/RTSPClientForES.h"
#include "Reception/RTSPClientProxy.h"
#include "createObject.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

using namespace Veltora;

namespace {

std::shared_ptr<RTSPClientForES> clientOf(unsigned port, bool txTCP)
{
    return createObject<RTSPClientForES>("ctl", "relay", 3, std::make_shared<NicEnum>(false), port, false, txTCP);
}

// The relay's URLs for the eth and wan adapters of the namespace, in the
// kernel's order; each adapter gives one URL per scheme, in the order given.
std::vector<std::string> urlsOf(const std::vector<std::string>& schemes, const std::string& portText)
{
    std::vector<std::string> urls = {"kept"};
    for (const char* address : {"10.1.0.1", "10.1.0.9", "10.3.0.1", "10.2.0.1"}) // eth0, eth0:1, wan0, eth1
        for (const std::string& scheme : schemes)
            urls.push_back(scheme + "://" + address + portText + "/relay");
    return urls;
}

TEST(ClientURLs, onlyEthAndWanAdaptersGiveURLsInTheKernelsOrderWithoutTheDefaultPort)
{
    ASSERT_TRUE(namedinterfaces::add());
    std::vector<std::string> names;
    ASSERT_TRUE(NicEnum(false).getAdaptersName(names));
    ASSERT_EQ(namedinterfaces::names(), names);

    struct Case {
        unsigned port;
        bool both; // fillURLsFromLocalIPs(true) as the TS client; else getURLs of the ES client
        bool txTCP;
        std::vector<std::string> urls;
    };
    const Case cases[] = {
        {554, true, false, urlsOf({"tcp", "rtsp"}, "")},
        {8554, true, true, urlsOf({"tcp", "rtsp"}, ":8554")},
        {8554, false, false, urlsOf({"rtsp"}, ":8554")},
        {8554, false, true, urlsOf({"tcp"}, ":8554")},
        {554, false, true, urlsOf({"tcp"}, "")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("port " + std::to_string(c.port) + (c.both ? " both" : c.txTCP ? " tcp" : " rtsp"));
        auto client = clientOf(c.port, c.txTCP);
        std::vector<std::string> urls = {"kept"}; // appended to, never cleared
        if (c.both)
            client->fillURLsFromLocalIPs(true, urls);
        else
            client->getURLs(urls);
        EXPECT_EQ(c.urls, urls);
    }
}

TEST(ClientSettings, aReceiveBufferCeilingBelow128KiBIsRefusedAndKeepsTheOldOne)
{
    auto client = clientOf(554, false);
    EXPECT_EQ(0x100000u, client->getUDPSocketSizeMax());
    const struct {
        unsigned bytes;
        bool taken;
        unsigned ceiling;
    } steps[] = {
        {131071, false, 0x100000}, {131072, true, 131072}, {0, false, 131072},
        {0xFFFFFFFFu, true, 0xFFFFFFFFu}, {65536, false, 0xFFFFFFFFu},
    };
    for (const auto& step : steps) {
        EXPECT_EQ(step.taken, client->setUDPSocketSizeMax(step.bytes)) << step.bytes;
        EXPECT_EQ(step.ceiling, client->getUDPSocketSizeMax()) << step.bytes;
    }
}

int connectTo(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in peer {};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0 ? fd : (close(fd), -1);
}

TEST(ClientReach, aHostIsReachableWhenItsPortAcceptsWithinTheLimit)
{
    auto log = std::make_shared<CapturingLogger>();
    const std::shared_ptr<Logger> saved = RTSPClientConnect::logger;
    RTSPClientConnect::logger = log;
    ScriptedStream stream; // an environment
    RTSPClientProxy* proxy =
        RTSPClientProxy::createNew(*stream.env(), "rtsp://127.0.0.1/relay", 0, "RTSPClientForES", 0, -1);
    ASSERT_NE(nullptr, proxy);
    auto client = clientOf(554, false);

    uint16_t open = 0, closed = 0, full = 0;
    const int listener = rtsppeers::listenLocal(open);
    close(rtsppeers::listenLocal(closed)); // nothing listens there any more
    const int fullOne = rtsppeers::listenLocal(full, 0);
    const int queued = connectTo(full); // fills its accept queue: no answer to the next one
    ASSERT_GE(queued, 0);

    const auto url = [](uint16_t port) { return "rtsp://127.0.0.1:" + std::to_string(port) + "/relay"; };
    const struct {
        const char* what;
        std::string url;
        bool reached;
    } cases[] = {
        {"a listening port", url(open), true},
        {"a port nobody listens on", url(closed), false},
        {"no answer within the limit", url(full), false},
        {"not an RTSP URL", "http://127.0.0.1:" + std::to_string(open) + "/relay", false},
        {"the default port 554, closed here", "rtsp://127.0.0.1/relay", false},
    };
    for (const auto& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(c.reached, client->checkIfHostIsReacheable(proxy, *stream.env(), c.url, 300)) << c.what;
        if (c.url == url(full)) {
            EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250)) << "waited its limit";
        }
    }
    EXPECT_FALSE(client->checkIfHostIsReacheable(nullptr, *stream.env(), url(open), 300));
    EXPECT_TRUE(log->has(Logger::ERROR, "SESSION[relay] checkIfHostIsReacheable client not valid!"));

    close(queued);
    close(fullOne);
    close(listener);
    Medium::close(proxy);
    RTSPClientConnect::logger = saved;
}

// Its figures set as checks would leave them.
class QOSFigures : public QOSMeasurement {
public:
    using QOSMeasurement::QOSMeasurement;
    void set(double seconds, double kBytes, uint32_t received, uint32_t expected, double kbpsMin, double kbpsMax,
             double lossMin, double lossMax)
    {
        m_startTime = {100, 0};
        m_lastTime = {100 + static_cast<time_t>(seconds), static_cast<suseconds_t>((seconds - static_cast<long>(seconds)) * 1e6)};
        m_kBytesTotal = kBytes;
        m_packetsReceived = received;
        m_packetsExpected = expected;
        m_kbpsMin = kbpsMin;
        m_kbpsMax = kbpsMax;
        m_lossFractionMin = lossMin;
        m_lossFractionMax = lossMax;
    }
    std::string report(std::shared_ptr<RTPSourceWrap> wrap)
    {
        testing::internal::CaptureStdout();
        printStats(std::move(wrap));
        fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }
};

TEST(QOSReport, linesFollowTheFiguresAndTheirLimits)
{
    ScriptedStream stream;
    auto wrap = createObject<RTPSourceWrapH264>(&stream.source(), nullptr, 1u, 0u, 5000u, "video", "H264", 0u, "");
    auto qos = createObject<QOSFigures>(stream.env(), wrap, "relay", 5000000u);
    const std::string head = "subsession\tvideo/H264\n";
    const std::string noRate =
        "kbits_per_second_min\tunavailable\nkbits_per_second_ave\tunavailable\nkbits_per_second_max\tunavailable\n";

    // Nothing received yet: no rate, and everything counts as lost.
    EXPECT_EQ(head + "num_packets_received\t0\nnum_packets_lost\t0\nelapsed_measurement_time\t0\n"
                     "kBytes_received_total\t0\nmeasurement_sampling_interval_ms\t5000\n" + noRate +
                  "packet_loss_percentage_min\t100\npacket_loss_percentage_ave\t100\npacket_loss_percentage_max\t100\n",
              qos->report(wrap));

    // 4 s, 500 kB, 10 of 1000 packets lost.
    qos->set(4, 500, 990, 1000, 900, 1100, 0.005, 0.02);
    EXPECT_EQ(head + "num_packets_received\t990\nnum_packets_lost\t10\nelapsed_measurement_time\t4\n"
                     "kBytes_received_total\t500\nmeasurement_sampling_interval_ms\t5000\n"
                     "kbits_per_second_min\t900\nkbits_per_second_ave\t1000\nkbits_per_second_max\t1100\n"
                     "packet_loss_percentage_min\t0.5\npacket_loss_percentage_ave\t1\npacket_loss_percentage_max\t2\n",
              qos->report(wrap));

    // Duplicates (more received than expected): no average loss; the lost
    // count is the unsigned difference. No time elapsed: no average rate.
    qos->set(0, 12.5, 1010, 1000, 700, 800, -0.01, 0);
    EXPECT_EQ(head + "num_packets_received\t1010\nnum_packets_lost\t4294967286\nelapsed_measurement_time\t0\n"
                     "kBytes_received_total\t12.5\nmeasurement_sampling_interval_ms\t5000\n"
                     "kbits_per_second_min\t700\nkbits_per_second_ave\t0\nkbits_per_second_max\t800\n"
                     "packet_loss_percentage_min\t-1\npacket_loss_percentage_ave\t0\npacket_loss_percentage_max\t0\n",
              qos->report(wrap));

    // Packets expected, none received: the maximum reads 100 whatever was kept.
    qos->set(2.5, 0, 0, 40, 1e20, 0, 0.25, 0.5);
    EXPECT_EQ(head + "num_packets_received\t0\nnum_packets_lost\t40\nelapsed_measurement_time\t2.5\n"
                     "kBytes_received_total\t0\nmeasurement_sampling_interval_ms\t5000\n" + noRate +
                  "packet_loss_percentage_min\t25\npacket_loss_percentage_ave\t100\npacket_loss_percentage_max\t100\n",
              qos->report(wrap));
}

} // namespace
