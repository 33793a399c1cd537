// The codec job consumer end to end: the pcode link with the codec's end of
// it, the fake streaming service, the job ring, the relay passes.
#include "codecControl/codecJobs.h"
#include "codecControlHarness.h"
#include "fpgaInput.h"
#include "frameLink/frameParameters.h"

#include <algorithm>
#include <random>

namespace {

using Lines = std::vector<std::string>;

std::vector<ReceivedPcode> withoutEchoes(const std::vector<ReceivedPcode>& pcodes)
{
    std::vector<ReceivedPcode> out;
    for (const ReceivedPcode& pcode : pcodes)
        if (pcode.subId() != PCODE_SET_DEVICE_ECHO_SM_RELAY_STATE)
            out.push_back(pcode);
    return out;
}

// The card's status byte as the frame controller reads it (parameter 4391).
int statusParameter()
{
    uint8_t value[FRAME_PARAMETER_VALUE_MAX] = {};
    return frameParameterValue(FRAME_PARAMETER_STATUS_BITS, nullptr, value) == 1 ? value[0] : -1;
}

// Index of the first request equal to `line` at or after `from`, or -1.
long indexOf(const std::vector<FakeRequest>& requests, const std::string& line, size_t from = 0)
{
    for (size_t i = from; i < requests.size(); i++)
        if (requests[i].line() == line)
            return static_cast<long>(i);
    return -1;
}

class CodecControl : public CodecControlHarness {
protected:
    // The card started with the codec and the streaming service, once the
    // codec has had its configuration (the apply last).
    void startConfigured()
    {
        startCard();
        ASSERT_TRUE(m_codec.join());
        ASSERT_TRUE(ready());
        ASSERT_TRUE(CodecPeer::waitFor([](const auto& p) {
            return std::any_of(p.begin(), p.end(), [](const ReceivedPcode& x) { return x.isApply(); });
        }));
    }

