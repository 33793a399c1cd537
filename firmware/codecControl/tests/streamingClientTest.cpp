// The streaming service's HTTP client against the scripted fake service on
// 127.0.0.1:8888 (each test in a network namespace of its own).
#include "codecControl/streamingClient.h"
#include "fakeFlowhost.h"
#include "firmwareTestRoot.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <functional>

namespace {

using Lines = std::vector<std::string>;

// Measures on the steady clock, so a change of the system time during a request can't shorten or
// stretch the result.
double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Takes the place of the client's pause and returns at once whatever time is asked for, so a relay
// that is read over and over costs the tests no waiting.
bool noWait(uint64_t)
{
    return true;
}

// Gives each test a fake service of its own with an empty request log, which is why the tests can
// compare the whole log, or count entries from index 0.
class StreamingClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Puts the usual transport back: emptyTransportMakesEveryCallReturnNoHandle leaves its
        // empty one installed when it ends.
        restInitTransport(nullptr);
        restSetPause(noWait);
        m_fake.start();
        // A failed ASSERT in SetUp skips the test body, so no call is made against a service that
        // is not yet listening.
        ASSERT_TRUE(FakeFlowhost::listening());
    }
    // Only the pause is restored here. The request limit is not, so a test that changes it has to
    // put it back itself.
    void TearDown() override { restSetPause(nullptr); }

    // The record for relaySetup, returned by value with the fields not named here zero. Its rate
    // of 4000000 and its address reappear in the requests the set-up tests expect.
    relayRecord_t mainRelay()
    {
        relayRecord_t relay{};
        snprintf(relay.name, sizeof relay.name, "hiProxy");
        const uint8_t address[4] = {239, 10, 10, 1};
        memcpy(relay.destinationAddress, address, 4);
        // The record holds the port in network byte order, while restAddRelayDestination takes it
        // in host order. On a little-endian machine 5004 (0x138C) is stored as 0x8C13, and the
        // request must still say multicastPort=5004.
        relay.destinationPort = htons(5004);
        relay.muxRate = 4000000;
        relay.muxMode = 1;
        return relay;
    }

    // Declared before m_fake, whose initializer uses its path. Members are built in this order and
    // destroyed in reverse, so the root outlives the fake service.
    FirmwareTestRoot m_root;
    FakeFlowhost m_fake{m_root.path()};
};

// The log is compared as a whole and in order, so a repeated or additional request fails the test
// just as a wrong body does.
TEST_F(StreamingClient, callsSendTheirMethodsPathsAndBodies)
{
    const uint8_t address[4] = {239, 1, 2, 3};
    EXPECT_EQ(restDeleteServer(), REST_OK);
    // The last argument is a flag: 7 is sent as hiLatency=1, not as 7.
    EXPECT_EQ(restCreateServer(554, 2, 1, 7), REST_OK);
    EXPECT_EQ(restStartServer(), REST_OK);
    EXPECT_EQ(restCreateRelay("hiProxy", "rtsp://codec/hiProxy"), REST_OK);
    // The largest 32-bit value shows that the rate is printed unsigned; as a signed number it
    // would read -1.
    EXPECT_EQ(restSetRelayMuxMode("hiProxy", 1, 4294967295u), REST_OK);
    EXPECT_EQ(restAddRelayDestination("hiProxy", address, 5004), REST_OK);
    EXPECT_EQ(restStartRelay("hiProxy"), REST_OK);
    // Reads as started because the fake service keeps the state that the start request before it
    // set.
    EXPECT_EQ(restGetRelayState("hiProxy"), REST_RELAY_STATE_STARTED);
    EXPECT_EQ(restStopRelay("hiProxy"), REST_OK);
    EXPECT_EQ(restDeleteRelay("hiProxy"), REST_OK);
    EXPECT_EQ(restStopServer(), REST_OK);
    char version[REST_VERSION_SIZE];
    EXPECT_EQ(restGetProtocolVersion(version), REST_OK);
    EXPECT_NE(strchr(version, '_'), nullptr);
    EXPECT_EQ(m_fake.lines(), (Lines{
                                  "DELETE /server",
                                  "POST /server rtspPort=554&rxProt=2&txProt=1&hiLatency=1",
                                  "PUT /server state=start",
                                  "POST /server/relays relayName=hiProxy&rtspLink=rtsp://codec/hiProxy",
                                  "PUT /server/relays/hiProxy/muxMode muxMode=1&muxRate=4294967295",
                                  "POST /server/relays/hiProxy/destinationIPs multicastAddr=239.1.2.3&multicastPort=5004",
                                  "PUT /server/relays/hiProxy state=start",
                                  "GET /server/relays/hiProxy",
                                  "PUT /server/relays/hiProxy state=stop",
                                  "DELETE /server/relays/hiProxy",
                                  "PUT /server state=stop",
                                  "GET /server/protocolVersion",
                              }));
}

