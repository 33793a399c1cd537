// The frame link inside one process, served on TCP 5100, with the test as
// the frame controller: message kinds against the link state, the card's
// address, and the codec jobs and notifications a SET causes.
#include "codecControl/codecState.h"
#include "common/tests/firmwareTestRoot.h"
#include "frameLink/cardDescriptor.h"
#include "frameLink/cardServices.h"
#include "frameLink/frameLink.h"
#include "frameLink/frameParameters.h"
#include "parameters/presets.h"
#include "parameters/presetsSeams.h"
#include "target/arm/88F6281/qrd6294/platform.h"
#include "target/arm/88F6281/qrd6294/platformSfp.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct Frame {
    uint8_t destination = 0;
    uint8_t source = 0;
    bool more = false;
    uint16_t command = 0xFFFF;
    Bytes payload;
};

Bytes frameBytes(uint8_t destination, uint8_t source, uint16_t command, const Bytes& payload, bool more = false)
{
    Bytes f = {0x02, destination, source, static_cast<uint8_t>((payload.size() + 2) | (more ? 0x40 : 0)),
               static_cast<uint8_t>(command >> 8), static_cast<uint8_t>(command)};
    f.insert(f.end(), payload.begin(), payload.end());
    unsigned sum = 0;
    for (uint8_t b : f)
        sum += b;
    f.push_back(static_cast<uint8_t>(sum));
    return f;
}

