// Commands: their texts, and the hand-over of a result between threads.
#include "PingEvent.h"
#include "RTPByeEvent.h"
#include "RTPCommand.h"
#include "RTPEventAddDestIP.h"
#include "RTPEventAddRelay.h"
#include "RTPEventRemoveAllRelays.h"
#include "RTPEventRemoveRelay.h"
#include "RTPEventSetMuxMode.h"
#include "RTPEventStartRelay.h"
#include "RTPEventStartServer.h"
#include "RTPEventStopAllRelays.h"
#include "RTPEventStopRelay.h"
#include "RTPEventStopServer.h"
#include "StreamTarget.h"
#include "ThreadMsgEvent.h"
#include "TimeOutException.h"
#include "createObject.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

using namespace Veltora;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

// Checks the command objects that one thread hands to another: the text and bye flag each reports,
// the fields the constructor arguments end up in, and the completion handshake. In that handshake
// one side calls signalDone with a result while the other blocks in waitDone, which returns that
// result or throws TimeOutException once its seconds run out. The last test covers the message
// that carries an event to a worker and the values its fields start with.
TEST(Command, everyCommandHasItsTextAndOnlyTheByeEndsAThread)
{
    struct Case {
        std::shared_ptr<RTPCommand> command;
        const char* text;
        bool bye;
    };
    auto target = createObject<StreamTarget>("main", "239.1.2.3", 5004);
    const std::vector<Case> cases = {
        {createObject<RTPEventAddRelay>(nullptr), "RTP Add Relay event", false},
        {createObject<RTPEventAddDestIP>("main", target), "RTP Add destination IP event", false},
        {createObject<RTPEventStartRelay>("main"), "RTP Start event", false},
        {createObject<RTPEventStopRelay>("main"), "RTP Stop event", false},
        {createObject<RTPEventRemoveRelay>("main"), "RTP Remove Relay event", false},
        {createObject<RTPEventSetMuxMode>("main", 1u, 10000096u), "RTP set target bit rate", false},
        {createObject<RTPEventStartServer>(), "RTP start server event", false},
        {createObject<RTPEventStopServer>(), "RTP stop server event", false},
        {createObject<RTPEventStopAllRelays>(), "RTP stop all relays event", false},
        {createObject<RTPEventRemoveAllRelays>(), "RTP remove all relays event", false},
        {createObject<PingEvent>(), "Ping event", false},
        {createObject<RTPByeEvent>(), "RTP bye event", true},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(c.text, c.command->getDescription());
        EXPECT_EQ(c.bye, c.command->isBye()) << c.text;
    }

    // The static casts are unchecked and rely on positions in the table: index 5 must stay the
    // mux-mode command and index 1 the destination command. A row inserted above them means
    // changing these indices.
    auto mux = std::static_pointer_cast<RTPEventSetMuxMode>(cases[5].command);
    EXPECT_EQ("main", mux->m_relayName);
    EXPECT_EQ(1u, mux->m_muxMode);
    EXPECT_EQ(10000096u, mux->m_muxRate);
    auto dest = std::static_pointer_cast<RTPEventAddDestIP>(cases[1].command);
    EXPECT_EQ(target, dest->m_target);
    EXPECT_EQ("239.1.2.3", dest->m_target->m_ip);
    EXPECT_EQ(5004u, dest->m_target->m_port);
}

TEST(Command, resultCrossesThreads)
{
    for (bool result : {true, false}) {
        auto command = createObject<RTPEventStartRelay>("main");
        // The lambda copies the shared pointer, so the handler thread holds a reference of its
        // own. The 100 ms sleep makes it likely that the main thread is already blocked in
        // waitDone when the result arrives.
        std::thread handler([command, result] {
            std::this_thread::sleep_for(milliseconds(100));
            command->signalDone(result);
        });
        // The return value is the signalled result, so false means a completed command that
        // failed. A command that was not completed is told apart by the exception.
        EXPECT_EQ(result, command->waitDone(5));
        handler.join();
    }

    // Completed before anyone waits: the wait returns at once.
    auto early = createObject<PingEvent>();
    early->signalDone(true);
    const auto start = steady_clock::now();
    EXPECT_TRUE(early->waitDone(5));
    EXPECT_LT(steady_clock::now() - start, milliseconds(1000));
}

TEST(Command, notCompletedInTimeThrows)
{
    struct Case {
        uint32_t seconds;
        milliseconds atLeast;
    };
    for (const Case& c : {Case{0, milliseconds(0)}, Case{1, milliseconds(1000)}}) {
        auto command = createObject<RTPEventStopServer>();
        const auto start = steady_clock::now();
        try {
            command->waitDone(c.seconds);
            FAIL() << "no time-out after " << c.seconds << " s";
        } catch (const TimeOutException& e) {
            EXPECT_STREQ("ThreadGate::enter, timeout reached", e.what());
        }
        const auto waited = steady_clock::now() - start;
        // For the 1 s case the wait must last at least 1000 ms and less than 3000 ms; for 0 s
        // anything below 2000 ms passes, which leaves room for a loaded machine.
        EXPECT_GE(waited, c.atLeast);
        EXPECT_LT(waited, c.atLeast + milliseconds(2000));
        // Still valid: a late completion is harmless, and then it is done.
        command->signalDone(true);
        // Zero seconds throws while the command is pending but returns the result once it is
        // signalled, so a wait that timed out does not use up the completion.
        EXPECT_TRUE(command->waitDone(0));
    }
}

TEST(Command, threadMsgEventStartsAsSuccessfulWork)
{
    auto ping = createObject<PingEvent>();
    auto message = createObject<ThreadMsgEvent>(ping);
    EXPECT_EQ(ThreadMessage::WORK, message->m_action);
    EXPECT_EQ(ping, message->m_event);
    // The result is true before any worker has seen the message, so on its own it does not prove
    // that the work was done.
    EXPECT_TRUE(message->m_result);
    EXPECT_EQ("", message->m_error);
}

} // namespace