// Arguments are checked before anything is sent. The second and third numbers of restCreateServer
// are rxProt and txProt: 2 and 1 pass in the test above, while a txProt of 4 or an rxProt of 0 is
// refused here.
TEST_F(StreamingClient, badArgumentsSendNothing)
{
    EXPECT_EQ(restCreateServer(554, 2, 4, 1), REST_BAD_ARGUMENT);
    EXPECT_EQ(restCreateServer(554, 0, 1, 1), REST_BAD_ARGUMENT);
    EXPECT_EQ(restCreateRelay(nullptr, "rtsp://codec/x"), REST_BAD_ARGUMENT);
    EXPECT_EQ(restStartRelay(nullptr), REST_BAD_ARGUMENT);
    EXPECT_EQ(restGetRelayState(nullptr), REST_RELAY_STATE_INVALID);
    char text[32];
    EXPECT_EQ(restGetRelayStateText(nullptr, text, sizeof text), REST_BAD_ARGUMENT);
    // The text buffer is filled even when the call is refused, so a caller that prints it without
    // looking at the result still has a valid string.
    EXPECT_STREQ(text, "RELAY_STATE_INVALID");
    EXPECT_TRUE(m_fake.lines().empty());
}

TEST_F(StreamingClient, stateAnswersReadAsTheirNumbersAndAnythingElseAsFailed)
{
    // The answer is pasted into a JSON script, so its escapes are doubled: \\n here reaches the
    // service's answer as one newline.
    struct Case {
        const char* answer;
        int status;
        int expected;
    };
    // The whole text must match, apart from a trailing newline, and the status must be good too.
    // RELAY_STATE_INVALID is an answer in its own right and must stay distinct from a failed read,
    // because relaySetup creates nothing after a failed read.
    const Case cases[] = {
        {"RELAY_STATE_STREAMING", 200, REST_RELAY_STATE_STREAMING},
        {"RELAY_STATE_INVALID", 200, REST_RELAY_STATE_INVALID},
        {"RELAY_STATE_ERROR", 200, REST_RELAY_STATE_ERROR},
        {"RELAY_STATE_IDLE\\n", 200, REST_RELAY_STATE_IDLE},
        {"RELAY_STATE_CANCEL", 200, REST_RELAY_STATE_CANCEL},
        {"RELAY_STATE_STREAMINGX", 200, REST_RELAY_STATE_READ_FAILED},
        {"\\u0001\\u00ffgarbage", 200, REST_RELAY_STATE_READ_FAILED},
        {"", 200, REST_RELAY_STATE_READ_FAILED},
        {"RELAY_STATE_IDLE", 500, REST_RELAY_STATE_READ_FAILED},
        {"RELAY_STATE_IDLE", 404, REST_RELAY_STATE_READ_FAILED},
    };
    for (const Case& c : cases) {
        m_fake.script(std::string("{\"answers\": {\"GET /server/relays/hiProxy\": \"") + c.answer +
                      "\"}, \"status\": {\"GET /server/relays/hiProxy\": " + std::to_string(c.status) + "}}");
        EXPECT_EQ(restGetRelayState("hiProxy"), c.expected) << c.answer << " " << c.status;
    }
    // An answer in several pieces is read whole.
    m_fake.script("{\"pieces\": {\"GET /server/relays/hiProxy\": 4}, \"answers\": {\"GET /server/relays/hiProxy\": "
                  "\"RELAY_STATE_STREAMING\"}}");
    // The pieces have to be joined before the comparison, since no part of the text names a state
    // by itself.
    EXPECT_EQ(restGetRelayState("hiProxy"), REST_RELAY_STATE_STREAMING);
    // An answer longer than the 254 characters a state may have.
    m_fake.script("{\"answers\": {\"GET /server/relays/hiProxy\": \"RELAY_STATE_IDLE" + std::string(300, ' ') +
                  "\"}}");
    // The 16 characters of the state and 300 spaces make 316. The answer is refused as a whole,
    // not cut to a beginning that would look like an idle relay.
    EXPECT_EQ(restGetRelayState("hiProxy"), REST_RELAY_STATE_READ_FAILED);
}

TEST_F(StreamingClient, protocolVersionIsCopiedWholeOrFails)
{
    m_fake.script("{\"protocolVersion\": \"1.0_812\"}");
    char version[REST_VERSION_SIZE];
    EXPECT_EQ(restGetProtocolVersion(version), REST_OK);
    EXPECT_STREQ(version, "1.0_812");
    m_fake.script("{\"protocolVersion\": \"1.0.0.0.0.0_123456\"}");  // 17 characters
    // A version that doesn't fit must fail, not be shortened: the digits after the underscore are
    // the service's process id, and losing the last of them would give another id, such as 12345
    // for 123456.
    EXPECT_NE(restGetProtocolVersion(version), REST_OK);
}

