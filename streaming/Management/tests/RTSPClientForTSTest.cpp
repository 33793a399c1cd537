// The TS relay's RTSP client tearing down a source that sends its media
// inside the RTSP connection, as GStreamer's RTSP server does: the media go
// on coming until the server handles the TEARDOWN, some queued ahead of its
// answer. The answer is read whole and the relay told it succeeded, and the
// sources' quiet during the teardown (the relay's own stop) is no idle error.
// Periods on a time scale of 5 (the 5 s idle check every second); the 10 s
// answer limit is the card's own.
#include "Management/RTSPClientForTS.h"
#include "Management/StreamingEnv.h"
#include "RTPEventSetMuxMode.h"

#include "CapturingLogger.h"
#include "Eventually.h"
#include "EventError.h"
#include "LiveLoop.h"
#include "RtspPeers.h"
#include "createObject.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

using namespace Veltora;
using rtsppeers::ScriptedRtspServer;

namespace {

const bool scaled = [] { return setenv("QRD_TIME_SCALE", "5", 1) == 0; }();

constexpr uint32_t RTSP_PORT = 8659; // the environment's own server, never started here

const std::string SDP = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=scripted\r\nt=0 0\r\na=control:*\r\n"
                        "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                        "a=fmtp:96 packetization-mode=1;profile-level-id=42C01E;sprop-parameter-sets=Z0LAHtkA,aM4yyA==\r\n"
                        "a=control:track1\r\n"
                        "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/2\r\n"
                        "a=fmtp:97 streamtype=5;mode=AAC-hbr;config=1190;sizelength=13;indexlength=3;indexdeltalength=3\r\n"
                        "a=control:track2\r\n";

// One RTP packet inside the RTSP connection: "$", channel, length, packet.
std::string interleaved(uint8_t channel, uint8_t payloadType, unsigned sequence, uint32_t timestamp,
                        const std::string& payload)
{
    std::string packet = {'\x80', static_cast<char>(0x80 | payloadType), static_cast<char>(sequence >> 8),
                          static_cast<char>(sequence), static_cast<char>(timestamp >> 24),
                          static_cast<char>(timestamp >> 16), static_cast<char>(timestamp >> 8),
                          static_cast<char>(timestamp), '\x12', '\x34', '\x56', static_cast<char>(channel)};
    packet += payload;
    return std::string{'$', static_cast<char>(channel), static_cast<char>(packet.size() >> 8),
                       static_cast<char>(packet.size())} +
           packet;
}

// The nth 20 ms of the source: a picture of 1400 bytes (one NAL unit, one
// packet) and an AAC frame of 300 bytes, each with its marker bit.
std::string media(unsigned n)
{
    const std::string picture = "\x41" + std::string(1399, '\x5A');
    const std::string frame(300, '\x21');
    const std::string auHeaders = {'\x00', '\x10', static_cast<char>(frame.size() >> 5),
                                   static_cast<char>((frame.size() & 0x1F) << 3)};
    return interleaved(0, 96, n, n * 1800, picture) + interleaved(2, 97, n, n * 1024, auHeaders + frame);
}

std::string answer(const std::string& method, const std::string& cseq, const std::string& request)
{
    if (method == "DESCRIBE")
        return ScriptedRtspServer::response("200 OK", cseq, "Content-Base: rtsp://127.0.0.1/stream/\r\n", SDP);
    if (method == "SETUP") {
        const size_t at = request.find("interleaved=");
        const std::string channels = request.substr(at, request.find_first_of(";\r", at) - at);
        return ScriptedRtspServer::response("200 OK", cseq,
                                            "Transport: RTP/AVP/TCP;unicast;" + channels + "\r\nSession: 5A5A5A5A\r\n");
    }
    return ScriptedRtspServer::response("200 OK", cseq, "Session: 5A5A5A5A\r\n");
}

// The relay's side: its completions, and the errors the client broadcasts.
class Relay : public RTPRelayCallback, public EventListener {
public:
    void handleConnectCompletion(bool ok) override { note(connects, ok); }
    void handlePlayCompletion(bool ok) override { note(plays, ok); }
    void handleTeardownCompletion(bool ok) override { note(teardowns, ok); }
    void receive(std::shared_ptr<Event> event) override
    {
        if (auto error = std::dynamic_pointer_cast<EventError>(event)) {
            std::lock_guard<std::mutex> lock(mutex);
            errors.push_back(error->m_message);
        }
    }
    std::vector<bool> get(const std::vector<bool>& list)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return list;
    }
    std::vector<std::string> errorsSoFar()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return errors;
    }

    std::vector<bool> connects, plays, teardowns;
    std::vector<std::string> errors;
    std::mutex mutex;

private:
    void note(std::vector<bool>& list, bool ok)
    {
        std::lock_guard<std::mutex> lock(mutex);
        list.push_back(ok);
    }
};

