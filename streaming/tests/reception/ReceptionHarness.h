#pragma once
// An ES relay's reception side as the relay wires it, for tests against real
// RTSP servers: the ES client, the reception thread, and in between a stand-in
// of the relay's callback that builds the reception side when the connection
// completes and keeps a FrameCollector on every data queue. The "manager"
// (an ErrorCollector) listens to the client and the thread.

#include "QueueListeners.h"

#include "DataQueues/RTPDataQueueH264.h"
#include "Management/RTPRelayCallback.h"
#include "Reception/RTPEventSrcStats.h"
#include "Reception/RTPReceptionThread.h"
#include "Reception/RTSPClientForES.h"
#include "createObject.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Keeps every RTPEventSrcStats and EventError it receives.
class ManagerStandIn : public Veltora::EventListener {
public:
    void receive(std::shared_ptr<Veltora::Event> event) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (auto stats = std::dynamic_pointer_cast<Veltora::RTPEventSrcStats>(event))
            m_stats.push_back(stats);
        else if (auto error = std::dynamic_pointer_cast<Veltora::EventError>(event))
            m_errors.emplace_back(error->m_message, error->m_code);
    }
    std::vector<std::pair<std::string, uint32_t>> errors()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_errors;
    }
    std::vector<std::shared_ptr<Veltora::RTPEventSrcStats>> stats()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_stats;
    }

private:
    std::mutex m_mutex;
    std::vector<std::pair<std::string, uint32_t>> m_errors;
    std::vector<std::shared_ptr<Veltora::RTPEventSrcStats>> m_stats;
};

class RelayStandIn : public Veltora::RTPRelayCallback {
public:
    void handleConnectCompletion(bool ok) override
    {
        connects.push_back(ok);
        auto client = m_client.lock();
        auto thread = m_thread.lock();
        if (!ok || !client || !thread)
            return;
        thread->init(client->getEnv(), client->getSourceWraps());
        for (size_t i = 0; i < client->getSourceWraps().size(); ++i) {
            collectors.push_back(std::make_shared<FrameCollector>());
            if (auto queue = thread->getDataQueue(static_cast<uint32_t>(i))) {
                if (collect)
                    queue->registerListener(collectors.back());
                if (auto h264 = std::dynamic_pointer_cast<Veltora::RTPDataQueueH264>(queue))
                    m_h264 = h264;
            }
        }
    }
    void handlePlayCompletion(bool) override {}
    void handleTeardownCompletion(bool ok) override
    {
        teardowns.push_back(ok);
        if (auto thread = m_thread.lock())
            thread->reset();
    }

    std::weak_ptr<Veltora::RTSPClientForES> m_client;
    std::weak_ptr<Veltora::RTPReceptionThread> m_thread;
    std::weak_ptr<Veltora::RTPDataQueueH264> m_h264;
    std::vector<bool> connects, teardowns;
    std::vector<std::shared_ptr<FrameCollector>> collectors; // one per source index
    // Whether the collectors listen (they keep a copy of every frame); a
    // relay that only feeds served streams has no other listener.
    bool collect = true;
};

// One relay's reception: client, thread, relay stand-in, manager stand-in.
class Reception {
public:
    Reception(const std::string& session, uint32_t relayId, bool rxTCP)
    {
        client = Veltora::createObject<Veltora::RTSPClientForES>("control", session, relayId,
                                                                 std::make_shared<Veltora::NicEnum>(true), 554,
                                                                 rxTCP, false);
        const std::string name = "RTP Reception Thread - Relay: " + session;
        thread = Veltora::createObject<Veltora::RTPReceptionThread>(session.c_str(), relayId, name.c_str(), false);
        relay->m_client = client;
        relay->m_thread = thread;
        client->registerListener(manager);
        thread->registerListener(manager);
        client->setRTPReorderingDelay(0);
    }
    ~Reception()
    {
        if (thread->isWorking())
            thread->stop();
        client.reset(); // tears down what is left
        thread.reset();
    }

    bool connect(const std::string& url) { return client->initConnection(url, relay); }
    // PLAY, then the reception run.
    bool start()
    {
        const bool ok = client->startStreaming();
        thread->work();
        return ok;
    }
    // The run ends, then TEARDOWN.
    bool stop()
    {
        thread->stop();
        return client->stopStreaming();
    }
    // Waits until the manager has `count` errors, at most `seconds`.
    bool waitForErrors(size_t count, double seconds)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
        while (manager->errors().size() < count && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return manager->errors().size() >= count;
    }

    std::shared_ptr<Veltora::RTSPClientForES> client;
    std::shared_ptr<Veltora::RTPReceptionThread> thread;
    std::shared_ptr<RelayStandIn> relay = std::make_shared<RelayStandIn>();
    std::shared_ptr<ManagerStandIn> manager = std::make_shared<ManagerStandIn>();
};
