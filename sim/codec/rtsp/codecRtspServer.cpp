#include "codecRtspServer.h"

#include "codecSubsession.h"
#include "WakeableScheduler.h"

#include <BasicUsageEnvironment.hh>
#include <GroupsockHelper.hh>
#include <RTSPServer.hh>

#include <arpa/inet.h>
#include <future>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace codecsim {

namespace {

// The RTSP listener, on IPv4 only: the codec has one address. Its socket
// also takes SO_REUSEPORT, which its connections inherit: a codec that
// restarts right after a reset finds its port held by the TIME_WAIT of the
// connections it dropped, and only a listener with the same option may bind
// beside them.
class CodecRtspListener : public RTSPServer {
public:
    static CodecRtspListener* createNew(UsageEnvironment& env, Port port)
    {
        const int socketIPv4 = listenOn(env, port);
        if (socketIPv4 < 0)
            return nullptr;
        return new CodecRtspListener(env, socketIPv4, port);
    }

protected:
    // A listening TCP socket on ReceivingInterfaceAddr:port, non-blocking, or
    // -1 with the reason in the environment's result message.
    static int listenOn(UsageEnvironment& env, Port port)
    {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int on = 1;
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = ReceivingInterfaceAddr;
        address.sin_port = port.num();
        if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
            setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
            bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 20) != 0) {
            env.setResultErrMsg("IPv4 bind() or listen() error: ");
            if (fd >= 0)
                ::close(fd);
            return -1;
        }
        return fd;
    }

    CodecRtspListener(UsageEnvironment& env, int socketIPv4, Port port)
        : RTSPServer(env, socketIPv4, -1, port, nullptr, 65)
    {
    }
};

} // namespace

struct CodecRtspServer::Stream {
    std::string name;
    AudioKind audio = AudioKind::NONE;
    bool once = false;
    std::atomic<bool> paused{false}; // written by the control seam
    std::atomic<bool> wanted{true};  // written by the control seam
    // On the loop: the sources of the session being served (a new record
    // each time the stream is turned on), none while it is off.
    std::shared_ptr<StreamControl> control;
    ServerMediaSession* session = nullptr; // on the loop: the session in the server
    TaskToken removal = nullptr;           // the session's removal, due after its BYE
    CodecRtspServer* server = nullptr;
};

namespace {

// How long an ended stream's session stays, so that the clients get the
// RTCP BYE of its ended sources before their sessions close.
const int64_t BYE_GRACE_US = 500000;

} // namespace

struct CodecRtspServer::Loop {
    // Asleep until its next task, a client, a trigger or the stop: no tick.
    Veltora::WakeableScheduler* scheduler = nullptr;
    UsageEnvironment* env = nullptr;
    RTSPServer* server = nullptr;
    EventTriggerId controlTrigger = 0;
    EventLoopWatchVariable watch{0};
};

CodecRtspServer::CodecRtspServer() = default;

CodecRtspServer::~CodecRtspServer()
{
    stop();
}

int CodecRtspServer::streamIndex(const std::string& name) const
{
    for (size_t i = 0; i < m_streams.size(); ++i)
        if (m_streams[i] && m_streams[i]->name == name)
            return static_cast<int>(i);
    return -1;
}

std::string CodecRtspServer::url(const std::string& name) const
{
    std::string authority = m_options.address;
    if (m_options.port != 554)
        authority += ":" + std::to_string(m_options.port);
    return "rtsp://" + authority + "/" + name;
}

bool CodecRtspServer::start(const ServerOptions& options, std::string& error)
{
    if (m_loop) {
        error = "already started";
        return false;
    }
    m_options = options;
    m_fixtures = std::make_unique<Fixtures>();
    if (!loadFixtures(options.mediaDirectory, options.video, *m_fixtures, error))
        return false;
    const char* names[2] = {HI_STREAM, LO_STREAM};
    const AudioKind audio[2] = {options.hiAudio, options.loAudio};
    for (size_t i = 0; i < m_streams.size(); ++i) {
        m_streams[i] = std::make_unique<Stream>();
        m_streams[i]->name = names[i];
        m_streams[i]->audio = audio[i];
        m_streams[i]->once = options.once;
        m_streams[i]->wanted = options.streamsOn;
        m_streams[i]->server = this;
    }

    in_addr address {};
    if (inet_pton(AF_INET, options.address.c_str(), &address) != 1) {
        error = "not an IPv4 address: " + options.address;
        return false;
    }
    // Before any socket exists: the listener, the RTP/RTCP sockets and the
    // description's address all use it.
    ReceivingInterfaceAddr = address.s_addr;
    SendingInterfaceAddr = address.s_addr;
    OutPacketBuffer::maxSize = 300000;

    auto loop = std::make_shared<Loop>();
    std::promise<std::string> started;
    auto startedResult = started.get_future();
    m_thread = std::thread([this, loop, &started] {
        loop->scheduler = Veltora::WakeableScheduler::createNew(0);
        loop->env = BasicUsageEnvironment::createNew(*loop->scheduler);
        loop->server = CodecRtspListener::createNew(*loop->env, Port(static_cast<portNumBits>(m_options.port)));
        if (loop->server == nullptr) {
            started.set_value("cannot listen on " + m_options.address + ":" + std::to_string(m_options.port) + ": " +
                              loop->env->getResultMsg());
        } else {
            loop->controlTrigger = loop->scheduler->createEventTrigger(applyControl);
            m_loop = loop;
            applyControl(this);
            started.set_value("");
            run(loop);
            return;
        }
        loop->env->reclaim();
        delete loop->scheduler;
    });
    error = startedResult.get();
    if (!error.empty()) {
        m_thread.join();
        return false;
    }
    return true;
}

