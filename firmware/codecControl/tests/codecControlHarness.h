#pragma once
// A card with just the codec control running: the pcode link and
// platformCodec services of the firmware's service table, the parameter
// block in a private card root, the scripted fake streaming service, and the
// codec processor's end of the pcode link (the codec's own client, started
// by the codeclink stand-in).
//
// The card's time scale is 20 for these tests: the 7 s apply wait takes
// 350 ms, the 5 s idle period 250 ms, the 1 s service poll 50 ms.

#include "codecControl/codecState.h"
#include "codecControl/platformCodec.h"
#include "codecLink.h"
#include "common/serviceTable.h"
#include "configManager/configManager.h"
#include "fakeFlowhost.h"
#include "firmwareTestRoot.h"
#include "parameters/presets.h"
#include "parameters/presetsSeams.h"
#include "pcodeProcessor/pcodeProcessor.h"
#include "target/arm/88F6281/qrd6294/platform.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <pthread.h>
#include <time.h>

using Bytes = std::vector<uint8_t>;

// A pcode as the codec received it, with its wall-clock arrival time (the
// fake service stamps its requests with the same clock).
struct ReceivedPcode {
    Bytes bytes;
    double t;
    uint16_t subId() const { return bytes.size() == 16 ? static_cast<uint16_t>(bytes[7] << 8 | bytes[8]) : 0xFFFF; }
    uint32_t value() const
    {
        return static_cast<uint32_t>(bytes[9]) << 24 | static_cast<uint32_t>(bytes[10]) << 16 |
               static_cast<uint32_t>(bytes[11]) << 8 | bytes[12];
    }
    bool isApply() const { return bytes == Bytes{10, 3, 0, 0}; }
};

class CodecPeer {
public:
    ~CodecPeer() { leave(); }

    // Starts the codec's client (once per process: its peer thread lives as
    // long as the process), waits for its next session with the pcode link
    // and publishes the whole memory once, as the codec does.
    bool join()
    {
        static remoteInstanceInfo* peer = codecLinkStart("127.0.0.1", received, nullptr);
        m_peer = peer;
        if (m_peer == nullptr)
            return false;
        m_session = m_peer->sessions.load() + 1;
        if (m_peer->pcodeInterfaceThreadState.load() == CONNECTIONESTABLISHED)
            m_session--;
        if (!codecLinkWaitSession(m_peer, m_session, 10000))
            return false;
        notifyPvzRemote();
        return true;
    }

    // Ends the session; the codec's client connects again by itself.
    void leave()
    {
        if (m_peer != nullptr)
            closeRemote("test ends", m_peer);
        m_peer = nullptr;
    }

    // The host dropped the session this peer joined with (the client may
    // have connected again since).
    bool dropped() const
    {
        return m_peer->sessions.load() > m_session ||
               m_peer->pcodeInterfaceThreadState.load() != CONNECTIONESTABLISHED;
    }

    // Sets status bytes (offset, value) and publishes the whole memory.
    void publish(std::initializer_list<std::pair<unsigned, uint8_t>> bytes)
    {
        uint8_t* memory = getSharedMemoryRemote(0);
        for (const auto& [offset, value] : bytes) {
            uint8_t word[2] = {memory[offset & ~1u], memory[offset | 1u]};
            word[offset & 1u] = value;
            uint16_t raw;
            memcpy(&raw, word, 2);
            writePvzRemoteSharedMem(offset / 2, &raw, 1);
        }
        notifyPvzRemote();
    }

    static std::vector<ReceivedPcode> pcodes()
    {
        std::lock_guard<std::mutex> lock(s_lock);
        return s_pcodes;
    }

    static bool waitFor(const std::function<bool(const std::vector<ReceivedPcode>&)>& condition, int seconds = 20)
    {
        std::unique_lock<std::mutex> lock(s_lock);
        return s_changed.wait_for(lock, std::chrono::seconds(seconds), [&] { return condition(s_pcodes); });
    }

