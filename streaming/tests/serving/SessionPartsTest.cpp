// The pieces an ES relay's served session is made of, on their own: the
// H.264 sink made from an SDP sprop-parameter-sets value (read back through
// live555's own SDP line of the sink), and the RTP session record that the
// relay hands to the emission thread.
#include "QueueHarness.h"

#include "DataQueues/RTPDataQueueAAC.h"
#include "Emission/RTPSession.h"
#include "OnDemandSessions/H264Sink.h"
#include "StreamTarget.h"
#include "createObject.h"

#include <GroupsockHelper.hh>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace Veltora;

namespace {

// Parameter sets as an encoder gives them (Base64, RFC 6184).
const std::string BASELINE_SPS = "Z0LAHtkDxWhAAAADAEAAAAwDxYuS"; // profile-level-id 42C01E
const std::string HIGH_SPS = "Z2QAH6zZQFAFuhAAAAMAEAAAAwPA8YMZYA=="; // 64001F
const std::string PPS = "aMuMsg==";
const std::string SEI = "BgU=";

TEST(H264SinkFromSprop, takesTheLastSpsAndPpsOfTheTextAndIgnoresOtherUnits)
{
    ScriptedStream stream; // an environment
    sockaddr_storage address {};
    auto* in = reinterpret_cast<sockaddr_in*>(&address);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Groupsock groupsock(*stream.env(), address, Port(0), 1);

    const auto line = [](const std::string& profile, const std::string& sps) {
        return "a=fmtp:96 packetization-mode=1;profile-level-id=" + profile + ";sprop-parameter-sets=" + sps + "," +
               PPS + "\r\n";
    };
    const struct {
        const char* what;
        std::string sprop;
        std::string fmtp; // "": the sink has no SPS or no PPS, so no line of its own
    } cases[] = {
        {"SPS and PPS", BASELINE_SPS + "," + PPS, line("42C01E", BASELINE_SPS)},
        {"PPS first", PPS + "," + BASELINE_SPS, line("42C01E", BASELINE_SPS)},
        {"two SPS: the second", BASELINE_SPS + "," + HIGH_SPS + "," + PPS, line("64001F", HIGH_SPS)},
        {"an SEI among them", SEI + "," + BASELINE_SPS + "," + PPS, line("42C01E", BASELINE_SPS)},
        {"SPS only", BASELINE_SPS, ""},
        {"PPS only", PPS, ""},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        H264Sink* sink = H264Sink::createNew(*stream.env(), &groupsock, 96, c.sprop.c_str());
        ASSERT_NE(nullptr, sink) << c.what;
        // Public on RTPSink, as live555's server reads it for the SDP description.
        const char* fmtp = static_cast<RTPSink*>(sink)->auxSDPLine();
        EXPECT_EQ(c.fmtp, fmtp != nullptr ? std::string(fmtp) : std::string()) << c.what;
        Medium::close(sink);
    }
}

auto aacWrap = wrapOf<RTPSourceWrapADTS>("MPEG4-GENERIC", 48000u, std::string("1190"));

TEST(RTPSessionRecord, keepsItsDestinationsAtHandOverAndFindsItsStreamsOnlyWhileTheyLive)
{
    std::vector<std::shared_ptr<StreamTarget>> targets = {createObject<StreamTarget>("hiProxy", "239.1.1.1", 5000),
                                                          createObject<StreamTarget>("hiProxy", "10.0.0.5", 6000)};
    auto session = createObject<RTPSession>(4u, "hiProxy", targets);
    EXPECT_EQ(4u, session->m_relayId);
    EXPECT_EQ("hiProxy", session->m_name);
    EXPECT_EQ(0u, session->getStreamCount());
    targets.push_back(createObject<StreamTarget>("hiProxy", "10.0.0.6", 7000));
    ASSERT_EQ(2u, session->m_targets.size()) << "a snapshot";
    EXPECT_EQ(targets[0], session->m_targets[0]) << "shared, not copied";
    EXPECT_EQ(targets[1], session->m_targets[1]);

    auto first = std::make_unique<QueueHarness<RTPDataQueueAAC>>(aacWrap);
    auto second = std::make_unique<QueueHarness<RTPDataQueueAAC>>(aacWrap);
    session->setSourceDataAccess(first->wrap, first->queue);
    session->setSourceDataAccess(second->wrap, second->queue);
    ASSERT_EQ(2u, session->getStreamCount());
    EXPECT_EQ(first->wrap, session->getSourceWrap(0));
    EXPECT_EQ(first->queue, session->getDataQueue(0));
    EXPECT_EQ(second->wrap, session->getSourceWrap(1));
    EXPECT_EQ(second->queue, session->getDataQueue(1));

    // The relay's reception drops a queue: the wrap its client keeps is still found.
    std::shared_ptr<RTPSourceWrap> keptWrap = first->wrap;
    first.reset();
    EXPECT_EQ(nullptr, session->getDataQueue(0));
    EXPECT_EQ(keptWrap, session->getSourceWrap(0));
    keptWrap.reset();
    EXPECT_EQ(nullptr, session->getSourceWrap(0));
    // The record keeps no stream alive.
    second.reset();
    EXPECT_EQ(nullptr, session->getDataQueue(1));
    EXPECT_EQ(nullptr, session->getSourceWrap(1));
    EXPECT_EQ(2u, session->getStreamCount());
}

} // namespace
