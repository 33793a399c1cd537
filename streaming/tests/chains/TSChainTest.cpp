// The three chains of a TS relay, built as the relay's client builds them,
// over live RTSP sessions of live555MediaServer, out to UDP sockets of this
// test's network namespace, all four at once on one live555 loop:
//   T-STD:      H.264 + AAC  -> assemblers -> T-STD multiplexor -> delay framer
//               -> MPEG2TransportStreamFramer -> UDP sink
//   low jitter: H.264 + AC-3 -> ... low-jitter multiplexor -> ... -> RTP sink (33)
//   simple:     H.264 + MPEG audio -> simple multiplexor -> UDP packet assembler -> UDP sink
//   MP2T:       transport stream -> MP2T assembler -> UDP packet assembler -> UDP sink
// Judged on the wire by the independent TS checker (tests/tools/tscheck.py),
// by ffprobe, and for MP2T by the served file's own bytes.
#include "EventError.h"
#include "Framers/AC3FrameAssembler.h"
#include "Framers/ADTSFrameAssembler.h"
#include "Framers/H264FrameAssembler.h"
#include "Framers/MP2TFrameAssembler.h"
#include "Framers/MPAFrameAssembler.h"
#include "Framers/TSMultiplexorSimple.h"
#include "Framers/TSMultiplexorTSTD.h"
#include "Framers/TSMultiplexorTSTDLowJitter.h"
#include "Framers/TSPacketDelayFramer.h"
#include "Framers/UDPPacketAssembler.h"
#include "Logger4CXX.h"
#include "RtspPeers.h"
#include "StreamingGlobals.h"

#include <BasicUsageEnvironment.hh>
#include <GroupsockHelper.hh>
#include <liveMedia.hh>

#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <cstdio>
#include <sys/wait.h>

using namespace Veltora;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int MUX_RATE = 1504000; // 1000 packets/s
constexpr int64_t RUN_LIMIT_US = 16000000;

class ErrorCatcher : public EventListener {
public:
    void receive(std::shared_ptr<Event> event) override
    {
        if (auto* error = dynamic_cast<EventError*>(event.get()))
            errors.push_back(error->m_message);
    }
    std::vector<std::string> errors;
};

enum class Mode { TSTD, LOW_JITTER, SIMPLE, MP2T };