    // Then the codec's main stream on, and its relay started.
    void startWithMainStreamRelayed()
    {
        ASSERT_NO_FATAL_FAILURE(startConfigured());
        m_codec.publish({{67, 1}});
        ASSERT_TRUE(m_fake.waitForLine("PUT /server/relays/hiProxy state=start"));
    }
};

TEST_F(CodecControl, fullConfigurationReachesTheCodecInOrderWithItsFraming)
{
    // Class 0 (HD, flag B), main index 0 and proxy index 5 with both streams
    // on, fixed bit rate 7, rate control 2, frame structure 1, frame rate 30,
    // audio encoding 1, non-PCM bit set, audio channel 2, test pattern on.
    fpgaInputReset();
    fpgaInputVideo(24);
    uint16_t audio[FPGA_AUDIO_CHANNELS] = {};
    audio[2] = 0x1001; // channel 2: data type 16, bits 0-2 set
    fpgaInputAudio(audio);
    fpgaSetTestPatternMode(FPGA_TEST_PATTERN_BARS);
    const std::pair<unsigned, uint8_t> parameters[] = {{66, 0}, {67, 5},  {72, 0x29}, {79, 7}, {81, 30},
                                                       {83, 2}, {85, 1}, {86, 0x04}, {87, 0}};
    for (const auto& [offset, value] : parameters)
        ASSERT_GE(parameterBlockSetByte(offset, value), 0);
    startCard();
    ASSERT_TRUE(m_codec.join());
    ASSERT_TRUE(CodecPeer::waitFor([](const auto& pcodes) {
        return std::any_of(pcodes.begin(), pcodes.end(), [](const ReceivedPcode& p) { return p.isApply(); });
    }));

    struct Expected {
        uint16_t subId;
        uint32_t value;
    };
    // The formats before the apply: the codec starts its streams with them.
    const Expected expected[] = {{278, 2}, {274, 2}, {297, 7}, {275, 6}, {298, 0}, {276, 30}, {301, 1},
                                 {279, 1}, {272, 3}, {285, 1}, {291, 0}, {1, 3}, {0, 17}, {0xFFFF, 0}};
    std::vector<ReceivedPcode> got = withoutEchoes(CodecPeer::pcodes());
    ASSERT_EQ(got.size(), sizeof expected / sizeof expected[0]);
    for (size_t i = 0; i < got.size(); i++) {
        if (expected[i].subId == 0xFFFF) {
            EXPECT_TRUE(got[i].isApply()) << i;
            continue;
        }
        const uint16_t sub = expected[i].subId;
        const uint32_t v = expected[i].value;
        EXPECT_EQ(got[i].bytes, (Bytes{10, 1, 0, 12, 0, 0x00, 0xEE, static_cast<uint8_t>(sub >> 8),
                                       static_cast<uint8_t>(sub), static_cast<uint8_t>(v >> 24),
                                       static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                                       static_cast<uint8_t>(v), 0, 0, 0}))
            << "pcode " << i;
    }
    fpgaInputReset();
}

TEST_F(CodecControl, mainStreamOnSetsUpHiProxyAndOffTakesItDown)
{
    startCard();
    ASSERT_TRUE(m_codec.join());
    ASSERT_TRUE(ready());
    size_t from = m_fake.requests().size();

    // The codec reports its main stream on, with a mux rate of 3000000 bit/s.
    m_codec.publish({{67, 1}, {68, 0x00}, {69, 0x2D}, {70, 0xC6}, {71, 0xC0}});
    ASSERT_TRUE(m_fake.waitForLine("PUT /server/relays/hiProxy state=start", from));
    ASSERT_TRUE(CodecPeer::waitFor([](const auto& p) { return CodecPeer::count(p, 290, 2) > 0; }));
    std::vector<FakeRequest> requests = m_fake.requests();
    long created = indexOf(requests, "POST /server/relays relayName=hiProxy&rtspLink=rtsp://codec/hiProxy", from);
    long mux = indexOf(requests, "PUT /server/relays/hiProxy/muxMode muxMode=1&muxRate=3000000", from);
    long destination =
        indexOf(requests, "POST /server/relays/hiProxy/destinationIPs multicastAddr=239.10.10.1&multicastPort=5004", from);
    long started = indexOf(requests, "PUT /server/relays/hiProxy state=start", from);
    ASSERT_GE(created, 0);
    EXPECT_LT(created, mux);
    EXPECT_LT(mux, destination);
    EXPECT_LT(destination, started);
    // Confirmed by reading the state back before the echo (value 2: main relay runs).
    EXPECT_GE(indexOf(requests, "GET /server/relays/hiProxy", started + 1), 0);
    double echoTime = 0;
    for (const ReceivedPcode& pcode : CodecPeer::pcodes())
        if (pcode.subId() == 290 && pcode.value() == 2 && echoTime == 0)
            echoTime = pcode.t;
    EXPECT_GT(echoTime, requests[started].t);
    EXPECT_EQ(indexOf(requests, "POST /server/relays relayName=loProxy&rtspLink=rtsp://codec/loProxy", from), -1);

    // Main stream off: stopped, then deleted, and reported.
    size_t before = requests.size();
    size_t echoesOff = CodecPeer::count(CodecPeer::pcodes(), 290, 0);
    m_codec.publish({{67, 0}});
    ASSERT_TRUE(m_fake.waitForLine("DELETE /server/relays/hiProxy", before));
    requests = m_fake.requests();
    long stop = indexOf(requests, "PUT /server/relays/hiProxy state=stop", before);
    ASSERT_GE(stop, 0);
    EXPECT_LT(stop, indexOf(requests, "DELETE /server/relays/hiProxy", before));
    EXPECT_TRUE(CodecPeer::waitFor([&](const auto& p) { return CodecPeer::count(p, 290, 0) > echoesOff; }));
}

TEST_F(CodecControl, profileChangeOfARunningMainStreamRestartsItsRelay)
{
    ASSERT_GE(parameterBlockSetByte(87, 0), 0);  // both streams on
    startCard();
    ASSERT_TRUE(m_codec.join());
    ASSERT_TRUE(CodecPeer::waitFor([](const auto& p) { return CodecPeer::count(p, 0) == 1; }));
    m_codec.publish({{67, 1}});
    ASSERT_TRUE(CodecPeer::waitFor([](const auto& p) { return CodecPeer::count(p, 290, 2) > 0; }));
    size_t from = m_fake.requests().size();
    size_t pcodesFrom = CodecPeer::pcodes().size();

    // Main profile index of video class 2 from 5 (code 6) to 2 (code 1).
    ASSERT_EQ(parameterBlockSetByte(70, 2), 1);
    ASSERT_EQ(codecQueueProfiles(), 0);
    ASSERT_TRUE(m_fake.waitForLine("PUT /server/relays/hiProxy state=start", from));
    Lines calls = m_fake.calls(from);
    Lines restart;
    for (const std::string& call : calls)
        if (call.find("GET") != 0 && call.find("hiProxy") != std::string::npos)
            restart.push_back(call);
    EXPECT_EQ(restart, (Lines{
                           "PUT /server/relays/hiProxy state=stop",
                           "DELETE /server/relays/hiProxy",
                           "POST /server/relays relayName=hiProxy&rtspLink=rtsp://codec/hiProxy",
                           "PUT /server/relays/hiProxy/muxMode muxMode=1&muxRate=0",
                           "POST /server/relays/hiProxy/destinationIPs multicastAddr=239.10.10.1&multicastPort=5004",
                           "PUT /server/relays/hiProxy state=start",
                       }));
    // The codec sees the profile, the apply, then the relay reported off and on again.
    ASSERT_TRUE(CodecPeer::waitFor([&](const auto& p) {
        std::vector<std::function<bool(const ReceivedPcode&)>> wanted = {
            [](const ReceivedPcode& x) { return x.subId() == 274 && x.value() == 1; },
            [](const ReceivedPcode& x) { return x.isApply(); },
            [](const ReceivedPcode& x) { return x.subId() == 290 && x.value() == 0; },
            [](const ReceivedPcode& x) { return x.subId() == 290 && x.value() == 2; },
        };
        size_t next = 0;
        for (size_t i = pcodesFrom; i < p.size() && next < wanted.size(); i++)
            if (wanted[next](p[i]))
                next++;
        return next == wanted.size();
    }));
}

TEST_F(CodecControl, aNewFormatRestartsTheRunningStreamsRelayWithinItsJob)
{
    // The codec restarts a running stream for a new format: it reports it
    // off, and on again once the echo says its relay stopped.
    fpgaInputReset();
    fpgaInputVideo(4);
    ASSERT_GE(parameterBlockSetByte(87, 0x04), 0);  // the main stream on, the proxy off
    ASSERT_NO_FATAL_FAILURE(startWithMainStreamRelayed());
    ASSERT_TRUE(CodecPeer::waitFor([](const auto& p) { return CodecPeer::count(p, 290, 2) > 0; }));
    size_t from = m_fake.requests().size();
    size_t echoes = CodecPeer::count(CodecPeer::pcodes(), 290, 0);
    testing::internal::CaptureStdout();

    fpgaInputVideo(7);
    ASSERT_EQ(codecQueueVideoFormat(0), 0);
    bool sent = CodecPeer::waitFor([](const auto& p) { return CodecPeer::count(p, 0, 7) == 1; });
    if (sent) {
        m_codec.publish({{67, 0}});
        sent = CodecPeer::waitFor([&](const auto& p) { return CodecPeer::count(p, 290, 0) > echoes; });
    }
    if (sent) {
        m_codec.publish({{67, 1}});
        sent = m_fake.waitForLine("PUT /server/relays/hiProxy state=start", from) &&
               m_fake.waitFor([](const auto&) { return codecStreamingSetUp() == 1; });
    }
    std::string said = testing::internal::GetCapturedStdout();
    fpgaInputReset();
    ASSERT_TRUE(sent) << said;
    Lines changes;
    for (const std::string& call : m_fake.calls(from))
        if (call.rfind("GET ", 0) != 0)
            changes.push_back(call);
    EXPECT_EQ(changes, (Lines{"PUT /server/relays/hiProxy state=stop", "DELETE /server/relays/hiProxy",
                              "POST /server/relays relayName=hiProxy&rtspLink=rtsp://codec/hiProxy",
                              "PUT /server/relays/hiProxy/muxMode muxMode=1&muxRate=0",
                              "POST /server/relays/hiProxy/destinationIPs multicastAddr=239.10.10.1&multicastPort=5004",
                              "PUT /server/relays/hiProxy state=start"}))
        << said;
    // The format's own job brings the relay back, not a system check after it.
    size_t format = said.find("job VidFmt");
    ASSERT_NE(format, std::string::npos) << said;
    EXPECT_EQ(said.find("job ChkSys", format), std::string::npos) << said;
}

TEST_F(CodecControl, newServiceProcessGetsItsServerThenItsRelaysAndTheCodecNothingItHas)
{
    // The codec's configuration (the apply last), then its main stream on.
    ASSERT_NO_FATAL_FAILURE(startConfigured());
    m_codec.publish({{67, 1}});
    ASSERT_TRUE(CodecPeer::waitFor([](const auto& p) { return CodecPeer::count(p, 290, 2) > 0; }));
    ASSERT_TRUE(m_fake.waitFor([](const auto&) { return codecStreamingSetUp() == 1; }));
    size_t from = m_fake.requests().size();
    size_t pcodesFrom = CodecPeer::pcodes().size();

    // A new process, with neither server nor relays: the server first, then
    // the main relay, as the first jobs after the service is found.
    m_fake.script("{\"pid\": 424242}");
    ASSERT_TRUE(m_fake.waitForLine("PUT /server/relays/hiProxy state=start", from));
    Lines calls = m_fake.calls(from);
    auto deleted = std::find(calls.begin(), calls.end(), "DELETE /server");
    ASSERT_LE(deleted + 4, calls.end());
    EXPECT_EQ(Lines(deleted, deleted + 4),
              (Lines{"DELETE /server", "POST /server rtspPort=554&rxProt=2&txProt=1&hiLatency=1",
                     "PUT /server state=start", "GET /server/relays/hiProxy"}));
    EXPECT_EQ(std::count(calls.begin(), calls.end(),
                         "POST /server/relays relayName=hiProxy&rtspLink=rtsp://codec/hiProxy"),
              1);
    // The codec, which did not change, is sent nothing but the relays' state.
    auto since = [pcodesFrom](const std::vector<ReceivedPcode>& p) {
        return std::vector<ReceivedPcode>(p.begin() + static_cast<long>(pcodesFrom), p.end());
    };
    EXPECT_TRUE(CodecPeer::waitFor([&](const auto& p) { return CodecPeer::count(since(p), 290, 2) > 0; }));
    EXPECT_TRUE(m_fake.waitFor([](const auto&) { return codecStreamingSetUp() == 1; }));
    EXPECT_EQ(withoutEchoes(since(CodecPeer::pcodes())).size(), 0u);
}

// Occurrences of `text` in `said`.
size_t occurrences(const std::string& said, const std::string& text)
{
    size_t n = 0;
    for (size_t at = said.find(text); at != std::string::npos; at = said.find(text, at + 1))
        n++;
    return n;
}

TEST_F(CodecControl, aFailingSetUpIsTriedAgainServerFirstSaidOnceAndNeverReportedFine)
{
    // Each case: a new service process whose set-up fails at one request
    // until the script is cleared, and the failure as the log says it.
    struct Case {
        const char* fault;    // script entries
        const char* request;  // the failing request
        const char* said;
        long limitMs;         // the request time limit (0: the default)
    };
    const Case cases[] = {
        {"\"status\": {\"POST /server\": 500}, \"answers\": {\"POST /server\": \"Failed Init, port 554 in use\"}",
         "POST /server rtspPort=554&rxProt=2&txProt=1&hiLatency=1",
         "streaming service: POST /server answered HTTP 500 (Failed Init, port 554 in use), taken as failed\n", 0},
        {"\"status\": {\"POST /server/relays\": 404}, \"answers\": {\"POST /server/relays\": \"no server: POST "
         "/server first\"}",
         "POST /server/relays relayName=hiProxy&rtspLink=rtsp://codec/hiProxy",
         "streaming service: POST /server/relays answered HTTP 404 (no server: POST /server first), taken as "
         "failed\n",
         0},
        {"\"hang\": [\"PUT /server\"]", "PUT /server state=start",
         "streaming service: PUT /server failed (Timeout was reached)\n", 500},
    };
    ASSERT_NO_FATAL_FAILURE(startWithMainStreamRelayed());  // the main stream runs
    ASSERT_TRUE(m_fake.waitFor([](const auto&) { return codecStreamingSetUp() == 1; }));
    int pid = 5000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        restSetRequestLimitMs(c.limitMs);
        size_t from = m_fake.requests().size();
        testing::internal::CaptureStdout();
        m_fake.script("{\"pid\": " + std::to_string(++pid) + ", " + c.fault + "}");
        // Tried again and again, the server first each time.
        EXPECT_TRUE(m_fake.waitFor(
            [&](const auto&) {
                Lines calls = m_fake.calls(from);
                return std::count(calls.begin(), calls.end(), c.request) >= 3;
            },
            60));
        EXPECT_EQ(codecStreamingSetUp(), 0);
        EXPECT_EQ(statusParameter(), 0);  // a missing server or relay is no status bit
        m_fake.script("{\"pid\": " + std::to_string(pid) + "}");
        EXPECT_TRUE(m_fake.waitFor([](const auto&) { return codecStreamingSetUp() == 1; }, 60));
        std::string said = testing::internal::GetCapturedStdout();
        EXPECT_EQ(occurrences(said, c.said), 1u) << said;
        EXPECT_EQ(occurrences(said, "codec control: streaming not set up: the streaming server is not set up"), 1u)
            << said;
        EXPECT_NE(said.find("codec control: streaming set up: server ready, every stream the codec sends is relayed"),
                  std::string::npos)
            << said;
        // No relay call without its server: each try of the relay follows a
        // server set up anew.
        Lines calls = m_fake.calls(from);
        bool serverMade = false;
        for (const std::string& call : calls) {
            if (call == "PUT /server state=start")
                serverMade = true;
            else if (call.rfind("DELETE /server", 0) == 0 && call.size() == 14)
                serverMade = false;
            else if (call.rfind("POST /server/relays relayName=", 0) == 0) {
                EXPECT_TRUE(serverMade) << call << " in:\n" << testing::PrintToString(calls);
                if (call == c.request)
                    serverMade = false;  // the service said it has none
            }
        }
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "PUT /server/relays/hiProxy state=start"), 1);
    }
    restSetRequestLimitMs(0);
}