void CodecRtspServer::run(std::shared_ptr<Loop> loop)
{
    loop->scheduler->doEventLoop(&loop->watch);
    // Closing the server closes every client session (their streams end,
    // sending RTCP BYE) and connection.
    Medium::close(loop->server);
    loop->scheduler->deleteEventTrigger(loop->controlTrigger);
    loop->env->reclaim();
    delete loop->scheduler;
}

void CodecRtspServer::stop()
{
    if (!m_loop)
        return;
    m_loop->scheduler->breakLoop(m_loop->watch);
    if (m_thread.joinable())
        m_thread.join();
    m_loop.reset();
    for (auto& stream : m_streams)
        stream.reset();
}

bool CodecRtspServer::setStreamEnabled(const std::string& name, bool enabled)
{
    const int index = streamIndex(name);
    if (index < 0 || !m_loop)
        return false;
    m_streams[static_cast<size_t>(index)]->wanted = enabled;
    std::lock_guard<std::mutex> lock(m_controlMutex);
    m_loop->scheduler->triggerEvent(m_loop->controlTrigger, this);
    return true;
}

bool CodecRtspServer::setStreamPaused(const std::string& name, bool paused)
{
    const int index = streamIndex(name);
    if (index < 0)
        return false;
    m_streams[static_cast<size_t>(index)]->paused = paused;
    std::lock_guard<std::mutex> lock(m_controlMutex);
    if (m_loop)
        m_loop->scheduler->triggerEvent(m_loop->controlTrigger, this);
    return true;
}

void CodecRtspServer::applyControl(void* self)
{
    auto* server = static_cast<CodecRtspServer*>(self);
    Loop& loop = *server->m_loop;
    for (auto& stream : server->m_streams) {
        if (stream->control)
            stream->control->paused = stream->paused.load();
        const bool wanted = stream->wanted;
        if (wanted == (stream->control != nullptr))
            continue;
        if (!wanted) {
            // Its clients get RTCP BYE and its sources stop; the session
            // goes a little later, once the BYEs are out.
            ServerMediaSubsessionIterator subsessions(*stream->session);
            while (ServerMediaSubsession* subsession = subsessions.next())
                static_cast<CodecSubsession*>(subsession)->sendByeToClients();
            stream->control->ended = true;
            stream->control.reset();
            stream->removal = loop.scheduler->scheduleDelayedTask(BYE_GRACE_US, removeSession, stream.get());
            continue;
        }
        if (stream->removal != nullptr) {
            loop.scheduler->unscheduleDelayedTask(stream->removal);
            removeSession(stream.get());
        }
        stream->control = std::make_shared<StreamControl>();
        stream->control->once = stream->once;
        stream->control->paused = stream->paused.load();
        ServerMediaSession* session = ServerMediaSession::createNew(
            *loop.env, stream->name.c_str(), stream->name.c_str(), "QRD-6294 codec stand-in stream");
        session->addSubsession(
            CodecSubsession::createNew(*loop.env, MediaKind::H264, server->m_fixtures->h264, stream->control));
        const struct {
            AudioKind audio;
            MediaKind media;
            const Fixture& fixture;
        } AUDIO[] = {{AudioKind::AAC, MediaKind::AAC, server->m_fixtures->aac},
                     {AudioKind::MPA, MediaKind::MPA, server->m_fixtures->mpa},
                     {AudioKind::AC3, MediaKind::AC3, server->m_fixtures->ac3},
                     {AudioKind::L16, MediaKind::L16, server->m_fixtures->l16}};
        for (const auto& entry : AUDIO)
            if (entry.audio == stream->audio)
                session->addSubsession(
                    CodecSubsession::createNew(*loop.env, entry.media, entry.fixture, stream->control));
        loop.server->addServerMediaSession(session);
        stream->session = session;
    }
}

void CodecRtspServer::removeSession(void* streamRecord)
{
    auto* stream = static_cast<Stream*>(streamRecord);
    stream->removal = nullptr;
    stream->server->m_loop->server->deleteServerMediaSession(stream->session);
    stream->session = nullptr;
}

} // namespace codecsim
