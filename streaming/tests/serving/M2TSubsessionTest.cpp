// The transport-stream subsession over real data queues, driven the way the
// RTSP server drives it (description, SETUP of clients, their end): which
// queues its chain reads from (each stream source of the chain is a
// listener of its queue), one chain shared by every client of a stream, a
// new one after the last has left, and the bit rate it announces.
#include "CapturingLogger.h"
#include "QueueHarness.h"

#include "DataQueues/RTPDataQueueAAC.h"
#include "DataQueues/RTPDataQueueH264.h"
#include "DataQueues/RTPDataQueueL16.h"
#include "DataQueues/RTPDataQueueMPA.h"
#include "OnDemandSessions/M2TServerMediaSubsession.h"

#include <gtest/gtest.h>

#include <GroupsockHelper.hh>
#include <ServerMediaSession.hh>

#include <arpa/inet.h>

using namespace Veltora;

namespace {

auto h264Wrap = [](RTPSource* source) -> std::shared_ptr<RTPSourceWrap> {
    return createObject<RTPSourceWrapH264>(source, nullptr, 7u, 3u, 7000u, "video", "H264", 0x4d401eu, "");
};

// A relay's queues of kinds Video and Audio, and its RTSP session with one
// transport-stream subsession over them, on the video queue's environment.
template <typename Video, typename Audio>
struct Relay {
    template <typename VideoWrap, typename AudioWrap>
    Relay(VideoWrap videoWrap, AudioWrap audioWrap, uint32_t bitRateKbps) : video(videoWrap), audio(audioWrap)
    {
        ReceivingInterfaceAddr = htonl(INADDR_LOOPBACK);
        session = ServerMediaSession::createNew(env(), "relay", "relay", "relay");
        subsession = M2TServerMediaSubsession::createNew(env(), video.queue, audio.queue, "relay", 7, bitRateKbps,
                                                         "RELAY_relay_1", {});
        session->addSubsession(subsession);
    }
    ~Relay() { Medium::close(session); }
    UsageEnvironment& env() { return *video.stream.env(); }
    // The live stream sources reading each queue (the harness's own
    // collector not counted).
    static unsigned readers(const std::shared_ptr<RTPDataQueue>& queue)
    {
        auto live = createObject<EventNotifier>();
        queue->copyListeners(live);
        return live->getListenersCount() - 1;
    }
    unsigned videoReaders() { return readers(video.queue); }
    unsigned audioReaders() { return readers(audio.queue); }
    std::string sdp() { return base()->sdpLines(AF_INET); }
    // A client's SETUP over UDP; its stream token.
    void* setUp(unsigned clientId)
    {
        sockaddr_storage client{};
        auto& in = reinterpret_cast<sockaddr_in&>(client);
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sockaddr_storage destination{};
        u_int8_t ttl = 0;
        Boolean multicast = False;
        Port serverRTP(0), serverRTCP(0);
        void* token = nullptr;
        base()->getStreamParameters(clientId, client, Port(40000), Port(40001), False, 0, 0, nullptr, destination, ttl,
                                  multicast, serverRTP, serverRTCP, token);
        return token;
    }
    void leave(unsigned clientId, void* token) { base()->deleteStream(clientId, token); }
    // live555 reaches the subsession through its public face.
    ServerMediaSubsession* base() { return subsession; }

    QueueHarness<Video> video;
    QueueHarness<Audio> audio;
    ServerMediaSession* session;
    M2TServerMediaSubsession* subsession;
};

TEST(M2TSubsession, eachChainReadsTheH264QueueAndTheAudioQueueOfAKnownClass)
{
    {
        Relay<RTPDataQueueH264, RTPDataQueueAAC> relay(h264Wrap, wrapOf<RTPSourceWrapADTS>("MPEG4-GENERIC", 48000u,
                                                                                            std::string("1190")),
                                                       4500);
        void* token = relay.setUp(1);
        EXPECT_EQ(1u, relay.videoReaders());
        EXPECT_EQ(1u, relay.audioReaders());
        relay.leave(1, token);
        EXPECT_EQ(0u, relay.videoReaders() + relay.audioReaders());
    }
    {
        // L16 goes as the AC-3 its samples carry.
        Relay<RTPDataQueueH264, RTPDataQueueL16> relay(h264Wrap, wrapOf<RTPSourceWrapL16>("L16", 48000u), 4500);
        void* token = relay.setUp(1);
        EXPECT_EQ(1u, relay.videoReaders());
        EXPECT_EQ(1u, relay.audioReaders());
        relay.leave(1, token);
    }
    {
        // A video queue that is not H.264 gives no video input; the audio is
        // still read.
        Relay<RTPDataQueueAAC, RTPDataQueueMPA> relay(wrapOf<RTPSourceWrapADTS>("MPEG4-GENERIC", 48000u,
                                                                                 std::string("1190")),
                                                      wrapOf<RTPSourceWrapMPA>("MPA"), 4500);
        void* token = relay.setUp(1);
        EXPECT_EQ(0u, relay.videoReaders());
        EXPECT_EQ(1u, relay.audioReaders());
        relay.leave(1, token);
    }
}

TEST(M2TSubsession, clientsOfAStreamShareItsChainAndTheNextStreamHasANewOne)
{
    Relay<RTPDataQueueH264, RTPDataQueueAAC> relay(h264Wrap, wrapOf<RTPSourceWrapADTS>("MPEG4-GENERIC", 48000u,
                                                                                        std::string("1190")),
                                                   4500);
    // The description's probe chain reads the queues and goes at once.
    EXPECT_NE(std::string::npos, relay.sdp().find("m=video 0 RTP/AVP 33\r\n"));
    EXPECT_EQ(0u, relay.videoReaders());

    void* first = relay.setUp(1);
    void* second = relay.setUp(2);
    EXPECT_EQ(first, second);
    EXPECT_EQ(1u, relay.videoReaders());
    EXPECT_EQ(1u, relay.audioReaders());
    EXPECT_EQ(2u, relay.subsession->getNumberOfClients());
    relay.leave(1, first);
    EXPECT_EQ(1u, relay.videoReaders()); // the second client still reads it
    relay.leave(2, second);
    EXPECT_EQ(0u, relay.videoReaders() + relay.audioReaders());
    EXPECT_EQ(0u, relay.subsession->getNumberOfClients());

    void* third = relay.setUp(3);
    EXPECT_EQ(1u, relay.videoReaders());
    relay.leave(3, third);
}

TEST(M2TSubsession, theAnnouncedBitRateIsTheRelaysWithAFloorOf1000Kbps)
{
    struct Case {
        uint32_t kbps;
        const char* line;
        bool tooLow;
    };
    const Case cases[] = {{999, "b=AS:1000\r\n", true}, {1000, "b=AS:1000\r\n", false}, {4500, "b=AS:4500\r\n", false}};
    const std::shared_ptr<Logger> kept = M2TServerMediaSubsession::logger;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kbps);
        auto logger = std::make_shared<CapturingLogger>();
        M2TServerMediaSubsession::logger = logger;
        Relay<RTPDataQueueH264, RTPDataQueueAAC> relay(h264Wrap, wrapOf<RTPSourceWrapADTS>("MPEG4-GENERIC", 48000u,
                                                                                            std::string("1190")),
                                                       c.kbps);
        EXPECT_NE(std::string::npos, relay.sdp().find(c.line));
        EXPECT_EQ(c.tooLow, logger->has(Logger::ERROR, "SESSION[relay] M2TServerMediaSubsession -> Stream bit rate "
                                                       "too low: 999"));
    }
    M2TServerMediaSubsession::logger = kept;
}

} // namespace
