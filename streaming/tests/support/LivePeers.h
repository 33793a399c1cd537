#pragma once
// Real RTSP peers for stream tests, on port 554 of the test's own network
// namespace:
// - MediaServer: live555MediaServer serving copies of media fixtures (it
//   infers each stream's type from the name it is served under);
// - LiveSession: a live555 RTSP client session of one URL: DESCRIBE, SETUP
//   of every subsession over UDP, then PLAY when the test says so, so that
//   a chain can be built over the subsessions' read sources in between.
// Used on the test's thread, which runs the live555 loop.

#include "../audio/AudioMedia.h"

#include <BasicUsageEnvironment.hh>
#include <liveMedia.hh>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

class MediaServer {
public:
    // (fixture name, name served under) pairs.
    explicit MediaServer(const std::vector<std::pair<std::string, std::string>>& files)
    {
        char dir[] = "/tmp/media-server-XXXXXX";
        m_dir = mkdtemp(dir);
        for (const auto& [fixture, served] : files)
            std::filesystem::copy_file(audiomedia::path(fixture), m_dir / served);
        m_pid = fork();
        if (m_pid == 0) {
            if (chdir(m_dir.c_str()) != 0)
                _exit(127);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execlp("live555MediaServer", "live555MediaServer", static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~MediaServer()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
        std::filesystem::remove_all(m_dir);
    }
    MediaServer(const MediaServer&) = delete;
    MediaServer& operator=(const MediaServer&) = delete;

    // Whether it accepts connections on 554 within 10 s.
    bool listening() const
    {
        for (int i = 0; i < 500; ++i) {
            const int s = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(554);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            const bool up = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            close(s);
            if (up)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    static std::string url(const std::string& served) { return "rtsp://127.0.0.1:554/" + served; }

private:
    std::filesystem::path m_dir;
    pid_t m_pid = -1;
};

class LiveSession : public RTSPClient {
public:
    using Step = std::function<void(LiveSession&)>;

    // A client of `url`; ended by end().
    static LiveSession* createNew(UsageEnvironment& env, const std::string& url)
    {
        return new LiveSession(env, url);
    }

    // DESCRIBE, then SETUP of every subsession; `setUp` runs once all are set up.
    void open(Step setUp)
    {
        m_setUp = std::move(setUp);
        sendDescribeCommand(afterDescribe);
    }
    // PLAY; `playing` runs on the answer.
    void play(Step playing = nullptr)
    {
        m_playing = std::move(playing);
        sendPlayCommand(*session, afterPlay);
    }
    // Closes the media session (and the sources of its subsessions) and the
    // client. Whatever reads a subsession's source must be gone, or detached
    // from it, first.
    void end()
    {
        if (session != nullptr)
            Medium::close(session);
        session = nullptr;
        Medium::close(this);
    }

    MediaSession* session = nullptr;
    std::vector<MediaSubsession*> subsessions;
    bool failed = false;

private:
    LiveSession(UsageEnvironment& env, const std::string& url)
        : RTSPClient(env, url.c_str(), 0, "stream test", 0, -1)
    {
    }

    static void afterDescribe(RTSPClient* client, int code, char* sdp)
    {
        auto* self = static_cast<LiveSession*>(client);
        if (code == 0)
            self->session = MediaSession::createNew(self->envir(), sdp);
        delete[] sdp;
        if (self->session == nullptr) {
            self->failed = true;
            return;
        }
        MediaSubsessionIterator it(*self->session);
        while (MediaSubsession* subsession = it.next()) {
            if (!subsession->initiate()) {
                self->failed = true;
                return;
            }
            self->subsessions.push_back(subsession);
        }
        self->setUpNext();
    }
    void setUpNext()
    {
        if (m_setUpCount == subsessions.size()) {
            if (m_setUp)
                m_setUp(*this);
            return;
        }
        sendSetupCommand(*subsessions[m_setUpCount], afterSetup, False, False);
    }
    static void afterSetup(RTSPClient* client, int code, char* result)
    {
        delete[] result;
        auto* self = static_cast<LiveSession*>(client);
        if (code != 0) {
            self->failed = true;
            return;
        }
        ++self->m_setUpCount;
        self->setUpNext();
    }
    static void afterPlay(RTSPClient* client, int code, char* result)
    {
        delete[] result;
        auto* self = static_cast<LiveSession*>(client);
        if (code != 0) {
            self->failed = true;
            return;
        }
        if (self->m_playing)
            self->m_playing(*self);
    }

    Step m_setUp;
    Step m_playing;
    size_t m_setUpCount = 0;
};
