// The Ethernet monitor on a veth pair made inside the test's own network
// namespace (the test runs under netns-run): "wan" is the card's end,
// "wan-peer" the network's. The kernel's answers are the oracle: ip(8)
// shows what the monitor set.
#include "target/arm/88F6281/qrd6294/platformEth.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string run(const std::string& command)
{
    std::string out;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return out;
    std::array<char, 256> buffer;
    while (fgets(buffer.data(), buffer.size(), pipe) != nullptr)
        out += buffer.data();
    pclose(pipe);
    return out;
}

bool waitFor(const std::function<bool()>& condition, int seconds = 10)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::mutex reportsLock;
std::vector<std::pair<uint8_t, uint32_t>> reports; // (link, change bits) per listener call

void listener(const ethLinkStatus_t* status, size_t size, uint32_t changes)
{
    ASSERT_EQ(size, 32u);
    std::lock_guard<std::mutex> guard(reportsLock);
    reports.emplace_back(status->link, changes);
}

class Ethernet : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("QRD_TIME_SCALE", "10", 1); // a pass every 100 ms
        ASSERT_EQ(system("ip link add wan type veth peer name wan-peer && ip link set wan up && "
                         "ip link set wan-peer up"),
                  0)
            << "the test needs a network namespace of its own (netns-run)";
        ethRegisterListener(listener);
        ASSERT_EQ(ethInit(&m_service), OK);
        m_service.state = srvcRunning;
        m_netlink = std::thread([this] { ethNetlinkRun(&m_service); });
    }
    void TearDown() override
    {
        m_service.state = srvcStopping;
        ethStop(&m_service);
        m_netlink.join();
        system("ip link del wan 2>/dev/null");
    }
    static ethLinkStatus_t status()
    {
        ethLinkStatus_t out = {};
        EXPECT_EQ(ethGetStatus("wan", &out), 0);
        return out;
    }

    service_t m_service = {"platformEth", "ryn.firmware.platformEthSrvc", ethInit, nullptr, ethNetlinkRun,
                           ethStop, 40, nullptr};
    std::thread m_netlink;
};

// The monitor updates its status before it calls the listeners: a test
// that saw the status change waits for the call too.
size_t reportCount()
{
    std::lock_guard<std::mutex> guard(reportsLock);
    return reports.size();
}

TEST_F(Ethernet, linkSpeedAndDuplexFollowTheVeth)
{
    ASSERT_TRUE(waitFor([] { return status().link == 1 && reportCount() > 0; }));
    ethLinkStatus_t up = status();
    EXPECT_EQ(up.speed, 10000u) << "what the veth driver reports";
    EXPECT_EQ(up.duplex, 1);
    {
        std::lock_guard<std::mutex> guard(reportsLock);
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.front().first, 1);
        EXPECT_EQ(reports.front().second & (ETH_CHANGE_LINK | ETH_CHANGE_SPEED | ETH_CHANGE_DUPLEX),
                  ETH_CHANGE_LINK | ETH_CHANGE_SPEED | ETH_CHANGE_DUPLEX);
        reports.clear();
    }
    ASSERT_EQ(system("ip link set wan-peer down"), 0);
    ASSERT_TRUE(waitFor([] { return status().link == 0; }));
    ASSERT_EQ(system("ip link set wan-peer up"), 0);
    ASSERT_TRUE(waitFor([] { return status().link == 1 && reportCount() >= 2; }));
    std::lock_guard<std::mutex> guard(reportsLock);
    ASSERT_GE(reports.size(), 2u);
    EXPECT_EQ(reports[0], std::make_pair(uint8_t{0}, uint32_t{ETH_CHANGE_LINK}));
    EXPECT_EQ(reports.back().first, 1);

    // Names and modes the monitor does not know change nothing.
    EXPECT_EQ(ethSetLinkMode("wan", 5), 1);
    EXPECT_EQ(ethSetLinkMode("eth0", 0), 1);
    ethLinkStatus_t unknown;
    EXPECT_EQ(ethGetStatus("eth0", &unknown), 1);
}

TEST_F(Ethernet, addressNetmaskAndGatewayReachTheNamespace)
{
    const uint8_t address[4] = {10, 20, 30, 40}, netmask[4] = {255, 255, 255, 0}, gateway[4] = {10, 20, 30, 1};
    ASSERT_EQ(ethSetAddress("wan", address, netmask, gateway), 0);
    ASSERT_TRUE(waitFor([] { return run("ip -4 -o addr show dev wan").find("10.20.30.40/24") != std::string::npos; }))
        << run("ip -4 -o addr show dev wan");
    ASSERT_TRUE(waitFor([] { return run("ip route show default").find("via 10.20.30.1 dev wan") != std::string::npos; }))
        << run("ip route");
    EXPECT_NE(run("ip route show 224.0.0.0/4").find("dev wan"), std::string::npos) << run("ip route");
    ASSERT_TRUE(waitFor([] { return status().pending == 0; }));
    ethLinkStatus_t applied = status();
    EXPECT_EQ(std::vector<uint8_t>(applied.address, applied.address + 4), std::vector<uint8_t>(address, address + 4));
    EXPECT_EQ(std::vector<uint8_t>(applied.gateway, applied.gateway + 4), std::vector<uint8_t>(gateway, gateway + 4));

    // A new gateway only: the old default route goes, the new one comes.
    const uint8_t other[4] = {10, 20, 30, 254};
    ASSERT_EQ(ethSetAddress("wan", address, netmask, other), 0);
    ASSERT_TRUE(waitFor([] { return run("ip route show default") == "default via 10.20.30.254 dev wan \n"; }))
        << run("ip route show default");
}

TEST_F(Ethernet, aChangeThatFailsIsTriedAgainOnTheNextPass)
{
    ASSERT_TRUE(waitFor([] { return status().link == 1; }));
    const uint8_t address[4] = {10, 20, 30, 40}, netmask[4] = {255, 255, 255, 0}, gateway[4] = {10, 99, 0, 1};
    testing::internal::CaptureStdout();
    // The gateway is outside the subnet: the kernel refuses the route.
    ASSERT_EQ(ethSetAddress("wan", address, netmask, gateway), 0);
    ASSERT_TRUE(waitFor([] { return run("ip -4 -o addr show dev wan").find("10.20.30.40/24") != std::string::npos; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // several passes
    EXPECT_EQ(status().pending, ETH_REQUEST_GATEWAY) << "still asked for";
    EXPECT_EQ(run("ip route show default"), "");
    // Once the network can reach it, the next pass sets it, unasked.
    ASSERT_EQ(system("ip route add 10.99.0.0/16 dev wan"), 0);
    ASSERT_TRUE(waitFor([] { return run("ip route show default").find("via 10.99.0.1 dev wan") != std::string::npos; }))
        << run("ip route");
    ASSERT_TRUE(waitFor([] { return status().pending == 0; }));

    // The veth cannot change its link mode: said once, not tried forever.
    ASSERT_EQ(ethSetLinkMode("wan", 3), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(status().pending, 0u);
    std::string said = testing::internal::GetCapturedStdout();
    auto count = [&](const std::string& text) {
        size_t n = 0;
        for (size_t at = said.find(text); at != std::string::npos; at = said.find(text, at + 1))
            n++;
        return n;
    };
    EXPECT_EQ(count("Ethernet: default route of wan failed"), 1u) << said;
    EXPECT_EQ(count("Ethernet: link mode of wan failed"), 1u) << said;
}

} // namespace