TEST_F(CodecControl, aCodecThatBootsWithItsMainStreamOnHasItsRelaySetUpOnceAndNeverStopped)
{
    ASSERT_GE(parameterBlockSetByte(87, 0), 0);  // both streams stored on
    // The codec turns its main stream on at the apply, which comes after
    // the formats.
    ASSERT_NO_FATAL_FAILURE(startWithMainStreamRelayed());
    // The configuration's jobs have all run (the relay's echo follows the
    // apply); three 7 s waits later nothing has stopped the relay.
    ASSERT_TRUE(CodecPeer::waitFor([](const auto& p) { return CodecPeer::count(p, 290, 2) > 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * 7000 / 20 + 500));
    Lines calls = m_fake.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "PUT /server/relays/hiProxy state=stop"), 0);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "POST /server/relays relayName=hiProxy&rtspLink=rtsp://codec/hiProxy"),
              1);
    std::vector<ReceivedPcode> pcodes = withoutEchoes(CodecPeer::pcodes());
    ASSERT_FALSE(pcodes.empty());
    EXPECT_TRUE(pcodes.back().isApply());
    EXPECT_EQ(codecStreamingSetUp(), 1);
}

TEST_F(CodecControl, misreadAnswersCreateNoRelayAndTheJobThreadGoesOn)
{
    startCard();
    ASSERT_TRUE(m_codec.join());
    ASSERT_TRUE(ready());

    // A state answer that is no state: nothing is created from it.
    const std::string garbage = "\"answers\": {\"GET /server/relays/hiProxy\": \"RELAY_STATE_\\u0001garbage\"}";
    m_fake.script("{" + garbage + "}");
    size_t from = m_fake.requests().size();
    m_codec.publish({{67, 1}});
    ASSERT_TRUE(m_fake.waitForLine("GET /server/relays/hiProxy", from));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // A protocol version without "_": the service counts as down and is
    // asked again about every second (50 ms here); nothing else is called.
    m_fake.script("{\"protocolVersion\": \"1.0812\", " + garbage + "}");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    size_t down = m_fake.requests().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_TRUE(m_fake.calls(down).empty());
    EXPECT_GE(m_fake.lines(down).size(), 8u);
    EXPECT_FALSE(codecStreamingServiceUp());

    // A service that accepts and never answers: each check ends after 3 s.
    m_fake.script("{\"hang\": [\"GET /server/protocolVersion\"], " + garbage + "}");
    std::this_thread::sleep_for(std::chrono::milliseconds(4000));
    EXPECT_EQ(m_fake.lines(down).back(), "GET /server/protocolVersion");
    EXPECT_FALSE(codecStreamingServiceUp());

    // Answering again: found again, server set up, and with the codec's next
    // report the relay is created.
    from = m_fake.requests().size();
    m_fake.script("{}");
    ASSERT_TRUE(m_fake.waitForLine("PUT /server state=start", from));
    m_codec.publish({{67, 0}});
    m_codec.publish({{67, 1}});
    EXPECT_TRUE(m_fake.waitForLine("PUT /server/relays/hiProxy state=start", from));
    Lines all = m_fake.lines();
    EXPECT_EQ(std::count(all.begin(), all.end(), "POST /server/relays relayName=hiProxy&rtspLink=rtsp://codec/hiProxy"),
              1);
}

