#pragma once
// A TS relay whose exchange with its source is scripted, for the manager's
// tests: connect answers after a delay (play succeeded or failed), stop
// answers at once when there is no session and after a delay otherwise,
// cancel raises RELAY_STATE_CANCEL. Everything runs on the manager's
// streaming thread (the environment's scheduler), as a real relay does; the
// base's retry timer is the real one.

#include "Exception.h"
#include "Management/RTPRelay.h"
#include "Management/RTPRelayCallback.h"
#include "Management/RTPRelayPlayCompletion.h"
#include "Management/StreamingEnv.h"
#include "Reception/RTSPClientConnect.h"
#include "StreamingGlobals.h"
#include "createObject.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

// What the test reads of one relay, from its own thread.
struct RelayJournal {
    std::atomic<int> connects{0};
    std::atomic<int> stops{0};
    std::atomic<bool> destroyed{false};
    std::thread::id destroyedOn;
};

struct RelayScript {
    bool playSucceeds = true;
    int connectMs = 20;
    int teardownMs = 20;
    // Once playing, throws out of the loop once (with the relay's id in the
    // global), as a broken framer would.
    bool throwWhilePlaying = false;
    // Holds the streaming thread this long in stop, as a relay stuck in its
    // own code would.
    int stopBlocksMs = 0;
};

// The client the relay base forwards to: its environment and settings.
class ScriptedClient : public Veltora::RTSPClientConnect {
public:
    ScriptedClient(const std::string& name, uint32_t id, BasicUsageEnvironment* env)
        : RTSPClientConnect("test", name, id, nullptr, 8554, false, false), m_env(env)
    {
    }
    bool initConnection(const std::string&, std::shared_ptr<Veltora::RTPRelayCallback>) override { return true; }
    bool startStreaming() override { return true; }
    bool stopStreaming() override { return true; }
    void getURLs(std::vector<std::string>& urls) override { urls.push_back("udp://scripted"); }
    BasicUsageEnvironment* getEnv() const override { return m_env; }
    void handleDescribe(int, char*) override {}
    void handleSetup(int, char*) override {}
    void handlePlay(int, char*) override {}
    void handleTeardown(int, char*) override {}
    void handleAnnounce(int, std::string&) override {}

    // As the TS client's idle watch does when its source went quiet.
    void markIdle() { m_idle = true; }
    // Source wraps as a DESCRIBE answer would leave them.
    void setWraps(std::vector<std::shared_ptr<Veltora::RTPSourceWrap>> wraps) { m_sourceWraps = std::move(wraps); }

private:
    BasicUsageEnvironment* m_env;
};

class ScriptedRelay : public Veltora::RTPRelay, public Veltora::RTPRelayCallback {
public:
    ScriptedRelay(uint32_t id, const std::string& link, const std::string& name,
                  std::shared_ptr<Veltora::StreamingEnv> env,
                  std::shared_ptr<Veltora::RTPRelayPlayCompletion> completion, RelayScript script,
                  std::shared_ptr<RelayJournal> journal)
        : RTPRelay("test", id, link, name, nullptr, env->port()), m_env(env), m_completion(completion),
          m_script(script), m_journal(std::move(journal))
    {
        m_client = Veltora::createObject<ScriptedClient>(name, id, env->env());
        m_failure = env->scheduler()->createEventTrigger(fail);
    }
    ~ScriptedRelay() override
    {
        if (m_task)
            m_env->scheduler()->unscheduleDelayedTask(m_task);
        m_env->scheduler()->deleteEventTrigger(m_failure);
        m_journal->destroyedOn = std::this_thread::get_id();
        m_journal->destroyed = true;
    }

    void reset() override { cancelRetry(); }
    void connect() override
    {
        if (getState() != Veltora::RELAY_STATE_IDLE)
            return;
        ++m_journal->connects;
        m_session = true;
        after(m_script.connectMs, [](ScriptedRelay& self) {
            const bool ok = self.m_script.playSucceeds && self.getState() != Veltora::RELAY_STATE_CANCEL;
            if (ok) {
                self.recordStreams();
                self.setState(Veltora::RELAY_STATE_STARTED);
            }
            self.report([&](Veltora::RTPRelayPlayCompletion& c) { c.handlePlayCompletion(self.m_name, ok); });
            if (ok && self.m_script.throwWhilePlaying) {
                self.m_script.throwWhilePlaying = false;
                // Thrown from an event handler rather than a delayed task:
                // live555 frees a task's record only when its handler returns.
                self.m_env->scheduler()->triggerEvent(self.m_failure, &self);
            }
        });
    }
    void start() override {}
    void stop() override
    {
        ++m_journal->stops;
        if (m_script.stopBlocksMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(m_script.stopBlocksMs));
        if (!m_session) {
            teardown();
            return;
        }
        after(m_script.teardownMs, [](ScriptedRelay& self) { self.teardown(); });
    }
    void cancel() override { setState(Veltora::RELAY_STATE_CANCEL); }
    // As a TS relay: the first statistics of a started relay mean frames flow.
    void updateStats(std::shared_ptr<Veltora::Event> event) override
    {
        if (getState() == Veltora::RELAY_STATE_STARTED)
            setState(Veltora::RELAY_STATE_STREAMING);
        RTPRelay::updateStats(event);
    }
    ScriptedClient& client() { return static_cast<ScriptedClient&>(*m_client); }
    void retryConnection() override
    {
        report([&](Veltora::RTPRelayPlayCompletion& c) { c.retryConnection(m_name); });
    }
    void setMuxMode(uint32_t mode, uint32_t rate) override
    {
        if (getState() == Veltora::RELAY_STATE_IDLE) {
            m_mode = mode;
            m_rate = rate;
        }
    }
    uint32_t getMuxMode() override { return m_mode; }
    void handleConnectCompletion(bool) override {}
    void handlePlayCompletion(bool) override {}
    void handleTeardownCompletion(bool) override {}

    uint32_t m_mode = 0;
    uint32_t m_rate = 0;

private:
    using Step = void (*)(ScriptedRelay&);
    template <typename Report>
    void report(Report&& call)
    {
        if (auto completion = m_completion.lock())
            call(*completion);
    }
    void teardown()
    {
        m_session = false;
        clearStreams();
        setState(Veltora::RELAY_STATE_IDLE);
        report([&](Veltora::RTPRelayPlayCompletion& c) { c.handleTeardownCompletion(m_name, true); });
    }
    void after(int ms, Step step)
    {
        m_step = step;
        m_task = m_env->scheduler()->scheduleDelayedTask(ms * 1000, run, this);
    }
    static void fail(void* clientData)
    {
        auto* self = static_cast<ScriptedRelay*>(clientData);
        GLOBAL_ERROR_LAST_RTP_RELAY_ID = static_cast<int32_t>(self->m_relayId);
        throw Veltora::Exception("scripted framer failure");
    }
    static void run(void* clientData)
    {
        auto* self = static_cast<ScriptedRelay*>(clientData);
        self->m_task = nullptr;
        self->m_step(*self);
    }

    std::shared_ptr<Veltora::StreamingEnv> m_env;
    std::weak_ptr<Veltora::RTPRelayPlayCompletion> m_completion;
    RelayScript m_script;
    std::shared_ptr<RelayJournal> m_journal;
    bool m_session = false;
    TaskToken m_task = nullptr;
    Step m_step = nullptr;
    EventTriggerId m_failure = 0;
};