struct TeardownCase {
    const char* what;
    unsigned queuedAhead; // 20 ms of media sent right before the TEARDOWN's answer
    int answerAfterMs;    // the media go on meanwhile
    uint32_t muxMode;     // the T-STD modes' delay framer reads its chain on its own
};

TEST(TSClientTeardown, mediaInsideTheConnectionNeverGarbleTheAnswerNorLookLikeAnIdleSource)
{
    ASSERT_TRUE(scaled);
    const std::vector<TeardownCase> cases = {
        {"media queued ahead of the answer", 5, 0, MUX_MODE_SIMPLE},
        {"media for 2.5 s until the answer (two idle checks)", 0, 2500, MUX_MODE_SIMPLE},
        {"media for 2.5 s until the answer, T-STD", 0, 2500, MUX_MODE_TSTD},
        {"media for 2.5 s until the answer, T-STD low jitter", 0, 2500, MUX_MODE_TSTD_LOW_JITTER},
    };
    for (const TeardownCase& c : cases) {
        SCOPED_TRACE(c.what);
        auto log = std::make_shared<CapturingLogger>();
        const std::shared_ptr<Logger> saved = RTSPClientConnect::logger;
        RTSPClientConnect::logger = log;
        ScriptedRtspServer server([&](const std::string& method, const std::string& cseq, const std::string& request) {
            std::string text = answer(method, cseq, request);
            if (method != "TEARDOWN")
                return text;
            for (unsigned k = 0; k < c.queuedAhead; ++k)
                text = media(60000 + k) + text;
            return c.answerAfterMs ? ScriptedRtspServer::later(c.answerAfterMs, text) : text;
        });
        server.setMedia(media);
        auto env = std::make_shared<StreamingEnv>("ctl", RTSP_PORT, NETWORK_PROTOCOL_TCP, NETWORK_PROTOCOL_UDP, false);
        auto relay = std::make_shared<Relay>();
        std::shared_ptr<RTSPClientForTS> client;
        {
            LiveLoop loop(*env->scheduler(), *env->env());
            loop.start();
            loop.onLoop([&] {
                client = createObject<RTSPClientForTS>("ctl", "r0", 0, std::make_shared<NicEnum>(true), env);
                client->registerListener(relay);
                client->setMuxMode(c.muxMode, 4000000);
                ASSERT_TRUE(client->initConnection(server.url("stream"), relay));
            });
            ASSERT_TRUE(eventually([&] { return !relay->get(relay->connects).empty(); }));
            ASSERT_EQ(std::vector<bool>{true}, relay->get(relay->connects));
            loop.onLoop([&] { ASSERT_TRUE(client->startStreaming()); });
            ASSERT_TRUE(eventually([&] { return !relay->get(relay->plays).empty(); }));
            ASSERT_EQ(std::vector<bool>{true}, relay->get(relay->plays));
            // Both sources deliver before the stop.
            ASSERT_TRUE(eventually([&] {
                bool streaming = false;
                loop.onLoop([&] { streaming = client->isStreaming(); });
                return streaming;
            }));
            const size_t errorsBefore = relay->errorsSoFar().size();
            const unsigned sentBefore = server.mediaSent();
            loop.onLoop([&] { client->stopStreaming(); });
            ASSERT_TRUE(eventually([&] { return !relay->get(relay->teardowns).empty(); }));
            EXPECT_EQ(std::vector<bool>{true}, relay->get(relay->teardowns)) << "the answer read whole";
            if (c.answerAfterMs) {
                EXPECT_GT((server.mediaSent() - sentBefore) * media(0).size(), RTSPClient::responseBufferSize)
                    << "more media came during the teardown than an RTSP answer may have";
            }
            const auto errors = relay->errorsSoFar();
            EXPECT_EQ(errorsBefore, errors.size())
                << "an error during the teardown: " << (errors.empty() ? "" : errors.back());
            EXPECT_TRUE(log->messages(Logger::ERROR).empty())
                << log->messages(Logger::ERROR).front();
            loop.onLoop([&] { client.reset(); });
        }
        env.reset();
        RTSPClientConnect::logger = saved;
    }
}

