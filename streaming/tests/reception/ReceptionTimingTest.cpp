// The reception side's periods and limits, the periods on the card's time
// scale (5 times faster: the 5 s checks take 1 s; the 5 s answer limit, an
// answer limit, stays 5 s): QoS
// figures against the source and a lossy wire, the idle watchdog on a
// paused stream and on one quiet stream of two, a server that goes away
// mid-stream (lost with its connection), a stop that races with a run's
// start, and RTSP servers that stall, refuse or garble.
#include "AudioMedia.h"
#include "ReceptionHarness.h"
#include "RtspPeers.h"

#include <gtest/gtest.h>

#include <BasicUsageEnvironment.hh>
#include <RTPSource.hh>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <numeric>

using namespace Veltora;
using rtsppeers::CodecServer;
using rtsppeers::RtspProxy;
using rtsppeers::ScriptedRtspServer;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

// Before main, so before the library first reads it.
const bool timeScaled = setenv("QRD_TIME_SCALE", "5", 1) == 0;
const double SCALE = 5;

double secondsSince(steady_clock::time_point start)
{
    return std::chrono::duration<double>(steady_clock::now() - start).count();
}

// Waits until `condition` holds, at most `seconds`; its last answer.
template <typename Condition>
bool within(double seconds, Condition condition)
{
    const auto end = steady_clock::now() + milliseconds(static_cast<int>(seconds * 1000));
    while (!condition() && steady_clock::now() < end)
        std::this_thread::sleep_for(milliseconds(5));
    return condition();
}

TEST(ReceptionTiming, qosReportsTheSourcesRateAndTheLossOfTheWire)
{
    ASSERT_TRUE(timeScaled);
    CodecServer server(audiomedia::directory(), "l16", "l16", false);
    RtspProxy wire("127.0.0.2", 554, 100); // every 100th RTP packet lost
    Reception r("hiProxy", 1, false);
    ASSERT_TRUE(r.connect(wire.url("hiProxy")));
    ASSERT_TRUE(r.start());
    ASSERT_TRUE(within(8, [&] { return r.manager->stats().size() >= 8; })); // 4 checks of both sources
    EXPECT_TRUE(r.stop());

    // The sources' own rates: the H.264 fixture over its 4 s, L16 stereo at 48 kHz.
    const double videoKbps = audiomedia::readFile(audiomedia::path("h264.h264")).size() * 8 / 4.0 / 1000;
    const std::vector<double> sourceKbps = {videoKbps, 48000 * 2 * 16 / 1000.0};
    std::vector<std::vector<std::shared_ptr<RTPEventSrcStats>>> bySource(2);
    for (const auto& stats : r.manager->stats()) {
        ASSERT_LT(stats->m_sourceIndex, 2u);
        EXPECT_EQ("hiProxy", stats->m_sessionName);
        EXPECT_EQ(1u, stats->m_relayId);
        bySource[stats->m_sourceIndex].push_back(stats);
    }
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i == 0 ? "video" : "L16");
        const auto& events = bySource[i];
        ASSERT_GE(events.size(), 4u);
        EXPECT_EQ(i == 0 ? "H264" : "L16", events[0]->m_codecName);
        // Whole intervals after the first, which holds the stream's start.
        double sum = 0;
        for (size_t k = 1; k < events.size(); ++k)
            sum += events[k]->m_kbpsNow;
        const double kbps = sum / static_cast<double>(events.size() - 1);
        EXPECT_NEAR(sourceKbps[i], kbps, sourceKbps[i] * 0.10) << "measured " << kbps << " kbit/s";
        const auto& last = *events.back();
        EXPECT_GE(last.m_kbpsMax, last.m_kbpsMin);
        if (i == 1) { // about 170 packets a second: the wire's 1 % shows
            const double lost = last.m_packetsExpected - last.m_packetsReceived;
            EXPECT_NEAR(0.01, lost / last.m_packetsExpected, 0.004)
                << lost << " of " << last.m_packetsExpected << " packets lost";
            EXPECT_NEAR(0.01, last.m_lossFractionMax, 0.006);
        }
    }
    EXPECT_GT(wire.dropped(), 0u);
}