// The frame controller's end of the TCP link.
class Controller {
public:
    bool connect()
    {
        for (int attempt = 0; attempt < 100; ++attempt) {
            m_fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in peer{};
            peer.sin_family = AF_INET;
            peer.sin_port = htons(FRAME_LINK_TCP_SERVER_PORT);
            peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(m_fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0)
                return true;
            close(m_fd);
            m_fd = -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    ~Controller()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    void send(const Bytes& bytes) { ASSERT_EQ(write(m_fd, bytes.data(), bytes.size()), ssize_t(bytes.size())); }

    // The next frame, or a frame with command 0xFFFF when none comes in time.
    Frame next(int timeoutMs = 5000)
    {
        Frame f;
        Bytes raw;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (true) {
            if (raw.size() >= 4 && raw.size() == size_t((raw[3] & 0x3F) + 5)) {
                f.destination = raw[1];
                f.source = raw[2];
                f.more = raw[3] & 0x40;
                f.command = static_cast<uint16_t>(raw[4] << 8 | raw[5]);
                f.payload.assign(raw.begin() + 6, raw.end() - 1);
                return f;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd in = {m_fd, POLLIN, 0};
            if (left.count() <= 0 || poll(&in, 1, static_cast<int>(left.count())) <= 0)
                return f;
            uint8_t byte;
            if (read(m_fd, &byte, 1) != 1)
                return f;
            if (raw.empty() && byte != 0x02)
                continue;
            raw.push_back(byte);
        }
    }

private:
    int m_fd = -1;
};

class FrameLinkTcp : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("USE_NETWORK", "1", 1); // before any thread reads the environment
        std::filesystem::create_directories(root.path() + "/usr/local/zq4/presets");
        ASSERT_EQ(presetsInit(), 0);
        cardServices = cardServicesDefaults;
        ASSERT_EQ(frameLinkInit(), 0);
        ASSERT_EQ(frameLinkOpen(&cardDescriptor, ""), 0);
        ASSERT_TRUE(controller.connect());
        Frame identity = controller.next();
        ASSERT_EQ(identity.command, FRAME_CMD_IDENTITY);
        ASSERT_EQ(identity.destination, FRAME_LINK_CONTROLLER_ADDRESS);
    }
    void TearDown() override
    {
        frameLinkClose();
        frameLinkShutdown();
        presetsTeardown();
        unsetenv("USE_NETWORK");
    }

    // The card has handled everything sent before (commands run in order).
    void settle()
    {
        ASSERT_EQ(command(16, {}).command, FRAME_CMD_ACK);
        ASSERT_EQ(controller.next().command, 17);
    }

    // Sends a command from the controller to the card at `slot`; its answer.
    Frame command(uint16_t id, const Bytes& payload, uint8_t slot = 7)
    {
        controller.send(frameBytes(slot, FRAME_LINK_CONTROLLER_ADDRESS, id, payload));
        return controller.next();
    }

    FirmwareTestRoot root;
    Controller controller;
};

TEST_F(FrameLinkTcp, learnsItsAddressFromTheFirstWholeFrameOnly)
{
    Bytes damaged = frameBytes(9, FRAME_LINK_CONTROLLER_ADDRESS, 16, {});
    damaged.back() = static_cast<uint8_t>(damaged.back() + 1);
    controller.send(damaged);
    Frame nak = controller.next();
    EXPECT_EQ(nak.command, FRAME_CMD_NAK);
    EXPECT_EQ(nak.payload, Bytes{FRAME_NAK_CHECKSUM});
    EXPECT_EQ(nak.source, 0);
    EXPECT_EQ(frameLinkOwnAddress(), 0);

    Frame ack = command(16, {}, 7);
    EXPECT_EQ(ack.command, FRAME_CMD_ACK);
    EXPECT_EQ(ack.source, 7);
    Frame probe = controller.next();
    EXPECT_EQ(probe.command, 17);
    EXPECT_EQ(probe.payload, (Bytes{0xFF, 0x55, 0xAA}));
    // Later frames to other addresses do not change it.
    EXPECT_EQ(command(16, {}, 12).source, 7);
}

TEST_F(FrameLinkTcp, messageKindsFollowTheLinkState)
{
    EXPECT_EQ(command(12, {1}).command, FRAME_CMD_ACK);
    // State 1: no notifications; to the controller only the identity.
    EXPECT_EQ(publishParameter(FRAME_PARAMETER_ALARM_LEVELS, FRAME_LINK_NOTIFY_ADDRESS, nullptr), -1);
    EXPECT_EQ(frameLinkSend(FRAME_KIND_CONTROLLER, 0, 4129, nullptr, 0), -1);
    EXPECT_EQ(frameLinkSendIdentity(FRAME_KIND_CONTROLLER, 0), 0);
    Frame identity = controller.next();
    EXPECT_EQ(identity.command, FRAME_CMD_IDENTITY);
    EXPECT_EQ(identity.destination, FRAME_LINK_CONTROLLER_ADDRESS);
    // Replies and messages go whatever the state, to the address given.
    EXPECT_EQ(publishParameter(FRAME_PARAMETER_ALARM_LEVELS, FRAME_LINK_REPLY_FLAG | 33, nullptr), 0);
    Frame reply = controller.next();
    EXPECT_EQ(reply.destination, 33);
    EXPECT_EQ(reply.command, FRAME_PARAMETER_ALARM_LEVELS);
    EXPECT_EQ(reply.payload, (Bytes{0x3F, 0x5A, 0x99, 0x99, 0, 0, 0, 2}));
    EXPECT_EQ(publishParameter(FRAME_PARAMETER_BYPASS, 40, nullptr), 0);
    EXPECT_EQ(controller.next().destination, 40);

    EXPECT_EQ(command(12, {3}).command, FRAME_CMD_ACK);
    // The ACK goes out before the command is carried out.
    for (int i = 0; i < 500 && frameLinkState() != 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(frameLinkState(), 3);
    EXPECT_EQ(publishParameter(FRAME_PARAMETER_BYPASS, FRAME_LINK_NOTIFY_ADDRESS, nullptr), 0);
    Frame notification = controller.next();
    EXPECT_EQ(notification.destination, FRAME_LINK_NOTIFY_ADDRESS);
    EXPECT_EQ(notification.command, FRAME_PARAMETER_BYPASS);

    // A state above 3 is refused and changes nothing.
    EXPECT_EQ(command(12, {4}).payload, Bytes{FRAME_NAK_INVALID});
    EXPECT_EQ(frameLinkState(), 3);
}

TEST_F(FrameLinkTcp, encoderSetQueuesOnlyTheJobsOfWhatChanged)
{
    {
        std::lock_guard<std::mutex> lock(codecMutex);
        codecState.connected = true;
        codecState.serviceUp = true;
    }
    ASSERT_EQ(command(12, {3}).command, FRAME_CMD_ACK);
    // The factory encoder settings with only the frame rate (byte 8) changed.
    Bytes encoder = {0x55, 0x55, 0x55, 0x00, 0x13, 0x12, 0x22, 0x00, 30, 0x3C};
    EXPECT_EQ(command(4898, encoder).command, FRAME_CMD_ACK);
    Frame notification = controller.next();
    EXPECT_EQ(notification.destination, FRAME_LINK_NOTIFY_ADDRESS);
    EXPECT_EQ(notification.command, FRAME_PARAMETER_ENCODER);
    EXPECT_EQ(notification.payload, encoder);
    EXPECT_EQ(codecQueuedCount(), 1u);
    EXPECT_EQ(codecJobQueued("FrmRate"), 1);

    // The same again changes nothing: no job, no notification.
    EXPECT_EQ(command(4898, encoder).command, FRAME_CMD_ACK);
    EXPECT_EQ(controller.next(300).command, 0xFFFF);
    EXPECT_EQ(codecQueuedCount(), 1u);

    // A profile outside the block's rules (7) is refused whole.
    Bytes refused = encoder;
    refused[0] = 0x57;
    refused[8] = 40;
    Frame nak = command(4898, refused);
    EXPECT_EQ(nak.command, FRAME_CMD_NAK);
    EXPECT_EQ(nak.payload, Bytes{FRAME_NAK_INVALID});
    uint8_t frameRate = 0;
    ASSERT_EQ(parameterBlockGetByte(81, &frameRate), 0);
    EXPECT_EQ(frameRate, 30);
    EXPECT_EQ(codecQueuedCount(), 1u);
}

// SFP poller changes become notifications of the SFP parameters, in a fixed
// order: status, identity, temperature, supply thresholds (bit 7), power
// thresholds (bit 6), bias, then the input states.
TEST_F(FrameLinkTcp, sfpChangesPublishTheirParametersInOrder)
{
    ASSERT_EQ(command(12, {3}).command, FRAME_CMD_ACK);
    for (int i = 0; i < 500 && frameLinkState() != 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(frameLinkState(), 3);
    struct Case {
        uint32_t mask;
        uint8_t opticalSelected; // bit 0 of parameter byte 41
        std::vector<uint16_t> published;
    };
    const Case cases[] = {
        {0xFFFFFFFFu, 0, {4632, 4639, 4641, 4644, 4647, 4653, 4621}},
        {0x080, 0, {4644}},
        {0x040, 0, {4647}},
        {0x0C0, 0, {4644, 4647}},
        {0x200, 0, {4632}},
        {0x200, 1, {4632, 4621}},
        {0x001, 0, {4632, 4621}},
    };
    for (const Case& c : cases) {
        uint8_t selection = 0;
        ASSERT_EQ(parameterBlockGetByte(41, &selection), 0);
        ASSERT_GE(parameterBlockSetByte(41, static_cast<uint8_t>((selection & ~1u) | c.opticalSelected)), 0);
        uint32_t mask = c.mask;
        EXPECT_EQ(sfpChangeListener(&mask), 0);
        // The notifications are queued before the answer (17) to a command
        // sent after them; its ACK goes out at once.
        controller.send(frameBytes(7, FRAME_LINK_CONTROLLER_ADDRESS, 16, {}));
        std::vector<uint16_t> published;
        for (Frame f = controller.next(); f.command != 17; f = controller.next()) {
            ASSERT_NE(f.command, 0xFFFF) << "no answer";
            if (f.command == FRAME_CMD_ACK)
                continue;
            EXPECT_EQ(f.destination, FRAME_LINK_NOTIFY_ADDRESS);
            published.push_back(f.command);
        }
        EXPECT_EQ(published, c.published) << "mask 0x" << std::hex << c.mask;
    }
}

TEST_F(FrameLinkTcp, streamSetOfTwelveBytesLeavesTheStreamFlags)
{
    uint8_t before = 0;
    ASSERT_EQ(parameterBlockGetByte(87, &before), 0);
    Bytes stream = {239, 1, 1, 1, 0x13, 0x8C, 239, 1, 1, 2, 0x13, 0x8E};
    EXPECT_EQ(command(4914, stream).command, FRAME_CMD_ACK);
    settle();
    uint8_t after = 0;
    ASSERT_EQ(parameterBlockGetByte(87, &after), 0);
    EXPECT_EQ(after, before);
    uint8_t value[FRAME_PARAMETER_VALUE_MAX];
    ASSERT_EQ(frameParameterValue(FRAME_PARAMETER_STREAM, nullptr, value), 13);
    EXPECT_EQ(Bytes(value, value + 12), stream);
    // A transport of 2 breaks the block's rule for byte 87: refused.
    stream.push_back(0x10 | before);
    EXPECT_EQ(command(4914, stream).payload, Bytes{FRAME_NAK_INVALID});
}

// Network and stream values that can only break the card are refused when
// they change; a value the card holds already (an unset one reads 0.0.0.0)
// comes back unchanged beside a change of another field, and every other
// value is taken.
TEST_F(FrameLinkTcp, addressesThatCanOnlyBreakTheCardAreRefusedWhenTheyChange)
{
    for (uint8_t* field : {platformSettings.ipAddress, platformSettings.netmask, platformSettings.gateway,
                           platformSettings.streamHqIp, platformSettings.streamLqIp})
        memset(field, 0, 4);
    memset(platformSettings.streamHqPort, 0, 2);
    memset(platformSettings.streamLqPort, 0, 2);
    const uint8_t ACK = 0xFF;
    struct Case {
        uint16_t command;
        Bytes payload;
        uint8_t answer; // ACK, or the NAK code
        const char* what;
    };
    const Case cases[] = {
        {70, {0, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 1}, ACK, "unset address and mask kept, a gateway"},
        {4914, {0, 0, 0, 0, 0, 0, 239, 1, 1, 2, 0x13, 0x8E}, ACK, "unset main kept, a proxy"},
        {70, {255, 255, 255, 255, 255, 255, 255, 0, 10, 0, 0, 1}, FRAME_NAK_INVALID, "broadcast address"},
        {70, {127, 0, 0, 1, 255, 0, 0, 0, 10, 0, 0, 1}, FRAME_NAK_INVALID, "loopback address"},
        {70, {239, 1, 1, 1, 255, 255, 255, 0, 10, 0, 0, 1}, FRAME_NAK_INVALID, "multicast address"},
        {70, {0, 0, 0, 0, 128, 128, 128, 128, 10, 0, 0, 1}, FRAME_NAK_INVALID, "mask 128.128.128.128"},
        {70, {0, 0, 0, 0, 255, 0, 255, 0, 10, 0, 0, 1}, FRAME_NAK_INVALID, "mask 255.0.255.0"},
        {70, {10, 0, 0, 9, 255, 255, 255, 255, 0, 0, 0, 0}, ACK, "host mask, no gateway"},
        {70, {10, 0, 0, 9, 255, 255, 255, 255, 255, 255, 255, 255}, ACK, "any gateway"},
        {70, {10, 0, 0, 9, 0, 0, 0, 0, 10, 0, 0, 1}, FRAME_NAK_INVALID, "mask 0.0.0.0"},
        {70, {10, 0, 0, 9, 255, 255, 255, 0, 10, 0, 0, 1}, ACK, "address and mask"},
        {70, {0, 0, 0, 0, 255, 255, 255, 0, 10, 0, 0, 1}, FRAME_NAK_INVALID, "address cleared"},
        {4914, {0, 0, 0, 0, 0x13, 0x8C, 239, 1, 1, 2, 0x13, 0x8E}, FRAME_NAK_INVALID, "main 0.0.0.0 with a port"},
        {4914, {239, 1, 1, 1, 0, 0, 239, 1, 1, 2, 0x13, 0x8E}, FRAME_NAK_INVALID, "main port 0"},
        {4914, {10, 1, 1, 1, 0x13, 0x8C, 239, 1, 1, 2, 0x13, 0x8E}, ACK, "main unicast"},
        {4914, {10, 1, 1, 1, 0x13, 0x8C, 0, 0, 0, 0, 0, 0}, FRAME_NAK_INVALID, "proxy 0.0.0.0:0"},
    };
    for (const Case& c : cases) {
        uint8_t network[FRAME_PARAMETER_VALUE_MAX];
        uint8_t stream[FRAME_PARAMETER_VALUE_MAX];
        ASSERT_EQ(frameParameterValue(FRAME_PARAMETER_NETWORK, nullptr, network), 19);
        ASSERT_EQ(frameParameterValue(FRAME_PARAMETER_STREAM, nullptr, stream), 13);
        Frame answer = command(c.command, c.payload);
        settle(); // the handler has stored what it took
        if (c.answer == ACK) {
            EXPECT_EQ(answer.command, FRAME_CMD_ACK) << c.what;
            continue;
        }
        EXPECT_EQ(answer.command, FRAME_CMD_NAK) << c.what;
        EXPECT_EQ(answer.payload, Bytes{c.answer}) << c.what;
        uint8_t after[FRAME_PARAMETER_VALUE_MAX];
        ASSERT_EQ(frameParameterValue(FRAME_PARAMETER_NETWORK, nullptr, after), 19);
        EXPECT_EQ(Bytes(after, after + 19), Bytes(network, network + 19)) << c.what;
        ASSERT_EQ(frameParameterValue(FRAME_PARAMETER_STREAM, nullptr, after), 13);
        EXPECT_EQ(Bytes(after, after + 13), Bytes(stream, stream + 13)) << c.what;
    }
}

// A bulk transfer of one data frame and its final frame, queued from the
// data frame's callback as the snapshot does.
std::atomic<int> bulkCallbacks{0};
void bulkFrameDone(const uint8_t*, size_t, int failed)
{
    if (bulkCallbacks.fetch_add(1) == 0 && !failed)
        bulkTransferSendLast(FRAME_LINK_CONTROLLER_ADDRESS, 57355, reinterpret_cast<const uint8_t*>("\0\0\0\1"), 4);
}

TEST_F(FrameLinkTcp, theFinalFrameOfABulkTransferFreesTheLinkBeforeItGoesOut)
{
    ASSERT_EQ(bulkTransferClaim(bulkFrameDone), 0);
    EXPECT_EQ(bulkTransferClaim(bulkFrameDone), 1);
    EXPECT_EQ(command(16, {}).payload, Bytes{FRAME_NAK_BUSY});
    const uint8_t data[] = {0, 0x1F};
    ASSERT_EQ(bulkTransferSendFrame(FRAME_LINK_CONTROLLER_ADDRESS, 57354, data, sizeof data, 0), 0);
    EXPECT_EQ(controller.next().command, 57354);
    Frame last = controller.next();
    EXPECT_EQ(last.command, 57355);
    EXPECT_EQ(last.payload, (Bytes{0, 0, 0, 1}));
    // A controller answering the final frame at once is served.
    EXPECT_EQ(bulkTransferActive(), 0);
    settle();
    EXPECT_EQ(bulkCallbacks.load(), 1);
}

// The card as a client of 127.0.0.1:5102: link state 3 at once, command 69
// with one byte 0 to the controller, and the same again after the
// controller's end went away.
TEST(FrameLinkTcpClient, announcesItselfOnEveryConnection)
{
    setenv("QRD_TIME_SCALE", "10", 1); // before any thread reads the environment
    FirmwareTestRoot root;
    std::filesystem::create_directories(root.path() + "/usr/local/zq4/presets");
    ASSERT_EQ(presetsInit(), 0);
    int server = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(FRAME_LINK_TCP_CLIENT_PORT);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(server, 1), 0);

    cardDescriptor_t descriptor = cardDescriptor;
    descriptor.port = CARD_PORT_TCP_CLIENT;
    ASSERT_EQ(frameLinkInit(), 0);
    ASSERT_EQ(frameLinkOpen(&descriptor, ""), 0);
    EXPECT_EQ(frameLinkState(), 3);
    for (int connection = 0; connection < 2; ++connection) {
        int peer = accept(server, nullptr, nullptr);
        ASSERT_GE(peer, 0);
        uint8_t bytes[8] = {0};
        size_t got = 0;
        while (got < sizeof bytes) {
            pollfd in = {peer, POLLIN, 0};
            ASSERT_EQ(poll(&in, 1, 5000), 1);
            ssize_t n = read(peer, bytes + got, sizeof bytes - got);
            ASSERT_GT(n, 0);
            got += static_cast<size_t>(n);
        }
        EXPECT_EQ(Bytes(bytes, bytes + 8), frameBytes(FRAME_LINK_CONTROLLER_ADDRESS, 0, 69, {0}));
        close(peer);
    }
    frameLinkClose();
    frameLinkShutdown();
    close(server);
    presetsTeardown();
    unsetenv("QRD_TIME_SCALE");
}

} // namespace
