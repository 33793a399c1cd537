// A relay's RTP/TS output re-served to RTSP clients: one SimpleRTPSink of
// payload type 33, fed by a looping TS file, stands in for the relay; real
// clients (openRTSP, ffprobe) play it over UDP and over the RTSP connection
// and must find its H.264 and AAC, and a client that tears down after the
// relay stopped is let go without touching the gone output.
#include "OnDemandSessions/RTPServerMediaSubsession.h"
#include "OnDemandSessions/RTSPServerSession.h"

#include "CapturingLogger.h"
#include "LiveLoop.h"

#include <liveMedia.hh>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace Veltora;

namespace {

// Where the clients record: a directory of this process's own, so that
// parallel tests never read each other's recordings.
const std::string& recordings()
{
    static const std::string dir = [] {
        const std::string made = ::testing::TempDir() + "rtp-subsession-" + std::to_string(getpid()) + "/";
        mkdir(made.c_str(), 0755);
        return made;
    }();
    return dir;
}

const std::string MEDIA_DIR = [] {
    std::string out = runCommand(std::string(QRD_SOURCE_DIR) + "/tests/media/make-fixtures.sh " + QRD_BINARY_DIR +
                                 "/media")
                          .output;
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}();

// The relay's output: a TS file, looped, through live555's TS framer into an
// RTP sink of payload type 33 with its RTCP instance, sending to 127.0.0.1.
class LoopingTsOutput : public RTPTarget {
public:
    LoopingTsOutput(UsageEnvironment& env, const std::string& file, uint16_t port) : m_env(env), m_file(file)
    {
        sockaddr_storage address{};
        auto& in = reinterpret_cast<sockaddr_in&>(address);
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_rtpSocket = new Groupsock(env, address, Port(port), 128);
        m_rtcpSocket = new Groupsock(env, address, Port(port + 1), 128);
        m_sink = SimpleRTPSink::createNew(env, m_rtpSocket, 33, 90000, "video", "MP2T", 1, True, False);
        m_sink->setPacketSizes(1328, 1328);
        m_rtcp = RTCPInstance::createNew(env, m_rtcpSocket, 5000, reinterpret_cast<const unsigned char*>("test"),
                                         m_sink, nullptr, False);
        play();
    }
    ~LoopingTsOutput()
    {
        Medium::close(m_rtcp);
        Medium::close(m_sink);
        Medium::close(m_source);
        delete m_rtcpSocket;
        delete m_rtpSocket;
    }
    RTPSink* getRTPSink() override { return m_withSink ? m_sink : nullptr; }
    RTCPInstance* getRTCPInstance() override { return m_withSink ? m_rtcp : nullptr; }

    bool m_withSink = true;
    Groupsock* m_rtpSocket;

private:
    void play()
    {
        m_source = MPEG2TransportStreamFramer::createNew(m_env, ByteStreamFileSource::createNew(m_env, m_file.c_str()));
        m_sink->startPlaying(*m_source, afterPlaying, this);
    }
    static void afterPlaying(void* clientData)
    {
        auto* self = static_cast<LoopingTsOutput*>(clientData);
        self->m_sink->stopPlaying();
        Medium::close(self->m_source);
        self->play();
    }

    UsageEnvironment& m_env;
    std::string m_file;
    Groupsock* m_rtcpSocket;
    MultiFramedRTPSink* m_sink;
    RTCPInstance* m_rtcp;
    FramedSource* m_source = nullptr;
};

constexpr uint16_t OUTPUT_PORT = 6100;
constexpr uint16_t RTSP_PORT = 8654;
// ffmpeg's client is answered 461 over UDP by this live555 (whatever the
// server's address), so it plays over TCP only; openRTSP plays both ways.
const std::string HOST = "127.0.0.1";
const std::string URL = "rtsp://" + HOST + ":" + std::to_string(RTSP_PORT) + "/hiProxy";

class RTPServerSubsession : public ::testing::Test {
protected:
    void SetUp() override
    {
        RTPServerMediaSubsession::logger = log;
        output = std::make_shared<LoopingTsOutput>(loop.env(), MEDIA_DIR + "/h264-aac.ts", OUTPUT_PORT);
        server = RTSPServer::createNew(loop.env(), Port(RTSP_PORT), nullptr, 65);
        ASSERT_NE(nullptr, server) << loop.env().getResultMsg();
        session = RTSPServerSession::createNew(sessionDeleted, this, loop.env(), "hiProxy", "QRD-6x94",
                                               "Session streamed by \"Quarnell Streaming Manager\"", False, nullptr);
        subsession = RTPServerMediaSubsession::createNew(loop.env(), "hiProxy", output);
        session->addSubsession(subsession);
        server->addServerMediaSession(session);
        loop.start();
    }
    void TearDown() override
    {
        loop.stop();
        Medium::close(server);
        output.reset();
        RTPServerMediaSubsession::logger = saved;
    }