// A child process started with sh -c; its pid.
pid_t spawn(const std::string& command)
{
    const pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

std::string tempName(const char* what)
{
    char name[64];
    snprintf(name, sizeof name, "/tmp/ts-chain-%s-XXXXXX", what);
    close(mkstemp(name));
    return name;
}

// A value of tscheck's JSON report, by its dotted path.
std::string reportValue(const std::string& report, const std::string& path)
{
    return audiomedia::run("python3 -c \"import json,sys; d=json.load(open(sys.argv[1]))\nfor k in sys.argv[2].split('.'): "
                           "d=d[k]\nprint(d)\" " + report + " " + path);
}

struct Chain {
    const char* name;
    Mode mode;
    std::vector<const char*> served; // its RTSP sessions
    bool rtp;
    uint16_t port;
    const char* expectations; // for tscheck
    const char* probed;       // ffprobe's codecs of the copy; null: not probed
    double seconds;           // tscheck's capture

    std::vector<LiveSession*> sessions = {};
    size_t setUp = 0;
    std::vector<BaseFrameAssembler*> assemblers = {};
    TSMultiplexor* mux = nullptr;
    FramedSource* top = nullptr;
    Groupsock* groupsock = nullptr;
    MediaSink* sink = nullptr;
    std::shared_ptr<ErrorCatcher> errors = std::make_shared<ErrorCatcher>();
    std::string report = {}, copy = {};
    pid_t checker = -1, copier = -1;
};

sockaddr_storage loopback()
{
    sockaddr_storage address{};
    auto* in = reinterpret_cast<sockaddr_in*>(&address);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// What RTSPClientForTS builds for its relay when the sessions are set up.
void build(UsageEnvironment& env, Chain& chain, unsigned relayId)
{
    const std::string name = chain.name;
    if (chain.mode == Mode::MP2T) {
        auto* mp2t = MP2TFrameAssembler::createNew(name, relayId, env, chain.sessions[0]->subsessions[0]->readSource());
        chain.assemblers.push_back(mp2t);
        chain.top = chain.rtp ? static_cast<FramedSource*>(mp2t) : UDPPacketAssembler::createNew(name, relayId, env, mp2t);
    } else {
        if (chain.mode == Mode::TSTD)
            chain.mux = TSMultiplexorTSTD::createNew(name, relayId, env, false);
        else if (chain.mode == Mode::LOW_JITTER)
            chain.mux = TSMultiplexorTSTDLowJitter::createNew(name, relayId, env, false);
        else
            chain.mux = TSMultiplexorSimple::createNew(name, relayId, env, false);
        const bool tstd = chain.mode != Mode::SIMPLE;
        if (tstd)
            chain.mux->setTargetBitRate(MUX_RATE);
        chain.mux->setEventListener(chain.errors);
        for (LiveSession* session : chain.sessions) {
            for (MediaSubsession* subsession : session->subsessions) {
                const std::string codec = subsession->codecName();
                FramedSource* input = subsession->readSource();
                BaseFrameAssembler* assembler = nullptr;
                if (codec == "H264") {
                    assembler = H264FrameAssembler::createNew(name, relayId, env, input);
                    chain.mux->addNewVideoSource(assembler, 5);
                } else if (codec == "MPEG4-GENERIC") {
                    auto* adts = ADTSFrameAssembler::createNew(name, relayId, env, input);
                    chain.mux->addNewAudioSource(adts, 4);
                    adts->setProperties(subsession->rtpTimestampFrequency() ? subsession->rtpTimestampFrequency() : 90000,
                                        2);
                    assembler = adts;
                } else if (codec == "MPA") {
                    assembler = MPAFrameAssembler::createNew(name, relayId, env, input);
                    chain.mux->addNewAudioSource(assembler, 1);
                } else {
                    assembler = AC3FrameAssembler::createNew(name, relayId, env, input);
                    chain.mux->addNewAudioSource(assembler, 253);
                }
                if (subsession->rtcpInstance() != nullptr)
                    subsession->rtcpInstance()->setSRHandler(BaseFrameAssembler::clientSRTask, assembler);
                chain.assemblers.push_back(assembler);
            }
        }
        if (tstd) {
            auto* framer = TSPacketDelayFramer::createNew(name, relayId, MUX_RATE, env, chain.mux);
            auto* tsFramer = MPEG2TransportStreamFramer::createNew(env, framer);
            framer->m_tsFramer = tsFramer;
            framer->setEventListener(chain.errors);
            chain.top = tsFramer;
        } else {
            chain.top = chain.rtp ? static_cast<FramedSource*>(chain.mux)
                                  : UDPPacketAssembler::createNew(name, relayId, env, chain.mux);
        }
    }

    const sockaddr_storage destination = loopback();
    chain.groupsock = new Groupsock(env, destination, Port(0), 255);
    chain.groupsock->changeDestinationParameters(destination, Port(chain.port), 255, 0);
    chain.groupsock->addDestination(destination, Port(chain.port + 100), 1); // the copy for ffprobe
    if (chain.rtp) {
        auto* rtpSink = SimpleRTPSink::createNew(env, chain.groupsock, 33, 90000, "video", "MP2T", 1, True, False);
        rtpSink->setPacketSizes(MAX_UDP_PACKET_SIZE, MAX_UDP_PACKET_SIZE);
        chain.sink = rtpSink;
    } else {
        chain.sink = BasicUDPSink::createNew(env, chain.groupsock, 1450);
    }
}

// What RTSPClientForTS::cleanUp does, then the sink and the sessions.
void tearDown(Chain& chain)
{
    if (chain.sink != nullptr)
        chain.sink->stopPlaying();
    for (BaseFrameAssembler* assembler : chain.assemblers)
        assembler->detachInputSource();
    if (chain.mode != Mode::MP2T) {
        for (BaseFrameAssembler* assembler : chain.assemblers)
            Medium::close(assembler);
    }
    Medium::close(chain.top); // the TS framer, the UDP packet assembler or the multiplexor closes what is under it
    Medium::close(chain.sink);
    delete chain.groupsock;
    for (LiveSession* session : chain.sessions)
        session->end();
}

TEST(TSChain, everyChainSendsWhatReceiversAndCheckersRead)
{
    ReceivingInterfaceAddr = htonl(INADDR_LOOPBACK);
    Logger4CXX::setLogLevel("Veltora", Logger::WARN);
    MediaServer server({{"long-h264.h264", "video.264"},
                        {"long-aac.aac", "audio.aac"},
                        {"long-ac3.ac3", "audio.ac3"},
                        {"long-mp2.mp2", "audio.mp3"},
                        {"long-h264-aac.ts", "stream.ts"}});
    ASSERT_TRUE(server.listening());

    std::vector<Chain> chains = {
        {"tstd", Mode::TSTD, {"video.264", "audio.aac"}, false, 6010,
         "--expect-cbr 1 --expect-datagram-bytes 1316 --expect-pmt-pid 0x10 --expect-stream 0x1b:0xe0 "
         "--expect-stream 0x0f:0xc0 --expect-no-cc-errors",
         "aac h264", 5},
        {"lowjitter", Mode::LOW_JITTER, {"video.264", "audio.ac3"}, true, 6020,
         "--expect-cbr 1 --expect-rtp-pt 33 --expect-datagram-bytes 1328 --expect-stream 0x1b:0xe0 "
         "--expect-stream 0x81:0xfd --expect-no-cc-errors",
         nullptr, 5},
        {"simple", Mode::SIMPLE, {"video.264", "audio.mp3"}, false, 6030,
         "--expect-datagram-bytes 1316 --expect-pmt-pid 0x10 --expect-stream 0x1b:0xe0 --expect-no-cc-errors",
         "h264 mp2", 5},
        {"mp2t", Mode::MP2T, {"stream.ts"}, false, 6040, "--expect-datagram-bytes 1316", "aac h264", 3},
    };
    for (Chain& chain : chains) {
        chain.report = tempName("report");
        chain.copy = tempName("copy");
        chain.checker = spawn(std::string("python3 ") + QRD_SOURCE_DIR + "/tests/tools/tscheck.py udp://127.0.0.1:" +
                              std::to_string(chain.port) + " --seconds " + std::to_string(chain.seconds) +
                              " --first-timeout 15 --json " + chain.expectations + " > " + chain.report);
        chain.copier = spawn("exec socat -u UDP-RECV:" + std::to_string(chain.port + 100) + " OPEN:" + chain.copy +
                             ",creat,trunc");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // the receivers bind

    TaskScheduler* scheduler = BasicTaskScheduler::createNew(10000);
    UsageEnvironment* env = BasicUsageEnvironment::createNew(*scheduler);
    unsigned relayId = 20;
    for (Chain& chain : chains) {
        Chain* c = &chain;
        const unsigned id = relayId++;
        for (const char* served : chain.served) {
            LiveSession* session = LiveSession::createNew(*env, MediaServer::url(served));
            chain.sessions.push_back(session);
            session->open([env, c, id](LiveSession&) {
                if (++c->setUp < c->sessions.size())
                    return;
                // Every session is set up: the chain, then PLAY, then the sink.
                build(*env, *c, id);
                for (LiveSession* s : c->sessions)
                    s->play();
                c->sink->startPlaying(*c->top, nullptr, nullptr);
            });
        }
    }

    // Until every checker has its capture, or the limit.
    struct Watch {
        std::vector<Chain>* chains;
        std::atomic_char done{0};
        TaskScheduler* scheduler;
        static void poll(void* self)
        {
            auto* watch = static_cast<Watch*>(self);
            bool all = true;
            for (Chain& chain : *watch->chains) {
                if (chain.checker > 0 && waitpid(chain.checker, nullptr, WNOHANG) == chain.checker)
                    chain.checker = -1;
                all = all && chain.checker < 0;
            }
            if (all)
                watch->done = 1;
            else
                watch->scheduler->scheduleDelayedTask(100000, poll, self);
        }
        static void limit(void* self) { static_cast<Watch*>(self)->done = 1; }
    } watch{&chains, {0}, scheduler};
    scheduler->scheduleDelayedTask(100000, Watch::poll, &watch);
    scheduler->scheduleDelayedTask(RUN_LIMIT_US, Watch::limit, &watch);
    scheduler->doEventLoop(&watch.done);

    for (Chain& chain : chains) {
        SCOPED_TRACE(chain.name);
        if (chain.checker > 0) {
            kill(chain.checker, SIGTERM);
            waitpid(chain.checker, nullptr, 0);
        }
        kill(chain.copier, SIGTERM);
        waitpid(chain.copier, nullptr, 0);
        EXPECT_TRUE(chain.errors->errors.empty()) << chain.errors->errors.front();
        const std::string failures = reportValue(chain.report, "expectations.failures");
        EXPECT_EQ("[]\n", failures);
        std::cout << chain.name << ": " << reportValue(chain.report, "datagrams.count").substr(0, 8) << " datagrams, "
                  << "PCR rate " << reportValue(chain.report, "bitrate.pcr_rate_bps").substr(0, 12) << " bit/s, gaps "
                  << reportValue(chain.report, "pacing.gap_us") << std::flush;

        if (chain.mode == Mode::TSTD || chain.mode == Mode::LOW_JITTER) {
            // The mux rate, constant: the PCRs say the relay's rate.
            EXPECT_NEAR(MUX_RATE, std::stod(reportValue(chain.report, "bitrate.pcr_rate_bps")), MUX_RATE * 0.001);
        }
        if (chain.rtp) {
            // 90 kHz RTP timestamps: their steps match the datagrams' spacing.
            const double step = std::stod(reportValue(chain.report, "datagrams.rtp.timestamp_step.mean"));
            const double gap = std::stod(reportValue(chain.report, "pacing.gap_us.mean"));
            EXPECT_NEAR(gap / 1e6 * 90000, step, step * 0.05);
        }
        const Bytes copy = audiomedia::readFile(chain.copy);
        if (chain.probed != nullptr) {
            const std::string codecs = audiomedia::run("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " +
                                                       chain.copy + " 2>/dev/null | grep . | sort -u | tr '\\n' ' '");
            EXPECT_EQ(std::string(chain.probed) + " ", codecs);
        }
        if (chain.mode == Mode::MP2T) {
            // The received packets, unchanged, in whole packets.
            const Bytes file = audiomedia::readFile(audiomedia::path("long-h264-aac.ts"));
            ASSERT_GT(copy.size(), 100000u);
            const auto at = std::search(file.begin(), file.end(), copy.begin(), copy.begin() + 188);
            ASSERT_NE(file.end(), at);
            EXPECT_TRUE(size_t(file.end() - at) >= copy.size() && std::equal(copy.begin(), copy.end(), at));
        }
        tearDown(chain);
        std::remove(chain.report.c_str());
        std::remove(chain.copy.c_str());
    }
    env->reclaim();
    delete scheduler;
}

} // namespace
