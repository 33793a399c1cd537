#pragma once
// One RTSP stream received through the card's reception layer, for the
// framing tests: the relay's RTSP client (DESCRIBE and SETUP over UDP,
// synchronous), its received-source wraps, then PLAY and a thread of its
// own that runs the client's live555 loop, as a relay's streaming thread
// does. Whatever reads the wraps' sources is built on env() between
// connect() and play(), on the test's thread, and taken apart between
// stopLoop() and teardown().

#include "LivePeers.h"
#include "Management/RTPRelayCallback.h"
#include "NicEnum.h"
#include "Reception/RTPSourceWrap.h"
#include "Reception/RTSPClientForES.h"
#include "WakeableScheduler.h"
#include "createObject.h"

#include <BasicUsageEnvironment.hh>
#include <RTPSource.hh>

#include <memory>
#include <string>
#include <thread>
#include <vector>

class ReceivedStream {
public:
    ReceivedStream(const std::string& session, unsigned relayId)
        : m_client(Veltora::createObject<Veltora::RTSPClientForES>(
              "control", session, relayId, std::make_shared<Veltora::NicEnum>(true), 554, false, false))
    {
    }
    ~ReceivedStream()
    {
        stopLoop();
        m_client.reset(); // tears down what is left
    }
    ReceivedStream(const ReceivedStream&) = delete;
    ReceivedStream& operator=(const ReceivedStream&) = delete;

    // DESCRIBE and the SETUPs; whether the client is connected.
    bool connect(const std::string& url) { return m_client->initConnection(url, m_relay); }
    // The wraps, in SDP order (empty entries for codecs the card does not take).
    const std::vector<std::shared_ptr<Veltora::RTPSourceWrap>>& wraps() const { return m_client->getSourceWraps(); }
    UsageEnvironment& env() const { return *m_client->getEnv(); }
    // What wrap `index` gives an assembler to read: its RTP source itself.
    StreamInput input(size_t index) const
    {
        const Veltora::RTPSourceWrap& wrap = *wraps().at(index);
        return {wrap.m_codecName, wrap.m_rtpSource, wrap.m_rtpSource->timestampFrequency(), wrap.m_rtcpInstance};
    }

    // PLAY, then the loop on a thread of its own; whether PLAY succeeded.
    bool play()
    {
        const bool ok = m_client->startStreaming();
        m_watch = 0;
        m_loop = std::thread([this] { m_client->getEnv()->taskScheduler().doEventLoop(&m_watch); });
        return ok;
    }
    // Ends the loop (the client's scheduler is the test thread's again).
    void stopLoop()
    {
        if (!m_loop.joinable())
            return;
        // The client's loop sleeps until its next task: it is woken.
        if (auto* scheduler = Veltora::WakeableScheduler::of(m_client->getEnv()->taskScheduler()))
            scheduler->breakLoop(m_watch);
        else
            m_watch = 1;
        m_loop.join();
    }
    // TEARDOWN and the clean-up of the session and its sources.
    bool teardown()
    {
        stopLoop();
        return m_client->stopStreaming();
    }

private:
    // The relay's side: nothing to do but be there.
    class Relay : public Veltora::RTPRelayCallback {
    public:
        void handleConnectCompletion(bool) override {}
        void handlePlayCompletion(bool) override {}
        void handleTeardownCompletion(bool) override {}
    };

    std::shared_ptr<Veltora::RTSPClientForES> m_client;
    std::shared_ptr<Relay> m_relay = std::make_shared<Relay>();
    EventLoopWatchVariable m_watch{0};
    std::thread m_loop;
};