TEST_F(StreamingClient, getOfASilentServiceGivesUpAfterThreeSeconds)
{
    m_fake.script("{\"hang\": [\"GET /server/protocolVersion\"]}");
    auto start = std::chrono::steady_clock::now();
    // The version buffer is optional; with nullptr the call only tells whether the service
    // answers.
    EXPECT_EQ(restGetProtocolVersion(nullptr), REST_UNREACHABLE);
    double took = secondsSince(start);
    // The lower bound sits just under 3 s to allow for timer rounding, and the upper one leaves
    // room for a slow machine.
    EXPECT_GE(took, 2.9);
    EXPECT_LT(took, 8.0);
}

// Two writes in a row, each held for the full 1500 ms, add up to about 3 s, so the lower bound of
// 2.9 s fails if either returns early. Unlike the silent GET above, a write that times out gives
// REST_FAILED, not REST_UNREACHABLE.
TEST_F(StreamingClient, writeToASilentServiceEndsAtTheRequestLimit)
{
    restSetRequestLimitMs(1500);
    m_fake.script("{\"hang\": [\"DELETE /server\", \"PUT /server\"]}");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(restDeleteServer(), REST_FAILED);
    EXPECT_EQ(restStartServer(), REST_FAILED);
    double took = secondsSince(start);
    EXPECT_GE(took, 2.9);
    EXPECT_LT(took, 8.0);
    restSetRequestLimitMs(REST_REQUEST_LIMIT_MS);
}

TEST_F(StreamingClient, writeAnswersWithoutEndAreCutAndFailWhateverTheirStatus)
{
    // Far above the time the cut takes: a call that reads on ends here instead.
    restSetRequestLimitMs(10000);
    m_fake.script("{\"endless\": [\"DELETE /server\", \"PUT /server\", \"POST /server/relays\"]}");
    struct Case {
        const char* request;
        std::function<int()> call;
    };
    // Covers a DELETE, a PUT and a POST, as the limit on the answer's length has to hold for each
    // method.
    const Case cases[] = {
        {"DELETE /server", [] { return restDeleteServer(); }},
        {"PUT /server", [] { return restStartServer(); }},
        {"POST /server/relays", [] { return restCreateRelay("hiProxy", "rtsp://codec/hiProxy"); }},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(), REST_FAILED) << c.request;
        // Read straight after the failing call, since the next round's call fails too and has its
        // own request to report. The request is named by method and path without its body, and the
        // status stays 200 although the call failed.
        restFailure_t failure;
        restLastFailure(&failure);
        EXPECT_STREQ(failure.request, c.request);
        EXPECT_STREQ(failure.reason, "answered HTTP 200 with more than 4096 bytes, cut and taken as failed");
        EXPECT_EQ(failure.httpStatus, 200);
    }
    // An answer within the limit is read whole, and the service is used as before.
    m_fake.script("{\"answers\": {\"PUT /server\": \"" + std::string(4000, 'x') + "\"}}");
    // 4000 bytes are below the limit of 4096, so the length alone doesn't make this answer fail.
    EXPECT_EQ(restStartServer(), REST_OK);
    EXPECT_EQ(restDeleteServer(), REST_OK);
    restSetRequestLimitMs(REST_REQUEST_LIMIT_MS);
}

// The same refused connection shows up differently by call: a version read gives REST_UNREACHABLE,
// a state read has only its read-failed value, and a plain write gives REST_FAILED. relaySetup and
// relayStop begin with a state read, so they report REST_UNREACHABLE.
TEST_F(StreamingClient, refusedConnectionsMakeTheServiceUnreachable)
{
    m_fake.stop();
    relayRecord_t relay = mainRelay();
    EXPECT_EQ(restGetProtocolVersion(nullptr), REST_UNREACHABLE);
    EXPECT_EQ(restGetRelayState("hiProxy"), REST_RELAY_STATE_READ_FAILED);
    EXPECT_EQ(relaySetup(&relay), REST_UNREACHABLE);
    EXPECT_EQ(relayStop("hiProxy"), REST_UNREACHABLE);
    EXPECT_EQ(restDeleteServer(), REST_FAILED);
}

TEST_F(StreamingClient, emptyTransportMakesEveryCallReturnNoHandle)
{
    // A transport with every member zero is not the same as passing nullptr, which selects the
    // usual one: here the client is left without a handle.
    const restTransport_t custom = {};
    restInitTransport(&custom);
    EXPECT_EQ(restDeleteServer(), REST_NO_HANDLE);
    EXPECT_EQ(restGetProtocolVersion(nullptr), REST_NO_HANDLE);
    EXPECT_EQ(restGetRelayState("hiProxy"), REST_RELAY_STATE_READ_FAILED);
    EXPECT_TRUE(m_fake.lines().empty());
}