    static size_t count(const std::vector<ReceivedPcode>& pcodes, uint16_t subId, int64_t value = -1)
    {
        size_t n = 0;
        for (const ReceivedPcode& pcode : pcodes)
            if (pcode.subId() == subId && (value < 0 || pcode.value() == value))
                n++;
        return n;
    }

private:
    static void received(int size, uint8_t* pcode)
    {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        std::lock_guard<std::mutex> lock(s_lock);
        s_pcodes.push_back({Bytes(pcode, pcode + size), static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9});
        s_changed.notify_all();
    }

    remoteInstanceInfo* m_peer = nullptr;
    unsigned m_session = 0;
    static inline std::mutex s_lock;
    static inline std::condition_variable s_changed;
    static inline std::vector<ReceivedPcode> s_pcodes;
};

class CodecControlHarness : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("QRD_TIME_SCALE", "20", 1);
        signal(SIGPIPE, SIG_IGN);
        std::filesystem::create_directories(m_root.path() + "/usr/local/zq4/presets");
        ASSERT_EQ(presetsInit(), 0);
        service_t configService{"configManager", "", configManagerInit, nullptr, nullptr, nullptr, 0, nullptr};
        srvcInit(&configService);
        configSetIntValue("service.pcodeServer.enable", 1);
        configSetIntValue("service.platformCodec.enable", 1);
        const uint8_t hq[4] = {239, 10, 10, 1}, lq[4] = {239, 10, 10, 2};
        memcpy(platformSettings.streamHqIp, hq, 4);
        memcpy(platformSettings.streamLqIp, lq, 4);
        const uint8_t hqPort[2] = {0x13, 0x8C}, lqPort[2] = {0x13, 0x8E};  // 5004, 5006
        memcpy(platformSettings.streamHqPort, hqPort, 2);
        memcpy(platformSettings.streamLqPort, lqPort, 2);
    }

    // Starts the fake service (unless told not to) and both services.
    void startCard(bool withService = true)
    {
        if (withService)
            m_fake.start();
        for (int index : {SRVC_PCODE_SERVER, SRVC_PLATFORM_CODEC})
            srvcInit(&firmwareServices[index]);
        for (int index : {SRVC_PCODE_SERVER, SRVC_PLATFORM_CODEC}) {
            srvcStartAll(&firmwareServices[index], 1);
            srvcEnable(&firmwareServices[index]);
        }
        m_started = true;
    }

    void TearDown() override
    {
        m_codec.leave();
        if (m_started)
            stopCard();
        presetsTeardown();
    }

    void stopCard()
    {
        for (int index : {SRVC_PLATFORM_CODEC, SRVC_PCODE_SERVER}) {
            service_t* service = &firmwareServices[index];
            srvcStop(service);
            for (int i = 0; i < 2000 && service->state.load() != srvcStopped; i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            EXPECT_EQ(service->state.load(), srvcStopped) << service->name;
        }
    }

    // Waits until the codec control is ready (codec connected, service up);
    // a failure says which half is missing and what the fake service saw.
    ::testing::AssertionResult ready(int seconds = 20)
    {
        for (int i = 0; i < seconds * 50; i++) {
            if (codecIsReady())
                return ::testing::AssertionSuccess();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        bool connected;
        {
            std::lock_guard<std::mutex> lock(codecMutex);
            connected = codecState.connected;
        }
        std::vector<FakeRequest> requests = m_fake.requests();
        return ::testing::AssertionFailure()
               << "codec control not ready after " << seconds << " s: codec "
               << (connected ? "connected" : "not connected") << ", streaming service "
               << (codecStreamingServiceUp() ? "up" : "down") << ", " << requests.size()
               << " requests to the fake service, the last: "
               << (requests.empty() ? std::string("none") : requests.back().line());
    }

    FirmwareTestRoot m_root;
    FakeFlowhost m_fake{m_root.path()};
    CodecPeer m_codec;
    bool m_started = false;
};
