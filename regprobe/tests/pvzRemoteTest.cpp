// The codec's client of the pcode link against a raw host on 127.0.0.1:5113
// that checks every byte: the size word, publications by chunk list and of
// the whole memory, pcodes split by TCP, a pcode too long for the buffer,
// reconnection, and a publication that fails on one of two peers. Runs in a
// network namespace of its own.
#include "firmwareTestRoot.h"
#include "receivedPcodes.h"
#include "pvzInterface/pvzInterface.h"
#include "pvzInterface/pvzInterfaceRemoteJointor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes be32(uint32_t value)
{
    return {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(value)};
}

// The host's end: a listening socket on `address`:5113; with `receiveBuffer`,
// its connections take only that much before their sender must wait.
class RawHost {
public:
    explicit RawHost(const char* hostAddress = "127.0.0.1", int receiveBuffer = 0)
    {
        m_listen = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (receiveBuffer > 0)
            setsockopt(m_listen, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(REMOTE_JOINTOR_PORT);
        inet_pton(AF_INET, hostAddress, &address.sin_addr);
        EXPECT_EQ(bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(listen(m_listen, 5), 0);
    }
    ~RawHost()
    {
        if (m_client >= 0)
            close(m_client);
        close(m_listen);
    }
    // Accepts the client (waiting up to 10 s): true when one came.
    bool accept()
    {
        pollfd ready = {m_listen, POLLIN, 0};
        if (poll(&ready, 1, 10000) != 1)
            return false;
        if (m_client >= 0)
            close(m_client);
        m_client = ::accept(m_listen, nullptr, nullptr);
        int on = 1;
        setsockopt(m_client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        return m_client >= 0;
    }
    // Exactly n bytes (fewer when the client closed or `quietMs` passed
    // without a byte).
    Bytes read(size_t n, int quietMs = 5000)
    {
        Bytes out;
        while (out.size() < n) {
            pollfd ready = {m_client, POLLIN, 0};
            if (poll(&ready, 1, quietMs) != 1)
                break;
            uint8_t buffer[1024];
            ssize_t got = recv(m_client, buffer, std::min(sizeof buffer, n - out.size()), 0);
            if (got <= 0)
                break;
            out.insert(out.end(), buffer, buffer + got);
        }
        return out;
    }
    void drop()
    {
        close(m_client);
        m_client = -1;
    }
    void send(const Bytes& bytes) { ASSERT_EQ(::send(m_client, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size())); }
    // True when the client closed the connection within 10 s.
    bool closedByClient()
    {
        pollfd ready = {m_client, POLLIN, 0};
        uint8_t byte;
        return poll(&ready, 1, 10000) == 1 && recv(m_client, &byte, 1, 0) <= 0;
    }

private:
    int m_listen = -1;
    int m_client = -1;
};

// A peer file with these lines, read into the peer list.
void readPeers(const std::string& dir, const std::string& lines)
{
    std::string path = dir + "/peers";
    std::ofstream(path) << lines;
    setPvzInterface(PVZ_REMOTE, path.c_str());
}

remoteInstanceInfo* peerAt(const char* address)
{
    for (remoteInstanceInfo* peer = ptrRemoteInstancesList; peer != nullptr; peer = peer->ptrNextRemote)
        if (strcmp(peer->ipRemoteAddress, address) == 0)
            return peer;
    return nullptr;
}

bool established(const remoteInstanceInfo* peer)
{
    for (int i = 0; i < 2000 && peer->pcodeInterfaceThreadState.load() != CONNECTIONESTABLISHED; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return peer->pcodeInterfaceThreadState.load() == CONNECTIONESTABLISHED;
}

std::vector<std::pair<std::string, int>> peers()
{
    std::vector<std::pair<std::string, int>> out;
    for (remoteInstanceInfo* peer = ptrRemoteInstancesList; peer != nullptr; peer = peer->ptrNextRemote)
        out.emplace_back(peer->ipRemoteAddress, peer->instanceId);
    return out;
}

TEST(PcodeLinkClient, peerFileLinesBecomePeersAndNoPeersMeansNoMemory)
{
    FirmwareTestRoot root;
    setPvzInterface(PVZ_REMOTE, nullptr);
    EXPECT_EQ(initPvzInterface(nullptr, pcodeProcessor), nullptr);
    const uint16_t word = 1;
    EXPECT_EQ(writePvzSharedMem(0, &word, 1), -1);
    EXPECT_EQ(getSharedMemory(0), nullptr);
    setPvzInterface(PVZ_REMOTE, (root.path() + "/missing").c_str());
    EXPECT_TRUE(peers().empty());
    // A line of 17 characters with its line end (16 without) is skipped and takes no id.
    readPeers(root.path(), "10.0.0.1\n10.100.200.123xy\n192.168.100.200\n");
    EXPECT_EQ(peers(), (std::vector<std::pair<std::string, int>>{{"10.0.0.1", 0}, {"192.168.100.200", 1}}));
    EXPECT_EQ(getSharedMemorySize(), 384);
}

TEST(PcodeLinkClient, publishesTheSizeWordChunksAndBurstEnds)
{
    FirmwareTestRoot root;
    RawHost host;
    setenv("QRD_TIME_SCALE", "20", 1);
    readPeers(root.path(), "127.0.0.1\n");
    const sharedMemChuckPublishInfoType chunks[2] = {{0, 36, 4}, {64, 67, 1}};
    const pvzSharedMemPublishList lists[1] = {{2, chunks}};
    uint8_t* memory = initPvzInterface(lists, pcodeProcessor);
    ASSERT_NE(memory, nullptr);
    remoteInstanceInfo* peer = ptrRemoteInstancesList;
    ASSERT_TRUE(host.accept());
    EXPECT_EQ(host.read(4), (Bytes{0, 0, 1, 0x80}));
    for (int i = 0; i < 1000 && peer->pcodeInterfaceThreadState.load() != CONNECTIONESTABLISHED; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

    std::vector<uint16_t> words(192);
    for (int i = 0; i < 384; i++)
        reinterpret_cast<uint8_t*>(words.data())[i] = static_cast<uint8_t>(i);
    struct Case {
        uint32_t offset, count;
        int result;
    } const writes[] = {{0, 192, 192}, {191, 1, 1}, {191, 2, -1}, {192, 0, -1}, {0, 193, -1}};
    for (const Case& c : writes)
        EXPECT_EQ(writePvzSharedMem(c.offset, words.data() + (c.offset < 192 ? c.offset : 0), c.count), c.result)
            << c.offset << " x " << c.count;

    // By the chunk list: {4 bytes from 0 to 36}, {1 byte from 64 to 67}, end.
    notifyPvz();
    const Bytes byList =
        be32(4) + be32(36) + Bytes{0, 1, 2, 3} + be32(1) + be32(67) + Bytes{64} + be32(0) + be32(0);
    EXPECT_EQ(host.read(byList.size()), byList);
    // Without a list: the whole memory as one chunk.
    peer->ptrListToPublishSharedMem = nullptr;
    notifyPvz();
    Bytes whole(memory, memory + 384);
    const Bytes wholeChunk = Bytes{0, 0, 1, 0x80, 0, 0, 0, 0} + whole + be32(0) + be32(0);
    EXPECT_EQ(host.read(wholeChunk.size()), wholeChunk);

    // Pcodes: one split in two segments, one whole; then one too long for the
    // buffer, which costs the connection; the client connects again.
    const Bytes setDevice = {10, 1, 0, 12, 0, 0, 0xEE, 0, 2, 0, 0, 0, 1, 0, 0, 0};
    host.send(Bytes(setDevice.begin(), setDevice.begin() + 7));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    host.send(Bytes(setDevice.begin() + 7, setDevice.end()));
    host.send({10, 3, 0, 0});
    host.send({10, 13, 0x0F, 0xFD});
    EXPECT_TRUE(host.closedByClient());
    EXPECT_EQ(received.waitFor(2), (std::vector<Bytes>{setDevice, {10, 3, 0, 0}}));
    ASSERT_TRUE(host.accept());
    EXPECT_EQ(host.read(4), (Bytes{0, 0, 1, 0x80}));
    // The largest pcode that fits, in the new session; then a host that
    // closes inside a pcode: the cut pcode is not handed on, and the client
    // connects again.
    Bytes largest = Bytes{10, 13, 0x0F, 0xFC} + Bytes(4092, 0x5A);
    host.send(largest);
    host.send({10, 13, 0, 8, 1, 2});
    EXPECT_EQ(received.waitFor(3).back(), largest);
    host.drop();
    ASSERT_TRUE(host.accept());
    EXPECT_EQ(host.read(4), (Bytes{0, 0, 1, 0x80}));
    EXPECT_EQ(received.waitFor(3).size(), 3u);
    EXPECT_EQ(peer->sessions.load(), 3u);
}

} // namespace

namespace {

// Two peers, the first of which stops reading. Once its connection takes no
// more, a publication fails on it: only its connection is closed (its
// client connects again), and the second peer still gets that publication
// and every one before it, whole.
TEST(PcodeLinkClient, aPublicationThatFailsOnOnePeerClosesOnlyThatPeer)
{
    FirmwareTestRoot root;
    RawHost stalled("127.0.0.3", 4096);
    RawHost reading("127.0.0.4");
    readPeers(root.path(), "127.0.0.3\n127.0.0.4\n");
    remoteInstanceInfo* first = peerAt("127.0.0.3");
    remoteInstanceInfo* second = peerAt("127.0.0.4");
    ASSERT_TRUE(first != nullptr && second != nullptr);
    uint8_t* memory = initPvzInterface(nullptr, pcodeProcessor);
    ASSERT_NE(memory, nullptr);
    ASSERT_TRUE(stalled.accept());
    EXPECT_EQ(stalled.read(4), (Bytes{0, 0, 1, 0x80}));
    ASSERT_TRUE(reading.accept());
    EXPECT_EQ(reading.read(4), (Bytes{0, 0, 1, 0x80}));
    ASSERT_TRUE(established(first) && established(second));
    std::vector<uint16_t> words(192);
    for (size_t i = 0; i < words.size(); i++)
        words[i] = static_cast<uint16_t>(0x0101 * i);
    ASSERT_EQ(writePvzSharedMem(0, words.data(), 192), 192);
    const Bytes publication = Bytes{0, 0, 1, 0x80, 0, 0, 0, 0} + Bytes(memory, memory + 384) + be32(0) + be32(0);

    // The second host reads all the time.
    std::mutex lock;
    Bytes got;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load()) {
            Bytes some = reading.read(publication.size(), 100);
            std::lock_guard<std::mutex> guard(lock);
            got.insert(got.end(), some.begin(), some.end());
        }
    });
    // Publications go on while the first peer's first session lasts. Its
    // client connects again as soon as that session is closed, maybe before
    // this thread looks again: the state alone would then let publications
    // go on into the new session, which the stalled host never accepts, so
    // that it too fails in its turn (and the next, and so on).
    auto firstSessionLasts = [first] {
        // The state before the count: the client counts a session before it
        // marks it established.
        return first->pcodeInterfaceThreadState.load() == CONNECTIONESTABLISHED && first->sessions.load() == 1;
    };
    ASSERT_EQ(first->sessions.load(), 1u);
    size_t sent = 0;
    while (firstSessionLasts() && sent < 100000) {
        notifyPvz();
        sent++;
    }
    EXPECT_FALSE(firstSessionLasts()) << sent << " publications went through";
    for (int i = 0; i < 1000; i++) {
        {
            std::lock_guard<std::mutex> guard(lock);
            if (got.size() >= sent * publication.size())
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    done = true;
    reader.join();
    ASSERT_EQ(got.size(), sent * publication.size());
    for (size_t k = 0; k < sent; k++)
        ASSERT_TRUE(std::equal(publication.begin(), publication.end(), got.begin() + static_cast<long>(k * publication.size())))
            << "publication " << k;
    EXPECT_EQ(second->pcodeInterfaceThreadState.load(), CONNECTIONESTABLISHED);
    EXPECT_EQ(second->sessions.load(), 1u);

    // The first peer's client comes back by itself.
    ASSERT_TRUE(stalled.accept());
    EXPECT_EQ(stalled.read(4), (Bytes{0, 0, 1, 0x80}));
    EXPECT_TRUE(established(first));
    EXPECT_EQ(first->sessions.load(), 2u);
}

} // namespace
