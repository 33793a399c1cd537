// What the host reads back from the managers about their relays: the URLs
// under which a relay is reached (the relay's client's, over adapters
// named eth, wan and ppp that the test adds to its network namespace), and
// the walk of the receive-buffer ceiling over the relays. The TS relay runs
// on the codec stand-in (127.0.0.2:554). Time scale 5.
#include "AudioMedia.h"
#include "CardTestRoot.h"
#include "Eventually.h"
#include "NamedInterfaces.h"
#include "RtspPeers.h"

#include "Management/StreamingManagerForES.h"
#include "Management/StreamingManagerForTS.h"
#include "createObject.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

using namespace Veltora;

namespace {

const bool environmentSet =
    cardTestEnvironment(::testing::TempDir() + "relay-urls-root-" + std::to_string(getpid()), "5");

constexpr uint32_t RTSP_PORT = 8554;

// The relay's own URLs on the eth and wan adapters (ppp0 and lo give none),
// in the kernel's order, after what the vector held.
std::vector<std::string> localURLs(std::vector<std::string> urls, const std::vector<std::string>& schemes,
                                   const std::string& relay)
{
    for (const char* address : {"10.1.0.1", "10.1.0.9", "10.3.0.1", "10.2.0.1"})
        for (const std::string& scheme : schemes)
            urls.push_back(scheme + "://" + address + ":" + std::to_string(RTSP_PORT) + "/" + relay);
    return urls;
}

class ManagerOnNamedInterfaces : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(environmentSet);
        // Before the managers: each lists the host's adapters when made.
        ASSERT_TRUE(namedinterfaces::add());
    }
};

TEST_F(ManagerOnNamedInterfaces, esRelaysGiveOneURLPerAdapterInTheServersScheme)
{
    for (auto tx : {NETWORK_PROTOCOL_TCP, NETWORK_PROTOCOL_RTP}) {
        SCOPED_TRACE(tx == NETWORK_PROTOCOL_TCP ? "tcp" : "rtp");
        auto manager = createObject<StreamingManagerForES>("esmgr");
        ASSERT_TRUE(manager->init(RTSP_PORT, NETWORK_PROTOCOL_RTP, tx, false));
        ASSERT_TRUE(manager->addRelay("rtsp://127.0.0.9/none", "hiProxy"));
        std::vector<std::string> urls = {"kept"};
        manager->getRelayURLs("hiProxy", urls);
        const auto expected = localURLs({"kept"}, {tx == NETWORK_PROTOCOL_TCP ? "tcp" : "rtsp"}, "hiProxy");
        EXPECT_EQ(expected, urls);
        // No relay of the name: the vector is left as it is.
        manager->getRelayURLs("loProxy", urls);
        manager->getRelayURLs(nullptr, urls);
        EXPECT_EQ(expected, urls);
        ASSERT_TRUE(manager->removeRelay("hiProxy"));
    }
}

TEST_F(ManagerOnNamedInterfaces, theReceiveBufferCeilingGoesToEveryRelayOrToNone)
{
    auto manager = createObject<StreamingManagerForES>("esmgr");
    ASSERT_TRUE(manager->init(RTSP_PORT, NETWORK_PROTOCOL_RTP, NETWORK_PROTOCOL_RTP, false));
    EXPECT_FALSE(manager->setUDPSocketSizeMax(262144)) << "no relay";
    EXPECT_EQ(0, manager->getUDPSocketSizeMax());
    ASSERT_TRUE(manager->addRelay("rtsp://127.0.0.9/a", "a"));
    ASSERT_TRUE(manager->addRelay("rtsp://127.0.0.9/b", "b"));
    EXPECT_EQ(0x100000, manager->getUDPSocketSizeMax());
    EXPECT_FALSE(manager->setUDPSocketSizeMax(65536));
    EXPECT_EQ(0x100000, manager->getUDPSocketSizeMax());
    EXPECT_TRUE(manager->setUDPSocketSizeMax(262144));
    EXPECT_EQ(262144, manager->getUDPSocketSizeMax());
    EXPECT_EQ(0, manager->getUDPSocketSizeHighest()) << "nothing received yet";
    // The second relay took it too: it answers alone once the first goes.
    ASSERT_TRUE(manager->removeRelay("a"));
    EXPECT_EQ(262144, manager->getUDPSocketSizeMax());
}

// A started TS relay: in RTP/TS its own URLs, then its destinations, then
// what it announces to the unicast ones; in UDP/TS only its destinations.
TEST_F(ManagerOnNamedInterfaces, aTsRelayListsItsOwnURLsItsDestinationsAndItsAnnouncements)
{
    rtsppeers::CodecServer codec(audiomedia::directory(), "aac", "aac", false);
    for (auto tx : {NETWORK_PROTOCOL_RTP, NETWORK_PROTOCOL_UDP}) {
        SCOPED_TRACE(tx == NETWORK_PROTOCOL_RTP ? "rtp" : "udp");
        auto manager = createObject<StreamingManagerForTS>("ctl");
        ASSERT_TRUE(manager->init(RTSP_PORT, NETWORK_PROTOCOL_RTP, tx, false));
        ASSERT_TRUE(manager->addRelay(rtsppeers::CodecServer::url("hiProxy"), "hiProxy"));
        ASSERT_TRUE(manager->addRelayDestinationIP("hiProxy", "239.1.1.1", 5000));
        ASSERT_TRUE(manager->addRelayDestinationIP("hiProxy", "127.0.0.1", 6000));
        ASSERT_TRUE(manager->startRelay("hiProxy"));
        ASSERT_TRUE(eventually([&] {
            const std::string state = manager->getRelayStateString("hiProxy");
            return state == "RELAY_STATE_STARTED" || state == "RELAY_STATE_STREAMING";
        })) << manager->getRelayStateString("hiProxy");
        std::vector<std::string> urls;
        manager->getRelayURLs("hiProxy", urls);
        std::vector<std::string> expected;
        if (tx == NETWORK_PROTOCOL_RTP) {
            expected = localURLs({}, {"tcp", "rtsp"}, "hiProxy");
            expected.insert(expected.end(),
                            {"rtp://239.1.1.1:5000", "rtp://127.0.0.1:6000", "rtsp://127.0.0.1/ctl_hiProxy"});
        } else {
            expected = {"udp://239.1.1.1:5000", "udp://127.0.0.1:6000"};
        }
        EXPECT_EQ(expected, urls);
        manager->kill();
    }
}

} // namespace