// The first read finds no relay, so one is created and read back. Mux mode and destination are set
// before the start, and the last read confirms that the relay runs.
TEST_F(StreamingClient, relaySetupCreatesConfiguresStartsAndConfirms)
{
    relayRecord_t relay = mainRelay();
    EXPECT_EQ(relaySetup(&relay), REST_OK);
    EXPECT_EQ(m_fake.lines(), (Lines{
                                  "GET /server/relays/hiProxy",
                                  "POST /server/relays relayName=hiProxy&rtspLink=rtsp://codec/hiProxy",
                                  "GET /server/relays/hiProxy",
                                  "PUT /server/relays/hiProxy/muxMode muxMode=1&muxRate=4000000",
                                  "POST /server/relays/hiProxy/destinationIPs multicastAddr=239.10.10.1&multicastPort=5004",
                                  "PUT /server/relays/hiProxy state=start",
                                  "GET /server/relays/hiProxy",
                              }));
    // Started already: one read, nothing changed.
    EXPECT_EQ(relaySetup(&relay), REST_OK);
    // The first set-up made seven requests, indexes 0 to 6, so the second one's begin at index 7.
    EXPECT_EQ(m_fake.lines(7), (Lines{"GET /server/relays/hiProxy"}));
}

// An existing relay counts as set up whatever its state, even an error, and is neither restarted
// nor deleted. A state that can't be read is no proof that the relay is missing, so it ends the
// set-up.
TEST_F(StreamingClient, relaySetupLeavesExistingRelaysAloneAndCreatesNothingFromAMisreadState)
{
    relayRecord_t relay = mainRelay();
    const char* busy[] = {"RELAY_STATE_CANCEL", "RELAY_STATE_ERROR", "RELAY_STATE_CONNECTED"};
    for (const char* state : busy) {
        m_fake.script(std::string("{\"answers\": {\"GET /server/relays/hiProxy\": \"") + state + "\"}}");
        EXPECT_EQ(relaySetup(&relay), REST_OK) << state;
    }
    // A truncated RELAY_STATE_INVALID: a match on the beginning alone would take it for a missing
    // relay and create one.
    m_fake.script("{\"answers\": {\"GET /server/relays/hiProxy\": \"RELAY_STATE_INVAL\"}}");
    EXPECT_EQ(relaySetup(&relay), REST_UNREACHABLE);
    // One read for each of the three busy states and one for the misread answer, with no other
    // request among them.
    EXPECT_EQ(m_fake.calls(), Lines(4, "GET /server/relays/hiProxy"));
}

TEST_F(StreamingClient, relaySetupGivesUpOnARelayThatStaysConnected)
{
    m_fake.script("{\"startState\": \"RELAY_STATE_CONNECTED\"}");
    relayRecord_t relay = mainRelay();
    EXPECT_EQ(relaySetup(&relay), REST_FAILED);
    Lines lines = m_fake.lines();
    // Six requests lead up to and include the start, then come the confirming reads up to their
    // limit. Nothing follows them: the relay that never got going is not stopped or deleted by
    // relaySetup.
    ASSERT_EQ(lines.size(), 6u + REST_RELAY_WAIT_READS);
    EXPECT_EQ(lines[5], "PUT /server/relays/hiProxy state=start");
    EXPECT_EQ(Lines(lines.begin() + 6, lines.end()), Lines(REST_RELAY_WAIT_READS, "GET /server/relays/hiProxy"));
}

TEST_F(StreamingClient, relayStopStopsWaitsAndDeletes)
{
    // Stopping a relay that doesn't exist succeeds after a single read, so a caller needn't know
    // whether it was ever set up.
    EXPECT_EQ(relayStop("hiProxy"), REST_OK);
    EXPECT_EQ(m_fake.lines(), (Lines{"GET /server/relays/hiProxy"}));

    relayRecord_t relay = mainRelay();
    ASSERT_EQ(relaySetup(&relay), REST_OK);
    size_t before = m_fake.lines().size();
    EXPECT_EQ(relayStop("hiProxy"), REST_OK);
    // The relay is read again after the stop and deleted only then, and a last read checks that it
    // is gone.
    EXPECT_EQ(m_fake.lines(before), (Lines{
                                         "GET /server/relays/hiProxy",
                                         "PUT /server/relays/hiProxy state=stop",
                                         "GET /server/relays/hiProxy",
                                         "DELETE /server/relays/hiProxy",
                                         "GET /server/relays/hiProxy",
                                     }));
}

} // namespace