struct PauseCase {
    const char* name;
    double pauseAfter; // seconds of streaming before the pause (0: paused from the start)
    std::string text;
};

TEST(ReceptionTiming, aPausedSourceIsReportedIdleWithinTheWatchdogsWindow)
{
    ASSERT_TRUE(timeScaled);
    const std::vector<PauseCase> cases = {
        {"paused after a while", 1.2, "Relay hiProxy is idle"},
        {"paused from the start", 0, "Relay hiProxy is idle, no data was received from server"},
    };
    const double check = 5 / SCALE; // the watchdog's period, scaled
    for (const PauseCase& c : cases) {
        SCOPED_TRACE(c.name);
        CodecServer server(audiomedia::directory(), "aac", "aac", false);
        Reception r("hiProxy", 2, false);
        if (c.pauseAfter == 0) {
            ASSERT_TRUE(server.control("pause hiProxy"));
        }
        ASSERT_TRUE(r.connect(CodecServer::url("hiProxy")));
        ASSERT_TRUE(r.start());
        auto paused = steady_clock::now();
        if (c.pauseAfter > 0) {
            std::this_thread::sleep_for(milliseconds(static_cast<int>(c.pauseAfter * 1000)));
            ASSERT_TRUE(server.control("pause hiProxy"));
            paused = steady_clock::now();
        }
        ASSERT_TRUE(r.waitForErrors(1, 4 * check));
        const double after = secondsSince(paused);
        // From the last frame: one to two checks; from the start: the second check.
        EXPECT_GE(after, c.pauseAfter > 0 ? 0.5 * check : 1.5 * check);
        EXPECT_LE(after, 2 * check + 0.8);
        EXPECT_EQ((std::vector<std::pair<std::string, uint32_t>>{{c.text, 2}}), r.manager->errors());
        EXPECT_TRUE(within(2, [&] { return !r.thread->isWorking(); })) << "the run ended";
        EXPECT_TRUE(r.stop());
    }
}

TEST(ReceptionTiming, aQuietSourceIsReportedWhileAnotherStillDelivers)
{
    ASSERT_TRUE(timeScaled);
    CodecServer server(audiomedia::directory(), "mpa", "mpa", false);
    RtspProxy wire("127.0.0.2", 554, RtspProxy::NO_LOSS);
    Reception r("hiProxy", 3, false);
    ASSERT_TRUE(r.connect(wire.url("hiProxy")));
    ASSERT_TRUE(r.start());
    std::this_thread::sleep_for(milliseconds(1200));
    wire.silence(1); // the audio stream goes quiet, the video goes on
    const auto quiet = steady_clock::now();
    const size_t videoBefore = r.relay->collectors[0]->count();
    ASSERT_TRUE(r.waitForErrors(1, 4));
    EXPECT_LE(secondsSince(quiet), 2 * 5 / SCALE + 3.0) << "within about two checks";
    EXPECT_EQ((std::vector<std::pair<std::string, uint32_t>>{{"Relay hiProxy is idle", 3}}), r.manager->errors());
    EXPECT_GT(r.relay->collectors[0]->count(), videoBefore + 10) << "the video kept coming";
    EXPECT_TRUE(r.stop());
}

// Holds the reception thread twice with no turn for it in between, as a
// machine whose other work leaves it none: first in the next frame it hands
// on, then in a task of its loop that falls due then, so that it runs right
// after the tasks that fell due during the first hold (the read watch's
// check among them), before the loop reads anything.
class ThreadHold : public EventListener {
public:
    void receive(std::shared_ptr<Event> event) override
    {
        TaskScheduler* scheduler;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_scheduler == nullptr || event->isBye())
                return;
            scheduler = m_scheduler;
            m_scheduler = nullptr;
        }
        block();
        scheduler->scheduleDelayedTask(0, heldTask, this); // the loop's thread: its own scheduler
    }
    // The next frame holds the thread whose loop runs `scheduler`.
    void arm(TaskScheduler& scheduler)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_scheduler = &scheduler;
    }
    // Waits for the thread to be held (false after 10 s), keeps it `seconds`.
    bool keep(double seconds)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_begun > m_ended; }))
            return false;
        const unsigned hold = m_begun;
        lock.unlock();
        std::this_thread::sleep_for(milliseconds(static_cast<int>(seconds * 1000)));
        lock.lock();
        m_released = true;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_ended >= hold; }); // the next may have begun already
        return true;
    }
    // No more holds, also of a task still to run (a test that gave up).
    void finish()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_finished = m_released = true;
        m_scheduler = nullptr;
        m_changed.notify_all();
    }