// A relay "r0" of the scripted server sending `sent` on a live loop of its
// own, connected and streaming; `during` is run with it, then the relay is
// stopped and gone. What the relay logs goes to `log`.
void withStreamingRelay(const std::function<std::string(unsigned)>& sent,
                        const std::function<void(LiveLoop&, Relay&, CapturingLogger&)>& during)
{
    auto log = std::make_shared<CapturingLogger>();
    const std::shared_ptr<Logger> saved = RTSPClientConnect::logger;
    RTSPClientConnect::logger = log;
    ScriptedRtspServer server(answer);
    server.setMedia(sent);
    auto env = std::make_shared<StreamingEnv>("ctl", RTSP_PORT, NETWORK_PROTOCOL_TCP, NETWORK_PROTOCOL_UDP, false);
    auto relay = std::make_shared<Relay>();
    std::shared_ptr<RTSPClientForTS> client;
    {
        LiveLoop loop(*env->scheduler(), *env->env());
        loop.start();
        loop.onLoop([&] {
            client = createObject<RTSPClientForTS>("ctl", "r0", 0, std::make_shared<NicEnum>(true), env);
            client->registerListener(relay);
            ASSERT_TRUE(client->initConnection(server.url("stream"), relay));
        });
        if (eventually([&] { return !relay->get(relay->connects).empty(); }) &&
            relay->get(relay->connects) == std::vector<bool>{true}) {
            loop.onLoop([&] { ASSERT_TRUE(client->startStreaming()); });
            during(loop, *relay, *log);
            loop.onLoop([&] { client->stopStreaming(); });
            EXPECT_TRUE(eventually([&] { return !relay->get(relay->teardowns).empty(); }));
        } else {
            ADD_FAILURE() << "the relay did not connect";
        }
        loop.onLoop([&] { client.reset(); });
    }
    env.reset();
    RTSPClientConnect::logger = saved;
}

// A relay whose H.264 source never sends media (its audio does): the idle
// watch looks every 5 s (1 s here) from initConnection, reports the source
// at its third look, once, and then looks no more.
TEST(TSClientIdleWatch, aSourceThatNeverDeliversIsReportedAtTheThirdCheckAndTheWatchStops)
{
    ASSERT_TRUE(scaled);
    const auto audioOnly = [](unsigned n) {
        const std::string frame(300, '\x21');
        const std::string auHeaders = {'\x00', '\x10', static_cast<char>(frame.size() >> 5),
                                       static_cast<char>((frame.size() & 0x1F) << 3)};
        return interleaved(2, 97, n, n * 1024, auHeaders + frame);
    };
    withStreamingRelay(audioOnly, [](LiveLoop&, Relay& relay, CapturingLogger& log) {
        // The checks that saw the frame counts, and the errors, in log order.
        auto checks = [&] {
            std::vector<std::string> seen;
            for (const auto& entry : log.entries())
                if (entry.second.find(" -> checkReadStatus H264, ") != std::string::npos ||
                    entry.second.find("incoming session is idle") != std::string::npos)
                    seen.push_back(entry.second);
            return seen;
        };
        const std::vector<std::string> expected = {
            "SESSION[r0] -> checkReadStatus H264, last = 0, now = 0, inac = 0",
            "SESSION[r0] -> checkReadStatus H264, last = 0, now = 0, inac = 1",
            "SESSION[r0] -> checkReadStatus H264, last = 0, now = 0, inac = 2",
            "SESSION[r0] -> ERROR checkReadStatus, incoming session is idle",
        };
        ASSERT_TRUE(eventually([&] { return !relay.errorsSoFar().empty(); }));
        EXPECT_EQ(std::vector<std::string>{"Relay r0 is idle, no data was received from server for source H264"},
                  relay.errorsSoFar());
        EXPECT_EQ(expected, checks());
        // Three more periods: no further check, no second error.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        EXPECT_EQ(expected, checks());
        EXPECT_EQ(1u, relay.errorsSoFar().size());
    });
}

// The relay's loop gets no turn for one and a half periods (a loaded
// machine) while both its sources go on sending: the check that fell due
// meanwhile runs first when the loop runs again, before it has read what
// came. What waits unread is no idleness: no error, the relay goes on, and
// later checks see both sources deliver.
TEST(TSClientIdleWatch, aLoopThatGetsNoTurnDoesNotCallItsSourcesIdle)
{
    ASSERT_TRUE(scaled);
    withStreamingRelay(media, [](LiveLoop& loop, Relay& relay, CapturingLogger& log) {
        auto checks = [&] {
            size_t seen = 0;
            for (const auto& entry : log.entries())
                seen += entry.second.find(" -> checkReadStatus, inac = ") != std::string::npos;
            return seen;
        };
        ASSERT_TRUE(eventually([&] { return checks() >= 2; })); // both sources seen delivering
        ASSERT_TRUE(relay.errorsSoFar().empty()) << relay.errorsSoFar().front();
        loop.onLoop([] { std::this_thread::sleep_for(std::chrono::milliseconds(1500)); }); // a period is 1 s here
        const size_t before = checks();
        ASSERT_TRUE(eventually([&] { return checks() >= before + 3 || !relay.errorsSoFar().empty(); }));
        EXPECT_TRUE(relay.errorsSoFar().empty()) << relay.errorsSoFar().front();
    });
}

} // namespace