TEST_F(CodecControl, codecResetStopsRelaysPulsesTheResetLineAndDropsTheCodec)
{
    static std::mutex lock;
    static std::vector<std::string> line;
    codecResetLine.write = [](int value) {
        std::lock_guard<std::mutex> guard(lock);
        line.push_back("gpio45=" + std::to_string(value));
    };
    codecResetLine.sleepMs = [](uint64_t ms) {
        std::lock_guard<std::mutex> guard(lock);
        line.push_back("wait " + std::to_string(ms));
    };
    ASSERT_GE(parameterBlockSetByte(87, 0), 0); // both streams on
    startCard();
    ASSERT_TRUE(m_codec.join());
    ASSERT_TRUE(ready());
    m_codec.publish({{67, 1}});
    ASSERT_TRUE(CodecPeer::waitFor([](const auto& p) { return CodecPeer::count(p, 290, 2) > 0; }));
    size_t from = m_fake.requests().size();

    ASSERT_EQ(codecQueueReset(), 0);
    for (int i = 0; i < 1000 && !m_codec.dropped(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(m_codec.dropped());
    {
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_EQ(line, (std::vector<std::string>{"gpio45=0", "wait 1000", "gpio45=1", "wait 2000", "gpio45=0",
                                                  "wait 1000", "gpio45=1"}));
    }
    Lines calls = m_fake.calls(from);
    auto stop = std::find(calls.begin(), calls.end(), "PUT /server/relays/hiProxy state=stop");
    ASSERT_LE(stop + 5, calls.end());
    EXPECT_EQ(Lines(stop, stop + 5), (Lines{
                                         "PUT /server/relays/hiProxy state=stop",
                                         "GET /server/relays/hiProxy",
                                         "DELETE /server/relays/hiProxy",
                                         "GET /server/relays/hiProxy",
                                         "GET /server/relays/loProxy",
                                     }));
    for (int i = 0; i < 500 && codecIsReady(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(codecIsReady());
    // The main stream is not relayed while the codec is away, which no status bit says.
    EXPECT_EQ(codecStreamingSetUp(), 0);
    EXPECT_EQ(statusParameter(), 0);
    codecResetLine = codecResetLineDefaults;

    // The codec back with its main stream on: the relay the reset stopped is
    // set up at once, not stopped first as if it still ran (the first echo
    // after the codec's return reports the main relay on).
    size_t pcodesFrom = CodecPeer::pcodes().size();
    ASSERT_TRUE(m_codec.join());
    ASSERT_TRUE(ready());
    ASSERT_TRUE(CodecPeer::waitFor([&](const auto& p) {
        return CodecPeer::count(std::vector<ReceivedPcode>(p.begin() + static_cast<long>(pcodesFrom), p.end()), 290) > 0;
    }));
    std::vector<ReceivedPcode> pcodes = CodecPeer::pcodes();
    for (size_t i = pcodesFrom; i < pcodes.size(); i++)
        if (pcodes[i].subId() == 290) {
            EXPECT_EQ(pcodes[i].value(), 2u);
            break;
        }
}

TEST_F(CodecControl, statusChunksAtRandomKeepTheRingSmallAndTheJobThreadGoing)
{
    startCard();
    ASSERT_TRUE(m_codec.join());
    ASSERT_TRUE(ready());
    ASSERT_TRUE(CodecPeer::waitFor([](const auto& p) { return CodecPeer::count(p, 0) == 1; }));
    std::mt19937 random(6294);
    const uint8_t values[] = {0, 1, 2, 255, 77};
    unsigned largest = 0;
    for (int i = 0; i < 400; i++) {
        m_codec.publish({{67, values[random() % 5]}, {163, values[random() % 5]}, {static_cast<unsigned>(random() % 384),
                                                                                  static_cast<uint8_t>(random())}});
        largest = std::max(largest, codecQueuedCount());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_LE(largest, 4u);
    // Still serving jobs: an encoder control reaches the codec (a 3, b 5).
    ASSERT_EQ(codecQueueEncoderControl(3, 5), 0);
    EXPECT_TRUE(CodecPeer::waitFor([](const auto& p) { return CodecPeer::count(p, 300, 0x0305) == 1; }, 60));
}

TEST_F(CodecControl, serviceDownAtStartIsPolledAndSetUpOnceItAnswers)
{
    auto start = std::chrono::steady_clock::now();
    startCard(false);
    // The start hook asks twice, queues "StrPing" and returns after about 1 s.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 3.0);
    EXPECT_FALSE(codecStreamingServiceUp());
    EXPECT_EQ(codecStreamingSetUp(), 0);
    EXPECT_EQ(statusParameter(), 0);  // nor is a silent streaming service
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    m_fake.start();
    struct timespec listening;
    clock_gettime(CLOCK_REALTIME, &listening);
    ASSERT_TRUE(m_fake.waitForLine("PUT /server state=start"));
    Lines calls = m_fake.calls();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(Lines(calls.begin(), calls.begin() + 3),
              (Lines{"DELETE /server", "POST /server rtspPort=554&rxProt=2&txProt=1&hiLatency=1",
                     "PUT /server state=start"}));
    // Polled every 50 ms (1 s unscaled): the first check comes well within a second.
    std::vector<FakeRequest> requests = m_fake.requests();
    EXPECT_EQ(requests[0].line(), "GET /server/protocolVersion");
    EXPECT_LT(requests[0].t - (static_cast<double>(listening.tv_sec) + listening.tv_nsec / 1e9), 1.0);
    EXPECT_TRUE(codecStreamingServiceUp());
    EXPECT_TRUE(m_fake.waitFor([](const auto&) { return codecStreamingSetUp() == 1; }));
}

} // namespace

// The ring, without the services running.
TEST(CodecJobRing, producersQueueAllTheirJobsOrNoneAndPurgeKeepsOrder)
{
    FirmwareTestRoot root;
    platformCodecInit(nullptr);
    const codecJob_t ping = codecJobStrPing();
    for (unsigned i = 0; i < CODEC_JOB_RING_SIZE - 1; i++)
        ASSERT_EQ(codecQueueJobs(&ping, 1), 0);
    EXPECT_EQ(codecQueueFrameStructure(), 1);  // "FrStruc" would fit, "Apply" not
    EXPECT_EQ(codecQueuedCount(), CODEC_JOB_RING_SIZE - 1);
    EXPECT_EQ(codecJobQueued("FrStruc"), 0);

    codecPurgeJobs(CODEC_JOB_STREAM);
    EXPECT_EQ(codecQueuedCount(), 0u);
    const codecJob_t mixed[] = {codecJobStrProt(), codecJobReset(0x10), codecJobStrRefr(), codecJobStrIp(1)};
    ASSERT_EQ(codecQueueJobs(mixed, 4), 0);
    ASSERT_EQ(codecQueueFrameStructure(), 0);
    codecPurgeJobs(CODEC_JOB_STREAM);
    EXPECT_EQ(codecQueuedCount(), 3u);
    EXPECT_EQ(codecJobQueued("StrProt"), 0);
    EXPECT_EQ(codecJobQueued("Reset"), 1);
    EXPECT_EQ(codecJobQueued("Apply"), 1);
}

TEST(CodecJobRing, aServiceCheckIsQueuedOnceAheadOfTheJobs)
{
    FirmwareTestRoot root;
    platformCodecInit(nullptr);
    ASSERT_EQ(codecQueueFrameStructure(), 0);
    ASSERT_EQ(codecRequestServiceCheck(), 0);
    ASSERT_EQ(codecRequestServiceCheck(), 0);
    EXPECT_EQ(codecQueuedCount(), 3u);
    EXPECT_EQ(codecJobQueued("StrPing"), 1);
    const codecJob_t refresh = codecJobStrRefr();
    ASSERT_EQ(codecQueueJobsFirst(&refresh, 1), 0);
    codecPurgeJobs(CODEC_JOB_CODEC);
    EXPECT_EQ(codecQueuedCount(), 2u);
}

TEST(CodecServicePid, takenFromTheTextAfterTheUnderscore)
{
    struct Case {
        const char* text;
        uint32_t pid;
    };
    const Case cases[] = {
        {"1.0_812", 812},    {"1.0_812\n", 812}, {"_7", 7},        {"", 0},         {"1.0812", 0},
        {"1.0_", 0},         {"1.0_0", 0},       {"1.0_12x", 0},   {"1.0_-5", 0},   {"abcdefghijklmno_5", 0},
        {"abcdefghijklmn_5", 5}, {"1.0_99999999999", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(codecParseServicePid(c.text), c.pid) << c.text;
    platformCodecInit(nullptr);
    EXPECT_EQ(codecTakeServicePid("1.0_812"), 1);
    EXPECT_EQ(codecTakeServicePid("1.0_812"), 0);
    EXPECT_EQ(codecTakeServicePid("garbage"), 0);
    EXPECT_EQ(codecTakeServicePid("2.0_813"), 1);
}