private:
    static void heldTask(void* self) { static_cast<ThreadHold*>(self)->block(); }
    void block()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_finished)
            return;
        ++m_begun;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_released; });
        m_released = m_finished;
        ++m_ended;
        m_changed.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    TaskScheduler* m_scheduler = nullptr; // armed
    unsigned m_begun = 0, m_ended = 0; // holds
    bool m_released = false, m_finished = false;
};

// The read watch judges what the sources sent, not what a thread that got
// no turn has read of it. Each hold lasts longer than a check period: a
// check falls due in the first and runs as it ends; the next, due in the
// second, finds no frame read since -- while the sockets hold what the
// sources sent meanwhile.
TEST(ReceptionTiming, aThreadThatGetsNoTurnDoesNotCallItsSourcesIdle)
{
    ASSERT_TRUE(timeScaled);
    const double check = 5 / SCALE;
    for (const bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "inside the RTSP connection" : "over UDP");
        CodecServer server(audiomedia::directory(), "aac", "aac", false);
        auto hold = std::make_shared<ThreadHold>(); // outlives the reception, whose loop may hold a task of it
        Reception r("hiProxy", 8, tcp);
        struct Finish {
            ThreadHold& hold;
            ~Finish() { hold.finish(); } // before the reception ends, also when an assertion ends the case
        } finish{*hold};
        ASSERT_TRUE(r.connect(CodecServer::url("hiProxy")));
        r.thread->getDataQueue(1)->registerListener(hold);
        ASSERT_TRUE(r.start());
        ASSERT_TRUE(within(10, [&] { return r.relay->collectors[0]->count() > 10 && r.relay->collectors[1]->count() > 10; }));
        hold->arm(r.client->getEnv()->taskScheduler());
        ASSERT_TRUE(hold->keep(1.5 * check));
        ASSERT_TRUE(hold->keep(1.5 * check));
        const size_t video = r.relay->collectors[0]->count(), audio = r.relay->collectors[1]->count();
        within(2.5 * check, [&] { return !r.manager->errors().empty(); }); // two more checks
        EXPECT_TRUE(r.manager->errors().empty()) << r.manager->errors().front().first;
        EXPECT_TRUE(r.thread->isWorking()) << "the run goes on";
        EXPECT_GT(r.relay->collectors[0]->count(), video + 10);
        EXPECT_GT(r.relay->collectors[1]->count(), audio + 10);
        EXPECT_TRUE(r.stop());
    }
}

// The server goes away while it streams inside the RTSP connection: the
// close of that connection ends the session as a BYE does (the source is
// lost, at once, not found idle by the watchdog's checks), and the stop
// that follows (nothing to tear down: the session went with the
// connection) ends within the answer limit.
TEST(ReceptionTiming, aServerThatClosesMidStreamIsReportedAndStopStaysBounded)
{
    ASSERT_TRUE(timeScaled);
    auto server = std::make_unique<CodecServer>(audiomedia::directory(), "aac", "aac", false);
    Reception r("hiProxy", 7, true);
    ASSERT_TRUE(r.connect(CodecServer::url("hiProxy")));
    ASSERT_TRUE(r.start());
    ASSERT_TRUE(within(3, [&] { return r.relay->collectors[1]->count() > 10; }));
    server.reset();
    ASSERT_TRUE(r.waitForErrors(1, 4 * 5 / SCALE));
    EXPECT_EQ((std::vector<std::pair<std::string, uint32_t>>{{"Relay #7 has lost is streaming source", 7}}),
              r.manager->errors());
    const auto start = steady_clock::now();
    r.stop();
    EXPECT_LE(secondsSince(start), RTSPClientForES::ANSWER_LIMIT_SECONDS + 5.0) << "bounded by the answer limit";
    EXPECT_EQ(nullptr, r.client->getEnv());
}

