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
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>

class LiveLoop {
public:
    // `ourAddress`: the address live555 takes as this host's, which spares
    // it its multicast probe (the tests run on loopback, in a namespace of
    // their own).
    explicit LiveLoop(const char* ourAddress = "127.0.0.1")
    {
        useAddress(ourAddress);
        m_scheduler = BasicTaskScheduler::createNew(10000);
        m_env = BasicUsageEnvironment::createNew(*m_scheduler);
        m_owned = true;
        m_trigger = m_scheduler->createEventTrigger(runPosted);
    }
    // Drives a scheduler someone else owns (and deletes, after this loop).
    LiveLoop(TaskScheduler& scheduler, UsageEnvironment& env, const char* ourAddress = "127.0.0.1")
        : m_scheduler(&scheduler), m_env(&env)
    {
        useAddress(ourAddress);
        m_trigger = m_scheduler->createEventTrigger(runPosted);
    }
    ~LiveLoop()
    {
        stop();
        m_scheduler->deleteEventTrigger(m_trigger);
        if (m_owned) {
            m_env->reclaim();
            delete m_scheduler;
        }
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
    static void useAddress(const char* ourAddress)
    {
        ReceivingInterfaceAddr = inet_addr(ourAddress);
        SendingInterfaceAddr = ReceivingInterfaceAddr;
    }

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
    bool m_owned = false;
    EventTriggerId m_trigger;
    EventLoopWatchVariable m_watch{0};
    std::thread m_thread;
};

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

// The answer of an RTSP server to DESCRIBE of `path` (status line, headers
// and SDP), or "" when it cannot be reached; waits at most 5 s.
inline std::string rtspDescribe(const std::string& host, uint16_t port, const std::string& path)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = inet_addr(host.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return "";
    }
    const std::string request = "DESCRIBE rtsp://" + host + ":" + std::to_string(port) + "/" + path +
                                " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n";
    if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
        close(fd);
        return "";
    }
    std::string answer;
    char buffer[4096];
    timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0) {
        answer.append(buffer, static_cast<size_t>(got));
        const size_t head = answer.find("\r\n\r\n");
        if (head == std::string::npos)
            continue;
        const size_t length = answer.find("Content-Length: ");
        if (length == std::string::npos || length > head ||
            answer.size() >= head + 4 + std::stoul(answer.substr(length + 16)))
            break;
    }
    close(fd);
    return answer;
}
