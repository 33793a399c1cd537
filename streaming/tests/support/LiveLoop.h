#pragma once
// A live555 scheduler and environment driven by a thread of the test, and
// the running of peer programs (openRTSP, ffprobe ...) beside it.
//
// live555 objects belong to the loop's thread while it runs: a test touches
// them only inside onLoop(), or before start() / after stop().

#include <BasicUsageEnvironment.hh>
#include <GroupsockHelper.hh>

#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <sys/wait.h>
#include <thread>

class LiveLoop {
public:
    // `ourAddress`: the address live555 takes as this host's (spares it
    // its multicast probe). On loopback alone live555 finds no address of
    // its own and its RTSP server answers SETUP without a usable source;
    // give it one from routableTestAddress() for clients that need it.
    explicit LiveLoop(const char* ourAddress = "127.0.0.1")
    {
        ReceivingInterfaceAddr = inet_addr(ourAddress);
        SendingInterfaceAddr = ReceivingInterfaceAddr;
        m_scheduler = BasicTaskScheduler::createNew(10000);
        m_env = BasicUsageEnvironment::createNew(*m_scheduler);
        m_trigger = m_scheduler->createEventTrigger(runPosted);
    }
    ~LiveLoop()
    {
        stop();
        m_scheduler->deleteEventTrigger(m_trigger);
        m_env->reclaim();
        delete m_scheduler;
    }

    UsageEnvironment& env() { return *m_env; }
    TaskScheduler& scheduler() { return *m_scheduler; }

    void start()
    {
        if (m_thread.joinable())
            return;
        m_watch = 0;
        m_thread = std::thread([this] { m_scheduler->doEventLoop(&m_watch); });
    }
    void stop()
    {
        if (!m_thread.joinable())
            return;
        m_watch = 1;
        m_thread.join();
    }

    // Runs `work` on the loop's thread (or here when the loop is stopped)
    // and returns once it ran.
    void onLoop(std::function<void()> work)
    {
        if (!m_thread.joinable()) {
            work();
            return;
        }
        std::promise<void> done;
        Posted posted{std::move(work), &done};
        m_scheduler->triggerEvent(m_trigger, &posted);
        done.get_future().wait();
    }

private:
    struct Posted {
        std::function<void()> work;
        std::promise<void>* done;
    };
    static void runPosted(void* clientData)
    {
        auto* posted = static_cast<Posted*>(clientData);
        posted->work();
        posted->done->set_value();
    }

    TaskScheduler* m_scheduler;
    UsageEnvironment* m_env;
    EventTriggerId m_trigger;
    EventLoopWatchVariable m_watch{0};
    std::thread m_thread;
};

// A non-loopback address of this host for live555 and its peers: 10.99.0.1
// on a veth pair made in the test's own network namespace (tests/netns-run
// marks it with QRD_IN_NETNS=1). Outside such a namespace nothing is changed
// and the result is null: the caller skips what needs the address.
inline const char* routableTestAddress()
{
    static const bool made = [] {
        const char* inNetns = getenv("QRD_IN_NETNS");
        if (!inNetns || std::string(inNetns) != "1")
            return false;
        return system("ip link show qrdv0 >/dev/null 2>&1 || { ip link add qrdv0 type veth peer name qrdv1 && "
                      "ip addr add 10.99.0.1/24 dev qrdv0 && ip link set qrdv0 up && ip link set qrdv1 up; }") == 0;
    }();
    return made ? "10.99.0.1" : nullptr;
}

// Runs a shell command; its standard output (and error, with `withErrors`)
// and its exit status.
struct CommandResult {
    int status = -1;
    std::string output;
};

inline CommandResult runCommand(const std::string& command, bool withErrors = false)
{
    CommandResult result;
    FILE* pipe = popen((command + (withErrors ? " 2>&1" : "")).c_str(), "r");
    if (!pipe)
        return result;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        result.output.append(buffer, got);
    const int raw = pclose(pipe);
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return result;
}