TEST(ReceptionTiming, stopAlwaysEndsTheRunEvenRightAfterItsStart)
{
    ASSERT_TRUE(timeScaled);
    CodecServer server(audiomedia::directory(), "ac3", "ac3", false);
    Reception r("loProxy", 4, false);
    ASSERT_TRUE(r.connect(CodecServer::url("loProxy")));
    ASSERT_TRUE(r.client->startStreaming());
    for (int i = 0; i < 30; ++i) {
        r.thread->work();
        r.thread->stop();
        ASSERT_FALSE(r.thread->isWorking()) << "run " << i << " still going after stop()";
    }
    // The queues still read after all those runs: frames come in the last one
    // (to a listener registered again: every run's end says bye to them).
    r.thread->getDataQueue(1)->registerListener(r.relay->collectors[1]);
    r.thread->work();
    const size_t before = r.relay->collectors[1]->count();
    EXPECT_TRUE(within(3, [&] { return r.relay->collectors[1]->count() > before + 10; }));
    EXPECT_TRUE(r.stop());
    EXPECT_TRUE(r.manager->errors().empty());
}

// An SDP of H.264, a codec the card does not take (PCMU), and AAC.
const std::string SDP = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=scripted\r\nt=0 0\r\na=control:*\r\n"
                        "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                        "a=fmtp:96 packetization-mode=1;profile-level-id=42C01E;sprop-parameter-sets=Z0LAHtkA,aM4yyA==\r\n"
                        "a=control:track1\r\n"
                        "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=control:track2\r\n"
                        "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/44100/2\r\n"
                        "a=fmtp:97 streamtype=5;mode=AAC-hbr;config=1210;sizelength=13;indexlength=3;indexdeltalength=3\r\n"
                        "a=control:track3\r\n";

// A well-behaved server's answer to `method`.
std::string goodAnswer(const std::string& method, const std::string& cseq, const std::string& request)
{
    if (method == "DESCRIBE")
        return ScriptedRtspServer::response("200 OK", cseq, "Content-Base: rtsp://127.0.0.1/stream/\r\n", SDP);
    if (method == "SETUP") {
        const size_t at = request.find("client_port=");
        const std::string ports = request.substr(at + 12, request.find_first_of(";\r", at) - at - 12);
        return ScriptedRtspServer::response("200 OK", cseq,
                                            "Transport: RTP/AVP;unicast;client_port=" + ports +
                                                ";server_port=6970-6971\r\nSession: 5A5A5A5A\r\n");
    }
    return ScriptedRtspServer::response("200 OK", cseq, "Session: 5A5A5A5A\r\n");
}

struct ServerCase {
    const char* name;
    // the answer instead of the good one: (method, track) -> "" stall, "CLOSE", or a status line
    std::map<std::string, std::string> changes;
    bool connects;
    std::vector<std::string> methods; // what the client sent, in order
};

