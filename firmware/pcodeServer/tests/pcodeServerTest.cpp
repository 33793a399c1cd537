// The pcode link (TCP 5113) against the codec's own client and raw sockets
// that play a misbehaving codec. Runs in a private network namespace, where
// "codec" resolves to 127.0.0.2 on the loopback interface.
#include "codecLink.h"
#include "configManager/configManager.h"
#include "firmwareTestRoot.h"
#include "pcodeServer/pcodeServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// What the link reported through its callbacks.
struct LinkEvents {
    // Guards the fields below. Every callback takes it to write them, and waitFor holds it while
    // its condition runs, so a condition must not lock it again.
    std::mutex lock;
    std::condition_variable changed;
    int accepts = 0;
    int firstData = 0;
    int disconnects = 0;
    // The pairs hold the offset first, the reverse of the order in which header() puts the two
    // words on the wire.
    std::vector<std::pair<uint32_t, uint32_t>> chunks;  // offset, length
    Bytes lastChunk;
    std::vector<Bytes> pcodesAtCodec;  // what the codec side received

    // Returns the condition's last value after at most 10 s. The counts only grow, so an event
    // that came before the call still satisfies it at once; a test has to count up from what
    // earlier steps left.
    bool waitFor(const std::function<bool()>& condition)
    {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(10), condition);
    }
} events;

void onAccept(int)
{
    std::lock_guard<std::mutex> guard(events.lock);
    events.accepts++;
    events.changed.notify_all();
}

void onFirstData(int)
{
    std::lock_guard<std::mutex> guard(events.lock);
    events.firstData++;
    events.changed.notify_all();
}

void onDisconnect(int)
{
    std::lock_guard<std::mutex> guard(events.lock);
    events.disconnects++;
    events.changed.notify_all();
}

int onChunk(const uint8_t* memory, uint32_t offset, uint32_t length)
{
    std::lock_guard<std::mutex> guard(events.lock);
    events.chunks.emplace_back(offset, length);
    // Copies the bytes out, because the memory pointer is valid only during the call.
    events.lastChunk.assign(memory + offset, memory + offset + length);
    events.changed.notify_all();
    return 0;
}

void codecReceivedPcode(int size, uint8_t* pcode)
{
    std::lock_guard<std::mutex> guard(events.lock);
    // One entry per call keeps the pcode boundaries, so a test sees a split or merged pcode as
    // well as wrong bytes.
    events.pcodesAtCodec.emplace_back(pcode, pcode + size);
    events.changed.notify_all();
}

// Most significant byte first, as the link expects: 384 (0x180) becomes 00 00 01 80.
Bytes be32(uint32_t value)
{
    return {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(value)};
}

Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes header(uint32_t length, uint32_t offset)
{
    return be32(length) + be32(offset);
}

// A raw client of the link, leaving from `from` (127.0.0.2 is the codec).
int rawClient(const char* from = "127.0.0.2")
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    // Sends each small write at once instead of gathering it with later ones; the test that sends
    // one byte per segment needs this.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    // Binding before the connect fixes the source address, which is what the host checks. The port
    // stays 0, so the system picks a free one for each client.
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    sockaddr_in host{};
    host.sin_family = AF_INET;
    host.sin_port = htons(PCODE_SERVER_PORT);
    inet_pton(AF_INET, "127.0.0.1", &host.sin_addr);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&host), sizeof host), 0);
    return fd;
}

