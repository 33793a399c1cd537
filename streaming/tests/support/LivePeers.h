#pragma once
// A plain live555 RTSP client session of one URL, for streams the card's
// reception layer does not take (a transport stream from
// live555MediaServer): DESCRIBE, SETUP of every subsession over UDP, then
// PLAY when the test says so, so that a chain can be built over the
// subsessions' read sources in between. Used on the thread that runs its
// live555 loop.

#include <BasicUsageEnvironment.hh>
#include <liveMedia.hh>

#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// What a frame assembler reads: a received stream's source and what the
// assembler needs of its description.
struct StreamInput {
    std::string codec;               // SDP codec name, upper case ("H264", "MPEG4-GENERIC" ...)
    FramedSource* source = nullptr;  // owned by the session
    unsigned frequency = 90000;      // RTP clock rate, Hz
    RTCPInstance* rtcp = nullptr;    // its sender reports; may be null
};

// A live555 scheduler and environment whose loop runs on a thread of its own
// between start() and stop(); before start() and after stop() they are the
// test thread's.
class LiveLoop {
public:
    LiveLoop() : m_scheduler(BasicTaskScheduler::createNew(10000)), m_env(BasicUsageEnvironment::createNew(*m_scheduler))
    {
    }
    ~LiveLoop()
    {
        stop();
        m_env->reclaim();
        delete m_scheduler;
    }
    UsageEnvironment& env() const { return *m_env; }
    LiveLoop(const LiveLoop&) = delete;
    LiveLoop& operator=(const LiveLoop&) = delete;

    void start()
    {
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

private:
    TaskScheduler* m_scheduler;
    UsageEnvironment* m_env;
    EventLoopWatchVariable m_watch{0};
    std::thread m_thread;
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

    // What subsession `index` gives an assembler to read.
    StreamInput input(size_t index) const
    {
        MediaSubsession& subsession = *subsessions.at(index);
        return {subsession.codecName(), subsession.readSource(),
                subsession.rtpTimestampFrequency() != 0 ? subsession.rtpTimestampFrequency() : 90000,
                subsession.rtcpInstance()};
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