TEST(ReceptionTiming, connectionFailuresAreReportedWithinTheAnswerLimit)
{
    ASSERT_TRUE(timeScaled);
    const double limit = RTSPClientForES::ANSWER_LIMIT_SECONDS; // an answer limit: not scaled
    const std::vector<ServerCase> cases = {
        {"DESCRIBE never answered", {{"DESCRIBE", ""}}, false, {"DESCRIBE"}},
        {"connection closed at DESCRIBE", {{"DESCRIBE", "CLOSE"}}, false, {"DESCRIBE"}},
        {"DESCRIBE refused", {{"DESCRIBE", "404 Not Found"}}, false, {"DESCRIBE"}},
        {"a description that is no SDP", {{"DESCRIBE", "BODY:this is no session description"}}, false, {"DESCRIBE"}},
        {"a description without media", {{"DESCRIBE", "BODY:v=0\r\ns=empty\r\nt=0 0\r\n"}}, false, {"DESCRIBE"}},
        {"second SETUP refused", {{"SETUP track2", "461 Unsupported Transport"}}, false,
         {"DESCRIBE", "SETUP", "SETUP", "SETUP", "TEARDOWN"}},
        {"second SETUP never answered", {{"SETUP track2", ""}}, false, {"DESCRIBE", "SETUP", "SETUP", "TEARDOWN"}},
        {"all answered", {}, true, {"DESCRIBE", "SETUP", "SETUP", "SETUP"}},
    };
    for (const ServerCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedRtspServer server([&](const std::string& method, const std::string& cseq, const std::string& request) {
            std::string key = method;
            for (const char* track : {"track1", "track2", "track3"})
                if (method == "SETUP" && request.find(std::string(track) + " ") != std::string::npos)
                    key = "SETUP " + std::string(track);
            const auto change = c.changes.find(key);
            if (change == c.changes.end())
                return goodAnswer(method, cseq, request);
            if (change->second.empty() || change->second == "CLOSE")
                return change->second;
            if (change->second.compare(0, 5, "BODY:") == 0)
                return ScriptedRtspServer::response("200 OK", cseq, "", change->second.substr(5));
            return ScriptedRtspServer::response(change->second, cseq);
        });
        Reception r("scripted", 5, false);
        const auto start = steady_clock::now();
        EXPECT_EQ(c.connects, r.connect(server.url("stream")));
        EXPECT_LE(secondsSince(start), 3 * limit + 5.0) << "bounded by the answer limit";
        EXPECT_EQ(std::vector<bool>{c.connects}, r.relay->connects);
        EXPECT_TRUE(within(2, [&] { return server.methods().size() >= c.methods.size(); }));
        EXPECT_EQ(c.methods, server.methods());
        if (!c.connects) {
            EXPECT_EQ(nullptr, r.client->getEnv()) << "idle again";
            EXPECT_TRUE(r.client->getSourceWraps().empty());
        }
    }
}

TEST(ReceptionTiming, sourceIndexesKeepEmptyEntriesAndPlayAndTeardownFailuresAreReported)
{
    ASSERT_TRUE(timeScaled);
    bool refusePlay = true;
    ScriptedRtspServer server([&](const std::string& method, const std::string& cseq, const std::string& request) {
        if (method == "PLAY" && refusePlay)
            return ScriptedRtspServer::response("454 Session Not Found", cseq);
        if (method == "TEARDOWN")
            return std::string(); // never answered
        return goodAnswer(method, cseq, request);
    });
    Reception r("scripted", 6, false);
    ASSERT_TRUE(r.connect(server.url("stream")));
    const auto& wraps = r.client->getSourceWraps();
    ASSERT_EQ(3u, wraps.size());
    auto h264 = std::dynamic_pointer_cast<RTPSourceWrapH264>(wraps[0]);
    ASSERT_TRUE(h264);
    EXPECT_EQ(0u, h264->m_index);
    EXPECT_EQ(0x42C01Eu, h264->m_profileLevelId);
    EXPECT_EQ("Z0LAHtkA,aM4yyA==", h264->m_spropParameterSets);
    EXPECT_EQ(7000u, h264->m_bitRateKbps);
    EXPECT_FALSE(wraps[1]) << "PCMU keeps its place, empty";
    auto aac = std::dynamic_pointer_cast<RTPSourceWrapADTS>(wraps[2]);
    ASSERT_TRUE(aac);
    EXPECT_EQ(2u, aac->m_index);
    EXPECT_EQ(44100u, aac->m_timestampFrequency);
    EXPECT_EQ("1210", aac->m_config);
    EXPECT_EQ(256u, aac->m_bitRateKbps);
    EXPECT_TRUE(r.thread->getDataQueue(0) && r.thread->getDataQueue(2) && !r.thread->getDataQueue(1));

    EXPECT_FALSE(r.client->startStreaming()) << "PLAY refused";
    refusePlay = false;
    EXPECT_TRUE(r.client->startStreaming());
    const auto start = steady_clock::now();
    EXPECT_FALSE(r.client->stopStreaming()) << "TEARDOWN never answered";
    EXPECT_LE(secondsSince(start), RTSPClientForES::ANSWER_LIMIT_SECONDS + 5.0) << "bounded by the answer limit";
    EXPECT_EQ(std::vector<bool>{false}, r.relay->teardowns) << "the relay is told before the clean-up";
    EXPECT_EQ(nullptr, r.client->getEnv());
}

} // namespace