    static void sessionDeleted(void* clientData, ServerMediaSession* which)
    {
        auto* self = static_cast<RTPServerSubsession*>(clientData);
        self->deletedSessions.push_back(which);
    }

    // Clients recorded and extra destinations on the output, read on the loop.
    std::pair<size_t, bool> attached()
    {
        std::pair<size_t, bool> seen;
        loop.onLoop([&] { seen = {subsession->clientCount(), output->m_rtpSocket->hasMultipleDestinations()}; });
        return seen;
    }

    std::shared_ptr<CapturingLogger> log = std::make_shared<CapturingLogger>();
    std::shared_ptr<Logger> saved = RTPServerMediaSubsession::logger;
    LiveLoop loop;
    std::shared_ptr<LoopingTsOutput> output;
    RTSPServer* server = nullptr;
    RTSPServerSession* session = nullptr;
    RTPServerMediaSubsession* subsession = nullptr;
    std::vector<ServerMediaSession*> deletedSessions;
};

std::string describe(const std::string& path)
{
    return rtspDescribe(HOST, RTSP_PORT, path);
}

} // namespace

TEST_F(RTPServerSubsession, describesTheStreamWithItsFixedMediaLines)
{
    const std::string answer = describe("hiProxy");
    EXPECT_NE(std::string::npos, answer.find("RTSP/1.0 200 OK")) << answer;
    EXPECT_NE(std::string::npos,
              answer.find("\r\nc=IN IP4 0.0.0.0\r\nm=video 0 RTP/AVP 33\r\na=control:track1\r\n"))
        << answer;
    EXPECT_NE(std::string::npos, answer.find("s=Session streamed by \"Quarnell Streaming Manager\"\r\n")) << answer;
    EXPECT_NE(std::string::npos, answer.find("i=QRD-6x94\r\n")) << answer;
    const char* first = nullptr;
    loop.onLoop([&] { first = subsession->sdpLines(AF_INET); });
    loop.onLoop([&] { EXPECT_EQ(first, subsession->sdpLines(AF_INET)); });
}