void sendBytes(int fd, const Bytes& bytes)
{
    // A failed assertion returns from this helper only, and the calling test goes on. MSG_NOSIGNAL
    // turns a send to a closed connection into an error instead of a signal.
    ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// True when the host ends the connection within a few seconds.
bool closedByHost(int fd)
{
    pollfd readable = {fd, POLLIN, 0};
    if (poll(&readable, 1, 10000) != 1)
        return false;
    char byte;
    // 0 is an orderly end and a negative result a reset; both count as closed. A byte of data
    // means that the host still serves the client.
    return recv(fd, &byte, 1, 0) <= 0;
}

// Looks in the kernel's socket table for port 13F9 (hex for 5113) in state 0A, listening. This
// needs no trial connection, which the link would have to handle as a client. Gives up after 500
// looks 10 ms apart, about 5 s.
bool linkListening()
{
    for (int i = 0; i < 500; i++) {
        std::ifstream tcp("/proc/net/tcp");
        std::string line;
        while (std::getline(tcp, line))
            if (line.find(":13F9 00000000:0000 0A") != std::string::npos)
                return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

class PcodeLink : public ::testing::Test {
protected:
    // Leaves the service started but not enabled, so a test can act before the link listens. The
    // configuration goes in after srvcInitAll, as pcodeServerSetConfig fails without the service's
    // context, and before enable() lets the run hook work.
    void SetUp() override
    {
        signal(SIGPIPE, SIG_IGN);
        service_t configService{"configManager", "", configManagerInit, nullptr, nullptr, nullptr, 0, nullptr};
        srvcInit(&configService);
        configSetIntValue("service.pcodeServer.enable", 1);
        srvcInitAll(m_table, 1);
        pcodeServerConfig_t config;
        pcodeServerDefaultConfig(&config);
        // This is 384 bytes here; the limits tried in the framing test rest on that value.
        config.maximum = static_cast<uint32_t>(getSharedMemorySizeRemote());
        config.onAccept = onAccept;
        config.onFirstData = onFirstData;
        config.onChunk = onChunk;
        config.onDisconnect = onDisconnect;
        ASSERT_EQ(pcodeServerSetConfig(service(), &config), 0);
        srvcStartAll(m_table, 1);
    }
    // Has to come before any rawClient, which tries its connect once and does not wait for the
    // port to open.
    void enable()
    {
        srvcEnableAll(m_table, 1);
        ASSERT_TRUE(linkListening());
    }
    void stop()
    {
        // A test may stop the link itself; the call from TearDown then does nothing.
        if (m_stopped)
            return;
        m_stopped = true;
        srvcPauseAll(m_table, 1);
        srvcStopAll(m_table, 1);
        // The run hook has returned: stopping woke its accept or its send loop.
        EXPECT_EQ(m_table[0].state.load(), srvcStopped);
    }
    void TearDown() override { stop(); }
    service_t* service() { return &m_table[0]; }

    FirmwareTestRoot m_root;
    bool m_stopped = false;
    // Static like the firmware's own table: the link's context lives as long
    // as its descriptor (one test per process).
    static service_t m_table[1];
};

service_t PcodeLink::m_table[1] = {{"pcodeServer", "ryn.firmware.pcodeServerSrvc", pcodeServerInit,
                                    pcodeServerStart, pcodeServerRun, pcodeServerStop, 61, nullptr}};

TEST_F(PcodeLink, deliversThePublishedMemoryToTheChunkListener)
{
    enable();
    remoteInstanceInfo* codec = codecLinkStart("127.0.0.1", nullptr, nullptr);
    ASSERT_NE(codec, nullptr);
    ASSERT_TRUE(codecLinkWaitSession(codec, 1, 10000));
    uint8_t* memory = getSharedMemoryRemote(0);
    const int size = getSharedMemorySizeRemote();
    // The shared memory is written in 16-bit words, so 384 bytes make 192 words, and the write
    // must report 192.
    std::vector<uint16_t> words(size / 2);
    // The multiplier is odd, so the byte values repeat only after 256 bytes, and a copy shifted by
    // a few bytes would not match.
    for (int i = 0; i < size; i++)
        reinterpret_cast<uint8_t*>(words.data())[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(writePvzRemoteSharedMem(0, words.data(), size / 2), size / 2);
    notifyPvzRemote();
    ASSERT_TRUE(events.waitFor([] { return events.chunks.size() == 1; }));
    EXPECT_EQ(events.chunks[0], std::make_pair(0u, 384u));
    EXPECT_EQ(events.lastChunk, Bytes(memory, memory + size));
    EXPECT_TRUE(pcodeServerIsConnected(service()));

    // A publication by chunk list: each chunk lands at its destination offset.
    const pvzSharedMemChunckPublishInfo chunks[2] = {{10, 100, 4}, {0, 0, 2}};
    const pvzSharedMemPublishList list = {2, chunks};
    codec->ptrListToPublishSharedMem = &list;
    notifyPvzRemote();
    // The list adds two chunks to the one already counted. They arrive on the same connection, so
    // the accept and first data counts below stay at 1.
    ASSERT_TRUE(events.waitFor([] { return events.chunks.size() == 3; }));
    EXPECT_EQ(events.chunks[1], std::make_pair(100u, 4u));
    EXPECT_EQ(events.chunks[2], std::make_pair(0u, 2u));
    EXPECT_EQ(events.accepts, 1);
    EXPECT_EQ(events.firstData, 1);
    // The list and its chunks are locals of this test, so the codec side must let go of the
    // pointer before they end.
    codec->ptrListToPublishSharedMem = nullptr;

    closeRemote("test ends", codec);
    EXPECT_TRUE(events.waitFor([] { return events.disconnects == 1; }));
}

TEST_F(PcodeLink, dropsAClientThatBreaksTheFramingAndServesTheNext)
{
    enable();
    const Bytes fullChunk = header(384, 0) + Bytes(384, 0x5A);
    // With a maximum of 384, the second case ends at 382 + 4 = 386. In the third, 0xFFFFFFF8 + 16
    // wraps to 8 in 32 bits, so a check on the plain sum would let it through. The text's first
    // four bytes read as the size 0x47455420, far too large. The last case sends 108 of 392 bytes:
    // the 8-byte header and 100 bytes of data.
    struct {
        const char* name;
        Bytes bytes;
        bool clientCloses;  // else the host must drop the client
    } const cases[] = {
        {"size above the maximum", be32(385), false},
        {"chunk ending past the maximum", be32(384) + header(4, 382), false},
        {"offset that wraps around", be32(384) + header(16, 0xFFFFFFF8u), false},
        {"text instead of a size word", {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P'}, false},
        {"peer closing inside the size word", {0, 0}, true},
        {"peer closing inside a chunk", be32(384) + Bytes(fullChunk.begin(), fullChunk.begin() + 108), true},
    };
    int dropped = 0;
    for (const auto& c : cases) {
        int fd = rawClient();
        sendBytes(fd, c.bytes);
        if (c.clientCloses)
            close(fd);
        else
            EXPECT_TRUE(closedByHost(fd)) << c.name;
        dropped++;
        // Waiting for this client's disconnect before the next one connects ties each count to its
        // case, as the link serves one client at a time.
        EXPECT_TRUE(events.waitFor([dropped] { return events.disconnects == dropped; })) << c.name;
        // A client that closed its own end must not be closed twice, since the descriptor number
        // may already be in use again.
        if (!c.clientCloses)
            close(fd);
    }
    // Even the chunk cut off after 100 bytes is not reported: the listener hears only of complete
    // chunks.
    EXPECT_TRUE(events.chunks.empty());
    EXPECT_EQ(events.firstData, 0);

    // The link is still there, for a client that keeps to the format.
    int fd = rawClient();
    sendBytes(fd, be32(384) + fullChunk + header(0, 0));
    EXPECT_TRUE(events.waitFor([] { return events.chunks.size() == 1; }));
    EXPECT_EQ(events.lastChunk, Bytes(384, 0x5A));
    close(fd);
    EXPECT_TRUE(events.waitFor([dropped] { return events.disconnects == dropped + 1; }));

    // Chunks are held against the maximum, not the announced size: a client
    // that announces 100 bytes may publish up to byte 384.
    fd = rawClient();
    // The first chunk ends at 104, past the announced 100, and the second exactly at the maximum,
    // 380 + 4 = 384.
    sendBytes(fd, be32(100) + header(8, 96) + Bytes(8, 0x11) + header(4, 380) + Bytes{1, 2, 3, 4} + header(0, 0));
    EXPECT_TRUE(events.waitFor([] { return events.chunks.size() == 3; }));
    EXPECT_EQ(events.chunks[1], std::make_pair(96u, 8u));
    EXPECT_EQ(events.chunks[2], std::make_pair(380u, 4u));
    EXPECT_EQ(events.lastChunk, (Bytes{1, 2, 3, 4}));
    EXPECT_TRUE(pcodeServerIsConnected(service()));
    close(fd);
}

TEST_F(PcodeLink, readsWordsThatTcpDeliversInPieces)
{
    enable();
    int fd = rawClient();
    // A burst end with a stray offset, one chunk of 3 bytes, a burst end:
    // sent one byte per segment.
    Bytes stream = be32(384) + header(0, 17) + header(3, 5) + Bytes{1, 2, 3} + header(0, 0);
    // The stream has 31 bytes, so the pauses add up to about 62 ms, far below the time limit for
    // the size word. The leading burst end must yield no chunk, whatever its offset.
    for (uint8_t byte : stream) {
        sendBytes(fd, {byte});
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(events.waitFor([] { return events.chunks.size() == 1; }));
    EXPECT_EQ(events.chunks[0], std::make_pair(5u, 3u));
    EXPECT_EQ(events.lastChunk, (Bytes{1, 2, 3}));
    EXPECT_EQ(events.firstData, 1);
    close(fd);
}

TEST_F(PcodeLink, queuedPcodesReachTheNextClientWholeAndInOrder)
{
    // Queued before any client is connected, before the link even listens.
    std::vector<Bytes> sent;
    // Even entries are 16 bytes long and odd ones 4 + i, from 5 to 35 bytes. Each carries its
    // index, so a lost, merged or reordered pcode shows in the comparison.
    for (uint8_t i = 0; i < PCODE_SERVER_QUEUE_SLOTS; i++) {
        Bytes pcode = i % 2 == 0 ? Bytes{10, 1, 0, 12, 0, 0, 0xEE, 0x01, 0x22, 0, 0, 0, i, 0, 0, 0}
                                 : Bytes{10, 13, 0, i} + Bytes(i, i);
        sent.push_back(pcode);
        ASSERT_EQ(pcodeServerSend(service(), pcode.data(), static_cast<uint32_t>(pcode.size())), 0) << int(i);
    }
    const uint8_t apply[4] = {10, 3, 0, 0};
    EXPECT_EQ(pcodeServerSend(service(), apply, sizeof apply), 1);  // the 33rd: no slot left

    enable();
    remoteInstanceInfo* codec = codecLinkStart("127.0.0.1", codecReceivedPcode, nullptr);
    ASSERT_NE(codec, nullptr);
    EXPECT_TRUE(events.waitFor([] { return events.pcodesAtCodec.size() == PCODE_SERVER_QUEUE_SLOTS; }));
    EXPECT_EQ(events.pcodesAtCodec, sent);

    // A dropped client connects again, as the codec does.
    pcodeServerDisconnect(service());
    EXPECT_TRUE(events.waitFor([] { return events.disconnects == 1; }));
    // Nothing here restarts the codec client: it has to reach its second session by itself.
    EXPECT_TRUE(codecLinkWaitSession(codec, 2, 10000));
}

// The card's time scale 10 (each test runs in a process of its own): the
// 10 s a client has for its size word take 1 s.
class PcodeLinkScaled : public PcodeLink {
protected:
    void SetUp() override
    {
        // Set ahead of the base SetUp, so that the scale is in place before any of the link's code
        // runs.
        setenv("QRD_TIME_SCALE", "10", 1);
        PcodeLink::SetUp();
    }
};

TEST_F(PcodeLinkScaled, aClientFromTheCodecThatSaysNothingMakesWayForTheCodec)
{
    enable();
    int silent = rawClient();  // connected from the codec's address, then nothing
    // The silent client must hold the link before the codec starts; otherwise the codec could be
    // served first and the time limit would go untested.
    ASSERT_TRUE(events.waitFor([] { return events.accepts == 1; }));
    remoteInstanceInfo* codec = codecLinkStart("127.0.0.1", nullptr, nullptr);
    ASSERT_NE(codec, nullptr);
    EXPECT_TRUE(closedByHost(silent));
    close(silent);
    EXPECT_TRUE(events.waitFor([] { return events.disconnects == 1 && events.accepts == 2; }));
    ASSERT_TRUE(codecLinkWaitSession(codec, 1, 10000));
    notifyPvzRemote();
    EXPECT_TRUE(events.waitFor([] { return events.chunks.size() == 1; }));
    EXPECT_EQ(events.firstData, 1);
}

TEST_F(PcodeLink, refusesAClientThatIsNotTheCodec)
{
    enable();
    testing::internal::CaptureStdout();
    int stranger = rawClient("127.0.0.1");
    // Results are kept in variables until the capture ends, so that a failure message does not
    // land in the captured log.
    bool closed = closedByHost(stranger);
    close(stranger);
    int codec = rawClient();
    // One thread accepts the clients in turn, so once the codec's is accepted the stranger has
    // been dealt with and the log can be collected.
    bool accepted = events.waitFor([] { return events.accepts == 1; });
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(closed);
    EXPECT_TRUE(accepted);
    EXPECT_NE(log.find("pcode link: refused client 127.0.0.1 (expected codec at 127.0.0.2)"), std::string::npos)
        << log;
    close(codec);
}

TEST_F(PcodeLink, stoppingEndsTheConnectionAndRefusesFurtherPcodes)
{
    enable();
    int fd = rawClient();
    sendBytes(fd, be32(384));
    ASSERT_TRUE(events.waitFor([] { return events.accepts == 1; }));
    stop();
    EXPECT_TRUE(closedByHost(fd));
    const uint8_t apply[4] = {10, 3, 0, 0};
    // No pcode was queued in this test, so the refusal cannot come from a lack of slots.
    EXPECT_EQ(pcodeServerSend(service(), apply, sizeof apply), 1);
    close(fd);
}

}  // namespace