// Every client, whichever way it asks for the stream, gets the relay's
// H.264 and AAC; once it leaves, nothing of it stays on the output.
TEST_F(RTPServerSubsession, servesTheOutputToRealClientsOverUdpAndTcp)
{
    struct Case {
        const char* name;
        std::string command;
        std::string file; // the client's recording, probed afterwards; empty: the command probes
    };
    const std::string dir = recordings();
    const std::vector<Case> cases = {
        {"openRTSP over UDP", "openRTSP -d 3 -F " + dir + "udp- " + URL, dir + "udp-video-MP2T-1"},
        {"openRTSP over TCP", "openRTSP -t -d 3 -F " + dir + "tcp- " + URL, dir + "tcp-video-MP2T-1"},
        {"ffprobe over TCP",
         "ffprobe -v error -rtsp_transport tcp -show_entries stream=codec_name -of csv=p=0 " + URL, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CommandResult result = runCommand("timeout -k 2 20 sh -c '" + c.command + "'", true);
        EXPECT_EQ(0, result.status) << result.output;
        std::string probed = result.output;
        if (!c.file.empty()) {
            probed = runCommand("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + c.file).output;
            unlink(c.file.c_str());
        }
        EXPECT_NE(std::string::npos, probed.find("h264")) << probed;
        EXPECT_NE(std::string::npos, probed.find("aac")) << probed;
        // The client's TEARDOWN (or its connection's end) is handled on the loop.
        for (int i = 0; i < 50 && attached().first != 0; ++i)
            usleep(100000);
        EXPECT_EQ(std::make_pair(size_t(0), false), attached());
    }
    const std::string transports[] = {"UDP", "TCP"};
    for (const std::string& t : transports) {
        bool added = false, started = false, removed = false;
        for (const std::string& line : log->messages(Logger::INFO)) {
            added |= line.rfind("SESSION[hiProxy] ADD " + t + " CLIENT ID: ", 0) == 0;
            started |= line.rfind("SESSION[hiProxy] START " + t + " CLIENT ID: ", 0) == 0;
            removed |= line.rfind("SESSION[hiProxy] REMOVE " + t + " CLIENT ID: ", 0) == 0;
        }
        EXPECT_TRUE(added && started && removed) << t;
    }
}

// A relay that stopped (its output gone, or without a sink) attaches no
// client: the client gets no stream and the server goes on.
TEST_F(RTPServerSubsession, attachesNoClientWithoutAnOutput)
{
    struct Case {
        const char* name;
        std::function<void()> takeAway;
        std::string warning;
    };
    const std::vector<Case> cases = {
        {"no sink", [this] { output->m_withSink = false; },
         "SESSION[hiProxy] - RTPServerMediaSubsession -> NO RTP SINK AVAILABLE FOR NEW CLIENTS"},
        {"relay gone", [this] { output.reset(); },
         "SESSION[hiProxy] - RTPServerMediaSubsession -> NO RTP TARGET AVAILABLE FOR NEW CLIENTS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        loop.onLoop(c.takeAway);
        const CommandResult result = runCommand("timeout 20 openRTSP -d 2 -F " + recordings() + "none- " + URL, true);
        EXPECT_FALSE(access((recordings() + "none-video-MP2T-1").c_str(), F_OK) == 0 &&
                     runCommand("stat -c %s " + recordings() + "none-video-MP2T-1").output != "0\n")
            << result.output;
        unlink((recordings() + "none-video-MP2T-1").c_str());
        EXPECT_TRUE(log->has(Logger::WARN, c.warning));
        size_t clients = 1;
        loop.onLoop([&] { clients = subsession->clientCount(); });
        EXPECT_EQ(0u, clients);
    }
    EXPECT_EQ(0, describe("hiProxy").find("RTSP/1.0 200 OK"));
}

// The relay stops while a client plays it: its output closes (with an RTCP
// BYE, on which openRTSP ends its session) and the relay goes. The client's
// TEARDOWN, which comes after, is answered, says the relay is gone, touches
// nothing of the closed output (AddressSanitizer would see it), and the
// client's record goes with it.
TEST_F(RTPServerSubsession, aTeardownAfterTheRelayStoppedDropsTheClientAndLeavesTheOutputAlone)
{
    struct Case {
        const char* name;
        const char* transport;
        const char* options;
    };
    for (const Case& c : {Case{"openRTSP over UDP", "UDP", ""}, Case{"openRTSP over TCP", "TCP", "-t "}}) {
        SCOPED_TRACE(c.name);
        if (!output) {
            // The relay of the last case is gone: a new one, served anew.
            loop.onLoop([&] {
                server->deleteServerMediaSession("hiProxy");
                output = std::make_shared<LoopingTsOutput>(loop.env(), MEDIA_DIR + "/h264-aac.ts", OUTPUT_PORT);
                session = RTSPServerSession::createNew(sessionDeleted, this, loop.env(), "hiProxy", "QRD-6x94",
                                                       "Session streamed by \"Quarnell Streaming Manager\"", False,
                                                       nullptr);
                subsession = RTPServerMediaSubsession::createNew(loop.env(), "hiProxy", output);
                session->addSubsession(subsession);
                server->addServerMediaSession(session);
            });
        }
        CommandResult result;
        std::thread client([&] {
            result = runCommand("timeout -k 2 30 openRTSP -d 6 " + std::string(c.options) + "-F " + recordings() +
                                    "gone- " + URL,
                                true);
        });
        const std::string started = std::string("SESSION[hiProxy] START ") + c.transport + " CLIENT ID: ";
        for (int i = 0; i < 100 && !log->hasPrefix(Logger::INFO, started); ++i)
            usleep(100000);
        ASSERT_TRUE(log->hasPrefix(Logger::INFO, started));
        EXPECT_EQ(1u, attached().first);
        loop.onLoop([&] { output.reset(); });
        client.join();
        EXPECT_EQ(0, result.status) << result.output;
        EXPECT_NE(std::string::npos, result.output.find("Received a complete TEARDOWN response:\nRTSP/1.0 200 OK"))
            << result.output;
        unlink((recordings() + "gone-video-MP2T-1").c_str());

        std::string id;
        for (const std::string& line : log->messages(Logger::INFO))
            if (line.rfind(started, 0) == 0)
                id = line.substr(started.size(), line.find(',') == std::string::npos ? std::string::npos
                                                                                      : line.find(',') - started.size());
        EXPECT_TRUE(log->has(Logger::WARN, "SESSION[hiProxy] RTP TARGET NULL FOR CLIENT " + id));
        EXPECT_TRUE(log->hasPrefix(Logger::INFO, std::string("SESSION[hiProxy] REMOVE ") + c.transport +
                                                     " CLIENT ID: " + id + ", IP: 127.0.0.1"));
        size_t clients = 1;
        loop.onLoop([&] { clients = subsession->clientCount(); });
        EXPECT_EQ(0u, clients);
        EXPECT_EQ(0, describe("hiProxy").find("RTSP/1.0 200 OK"));
    }
}

TEST_F(RTPServerSubsession, sessionTellsItsCreatorWhenLive555DeletesIt)
{
    loop.onLoop([&] { server->deleteServerMediaSession("hiProxy"); });
    ASSERT_EQ(1u, deletedSessions.size());
    EXPECT_EQ(session, deletedSessions[0]);
    // Without a callback, nothing is called.
    loop.onLoop([&] {
        RTSPServerSession* quiet = RTSPServerSession::createNew(nullptr, nullptr, loop.env(), "quiet", "", "", False,
                                                                nullptr);
        Medium::close(quiet);
    });
    EXPECT_EQ(1u, deletedSessions.size());
}
