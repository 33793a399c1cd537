// Garbage from the network: live555's RTP payload parsers (H.264 with FU-A,
// STAP-A and MTAP, MPEG-4 generic AU headers, MPEG audio, AC-3, L16) fed random
// and malformed packets, with the card's data queues behind them. Whatever
// arrives, nothing crashes or reads out of bounds (the sanitizers watch),
// nothing hands on a frame larger than its queue takes, and reading goes on.
// Seeded: the same packets on every run; QRD_FUZZ_PACKETS runs longer.
#include "QueueListeners.h"

#include "DataQueues/RTPDataQueueAAC.h"
#include "DataQueues/RTPDataQueueAC3.h"
#include "DataQueues/RTPDataQueueH264.h"
#include "DataQueues/RTPDataQueueL16.h"
#include "DataQueues/RTPDataQueueMPA.h"
#include "Reception/H264RTPSourceChecked.h"
#include "createObject.h"

#include <gtest/gtest.h>

#include <AC3AudioRTPSource.hh>
#include <BasicUsageEnvironment.hh>
#include <GroupsockHelper.hh>
#include <MPEG1or2AudioRTPSource.hh>
#include <MPEG4GenericRTPSource.hh>
#include <SimpleRTPSource.hh>

#include <arpa/inet.h>
#include <sys/time.h>
#include <chrono>
#include <functional>
#include <random>

using namespace Veltora;
using Bytes = std::vector<uint8_t>;

namespace {

using Payload = std::function<Bytes(std::mt19937&)>;

Bytes randomBytes(std::mt19937& random, size_t size)
{
    Bytes bytes(size);
    for (auto& b : bytes)
        b = static_cast<uint8_t>(random());
    return bytes;
}

size_t randomSize(std::mt19937& random, size_t most)
{
    return std::uniform_int_distribution<size_t>(0, most)(random);
}

// Payload makers per codec: mostly malformed on purpose.
Bytes h264Payload(std::mt19937& random)
{
    Bytes p = randomBytes(random, randomSize(random, 1400));
    if (p.empty())
        return p;
    switch (random() % 5) {
    case 0: p[0] = static_cast<uint8_t>((p[0] & 0xE0) | 28); break; // FU-A, random S/E bits, maybe cut
    case 1: p[0] = static_cast<uint8_t>((p[0] & 0xE0) | 24); break; // STAP-A with random sizes
    case 2: p[0] = static_cast<uint8_t>((p[0] & 0xE0) | (random() % 2 ? 7 : 8)); break; // parameter sets
    case 3: p[0] = static_cast<uint8_t>((p[0] & 0xE0) | (26 + random() % 2)); break; // MTAP16/24, random sizes
    default: break;
    }
    if (p.size() == 1 && p[0] % 2) // a FU-A header alone
        p.push_back(0x80);
    return p;
}

Bytes aacPayload(std::mt19937& random)
{
    Bytes p = randomBytes(random, randomSize(random, 1400));
    if (p.size() >= 2 && random() % 2) { // AU-headers-length that lies
        p[0] = 0;
        p[1] = static_cast<uint8_t>(random() % 2 ? 16 : random());
    }
    return p;
}

Bytes mpaPayload(std::mt19937& random)
{
    Bytes p = randomBytes(random, randomSize(random, 1400));
    if (p.size() >= 8 && random() % 2) { // payload header, then a header-like sync
        p[0] = p[1] = p[2] = p[3] = 0;
        p[4] = 0xFF;
        p[5] |= 0xE0;
    }
    return p;
}

Bytes ac3Payload(std::mt19937& random)
{
    Bytes p = randomBytes(random, randomSize(random, 1400));
    if (p.size() >= 4 && random() % 2) { // frame type and count, then a sync word with a random header
        p[0] = static_cast<uint8_t>(random() % 4);
        p[2] = 0x0B;
        p[3] = 0x77;
    }
    return p;
}

Bytes l16Payload(std::mt19937& random)
{
    Bytes p = randomBytes(random, randomSize(random, 1400) & ~size_t(3));
    for (size_t at = 0; at + 8 < p.size(); at += 64 + random() % 512) { // false sync words in the PCM
        p[at] = 0x0B;
        p[at + 1] = 0x77;
    }
    return p;
}

struct Parser {
    const char* name;
    uint8_t payloadType;
    std::function<RTPSource*(UsageEnvironment&, Groupsock*)> make;
    std::function<std::shared_ptr<RTPSourceWrap>(RTPSource*)> wrap;
    std::function<std::shared_ptr<RTPDataQueue>(BasicUsageEnvironment*, std::shared_ptr<RTPSourceWrap>)> queue;
    Payload payload;
    uint32_t largestFrame;
};

template <typename Queue>
std::shared_ptr<RTPDataQueue> makeQueue(BasicUsageEnvironment* env, std::shared_ptr<RTPSourceWrap> wrap)
{
    return createObject<Queue>(std::shared_ptr<RTPNotification>(), env, std::move(wrap), "fuzz", 9, 0);
}

// H.264 as the ES relay receives it (the checked source, the H.264 queue).
Parser h264Parser(const char* name, Payload payload)
{
    return {name, 96,
            [](UsageEnvironment& e, Groupsock* g) { return (RTPSource*)H264RTPSourceChecked::createNew(e, g, 96, 90000); },
            [](RTPSource* s) -> std::shared_ptr<RTPSourceWrap> {
                return createObject<RTPSourceWrapH264>(s, nullptr, 9u, 0u, 7000u, "video", "H264", 0u, "");
            },
            makeQueue<RTPDataQueueH264>, std::move(payload), RTPDataQueueH264::FRAME_BUFFER_SIZE};
}

// The payloads `packets`, one after the other (again from the first).
Payload inTurn(const std::vector<Bytes>& packets)
{
    auto next = std::make_shared<size_t>(0);
    return [packets, next](std::mt19937&) { return packets[(*next)++ % packets.size()]; };
}

// How the packets go out: by default eight a millisecond with the run's
// random timestamps; in lockstep one at a time once the source has read the
// one before, with the timestamps given and a call before each packet (the
// number sent so far).
struct Pacing {
    bool lockstep = false;
    std::function<uint32_t(unsigned)> timestamp;
    std::function<void(unsigned, RTPSource*)> before;
};

// Runs `count` packets of `parser` through a real RTP source and its queue;
// what the queue delivered.
std::vector<DeliveredFrame> fuzz(const Parser& p, unsigned count, const Pacing& pacing = {})
{
    std::vector<DeliveredFrame> delivered;
    SCOPED_TRACE(p.name);
    TaskScheduler* scheduler = BasicTaskScheduler::createNew(1000);
    BasicUsageEnvironment* env = BasicUsageEnvironment::createNew(*scheduler);
    sockaddr_storage loopback {};
    auto* in = reinterpret_cast<sockaddr_in*>(&loopback);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A free port (live555 leaves a socket for port 0 unbound).
    sockaddr_in bound {};
    bound.sin_family = AF_INET;
    bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    {
        const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        socklen_t length = sizeof bound;
        EXPECT_EQ(0, bind(probe, reinterpret_cast<sockaddr*>(&bound), sizeof bound));
        EXPECT_EQ(0, getsockname(probe, reinterpret_cast<sockaddr*>(&bound), &length));
        close(probe);
    }
    auto groupsock = std::make_unique<Groupsock>(*env, loopback, Port(ntohs(bound.sin_port)), 1);
    increaseReceiveBufferTo(*env, groupsock->socketNum(), 4 << 20);

    RTPSource* source = p.make(*env, groupsock.get());
    // As the ES relay sets it (no reordering wait): what the card runs.
    source->setPacketReorderingThresholdTime(0);
    {
        auto queue = p.queue(env, p.wrap(source));
        auto collector = std::make_shared<FrameCollector>();
        auto errors = std::make_shared<ErrorCollector>();
        queue->registerListener(collector);
        queue->setErrorListener(errors);
        queue->initRTCP();
        queue->scheduleRTP();
        queue->scheduleDataForwarding();

        const int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        std::mt19937 random(20261214);
        unsigned sent = 0;
        unsigned receivedAtThreeQuarters = 0;
        uint16_t sequence = 1000;
        uint32_t timestamp = 90000;
        EventLoopWatchVariable watch{0};
        // A lockstep run that never drains ends here, and its checks tell.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        struct Burst {
            std::function<void()> step;
        } burst;
        TaskToken token = nullptr;
        burst.step = [&] {
            if (sent == count * 3 / 4)
                receivedAtThreeQuarters = source->receptionStatsDB().totNumPacketsReceived();
            const bool behind = pacing.lockstep && source->receptionStatsDB().totNumPacketsReceived() < sent;
            for (int i = 0; i < (pacing.lockstep ? 1 : 8) && sent < count && !behind; ++i, ++sent) {
                if (pacing.before)
                    pacing.before(sent, source);
                const uint32_t stamp = pacing.timestamp ? pacing.timestamp(sent) : timestamp;
                Bytes packet = {0x80, static_cast<uint8_t>(p.payloadType | (random() % 2 ? 0x80 : 0)),
                                static_cast<uint8_t>(sequence >> 8), static_cast<uint8_t>(sequence),
                                static_cast<uint8_t>(stamp >> 24), static_cast<uint8_t>(stamp >> 16),
                                static_cast<uint8_t>(stamp >> 8), static_cast<uint8_t>(stamp), 0x12, 0x34,
                                0x56, 0x78};
                if (random() % 50 == 0 && !pacing.lockstep)
                    sequence += static_cast<uint16_t>(random() % 40); // a gap, or backwards
                ++sequence;
                timestamp += random() % 3 == 0 ? 3000 : 0;
                const Bytes payload = p.payload(random);
                packet.insert(packet.end(), payload.begin(), payload.end());
                sendto(sender, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&bound), sizeof bound);
            }
            // In lockstep the run ends once the source has read every packet
            // and waits for the next (however late a loaded machine gets
            // there); otherwise 0.1 s after the last packet.
            const bool drained = sent >= count && source->receptionStatsDB().totNumPacketsReceived() >= sent &&
                                 source->isCurrentlyAwaitingData();
            if (sent >= count && (!pacing.lockstep || drained || std::chrono::steady_clock::now() > giveUp))
                token = scheduler->scheduleDelayedTask(pacing.lockstep ? 0 : 100000, [](void* w) { *static_cast<EventLoopWatchVariable*>(w) = 1; }, &watch);
            else
                token = scheduler->scheduleDelayedTask(1000, [](void* b) { static_cast<Burst*>(b)->step(); }, &burst);
        };
        burst.step();
        scheduler->doEventLoop(&watch);
        scheduler->unscheduleDelayedTask(token);
        close(sender);

        queue->cancelScheduledTask();
        queue->flushPendingData();
        queue->bye();
        delivered = collector->frames();
        for (const auto& frame : delivered) {
            EXPECT_LE(frame.bytes.size(), p.largestFrame);
            EXPECT_EQ(1u, frame.attached);
        }
        EXPECT_TRUE(errors->errors().empty());
        // Reading went on to the end (the system may drop some of the bursts).
        EXPECT_GT(source->receptionStatsDB().totNumPacketsReceived(), receivedAtThreeQuarters + count / 20);
        ::testing::Test::RecordProperty(std::string(p.name) + "_frames", static_cast<int>(collector->count()));
    }
    Medium::close(source);
    groupsock.reset();
    env->reclaim();
    delete scheduler;
    return delivered;
}

TEST(PayloadFuzz, garbageRtpNeverCrashesOrStopsAQueue)
{
    const char* extra = getenv("QRD_FUZZ_PACKETS");
    const unsigned count = extra != nullptr ? static_cast<unsigned>(std::stoul(extra)) : 2500;
    const std::vector<Parser> parsers = {
        h264Parser("H.264", h264Payload),
        {"AAC", 97,
         [](UsageEnvironment& e, Groupsock* g) {
             return (RTPSource*)MPEG4GenericRTPSource::createNew(e, g, 97, 48000, "audio", "aac-hbr", 13, 3, 3);
         },
         [](RTPSource* s) -> std::shared_ptr<RTPSourceWrap> {
             return createObject<RTPSourceWrapADTS>(s, nullptr, 9u, 0u, 256u, "audio", "MPEG4-GENERIC", 48000u, "1190");
         },
         makeQueue<RTPDataQueueAAC>, aacPayload, RTPDataQueueAAC::FRAME_BUFFER_SIZE},
        {"MPEG audio", 14, [](UsageEnvironment& e, Groupsock* g) { return (RTPSource*)MPEG1or2AudioRTPSource::createNew(e, g, 14, 90000); },
         [](RTPSource* s) -> std::shared_ptr<RTPSourceWrap> {
             return createObject<RTPSourceWrapMPA>(s, nullptr, 9u, 0u, 256u, "audio", "MPA");
         },
         makeQueue<RTPDataQueueMPA>, mpaPayload, RTPDataQueueMPA::FRAME_BUFFER_SIZE},
        {"AC-3", 97, [](UsageEnvironment& e, Groupsock* g) { return (RTPSource*)AC3AudioRTPSource::createNew(e, g, 97, 48000); },
         [](RTPSource* s) -> std::shared_ptr<RTPSourceWrap> {
             return createObject<RTPSourceWrapAC3>(s, nullptr, 9u, 0u, 256u, "audio", "AC3", 48000u);
         },
         makeQueue<RTPDataQueueAC3>, ac3Payload, RTPDataQueueAC3::FRAME_BUFFER_SIZE},
        {"L16", 96,
         [](UsageEnvironment& e, Groupsock* g) { return (RTPSource*)SimpleRTPSource::createNew(e, g, 96, 48000, "audio/L16", 0, False); },
         [](RTPSource* s) -> std::shared_ptr<RTPSourceWrap> {
             return createObject<RTPSourceWrapL16>(s, nullptr, 9u, 0u, 256u, "audio", "L16", 48000u);
         },
         makeQueue<RTPDataQueueL16>, l16Payload, 3840 /* the largest AC-3 frame */},
    };
    for (const Parser& parser : parsers)
        fuzz(parser, count);
}

// An aggregation packet cut inside an entry's header would keep live555
// handing out empty frames of it for ever (the scheduler's thread never
// returns), one whose entry runs past it makes live555 read past the
// payload: these, empty entries and empty fragments are dropped.
TEST(PayloadFuzz, cutOrEmptyAggregationsAndFragmentsAreDroppedBeforeLive555ParsesThem)
{
    struct Case {
        Bytes payload;
        bool whole;
    };
    const std::vector<Case> cases = {
        {{0x18, 0x00, 0x02, 0x65, 0x88}, true},            // STAP-A, one NAL unit
        {{0x18, 0x00, 0x02, 0x65, 0x88, 0x77}, false},     // a byte of a size field left
        {{0x18, 0x00, 0x05, 0x65}, false},                 // an entry past the end
        {{0x18, 0x00, 0x01, 0x67, 0x00, 0x01, 0x68}, true}, // two entries
        {{0x18}, false},                                   // no entry
        {{0x18, 0x00, 0x00, 0x00, 0x01, 0x68}, false},     // an empty entry
        {{0x19, 0x00}, false},                             // STAP-B cut in its decoding order number
        {{0x19, 0x00, 0x01}, false},                       // STAP-B without an entry
        {{0x19, 0x00, 0x01, 0x00, 0x01, 0x41}, true},
        {{0x1A, 0x00, 0x00, 0x00}, false},                 // MTAP16 cut in its first entry's size
        {{0x1A, 0x00, 0x00, 0x00, 0x01, 0x05, 0x00}, false}, // MTAP16 cut in its timestamp offset
        {{0x1A, 0x00, 0x00, 0x00, 0x01, 0x05, 0x00, 0x10, 0x41}, true},
        {{0x1A, 0x00, 0x00, 0x00, 0x03, 0x05, 0x00, 0x10, 0x41}, false}, // an entry past the end
        {{0x1B, 0x00, 0x00, 0x00, 0x00}, false},           // MTAP24 cut in its first entry's size
        {{0x1B, 0x00, 0x00, 0x00, 0x01, 0x05, 0x00, 0x00, 0x10, 0x41}, true},
        {{0x1B, 0x00, 0x00, 0x00, 0x01, 0x05, 0x00, 0x00, 0x10}, false}, // no byte of NAL unit
        {{0x1C, 0x85, 0x11}, true},                        // FU-A
        {{0x1C, 0x85}, false},                             // FU-A without a byte of fragment
        {{0x1C}, false},                                   // FU-A cut in its header
        {{0x1D, 0x85, 0x00, 0x01, 0x11}, true},            // FU-B
        {{0x1D, 0x85, 0x00, 0x01}, false},                 // FU-B without a byte of fragment
        {{0x65, 0x88, 0x84}, true},                        // a single NAL unit
        {{0x41}, true},                                    // its header alone
        {{}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.whole, H264RTPSourceChecked::payloadIsWhole(c.payload.data(), static_cast<unsigned>(c.payload.size())))
            << "payload of " << c.payload.size() << " bytes, first " << (c.payload.empty() ? -1 : int(c.payload[0]));

    // Through a live source and its queue: the packets around it go on.
    const std::vector<Bytes> packets = {
        {0x67, 0x42, 0xC0, 0x1E}, {0x68, 0xCE, 0x3C, 0x80}, {0x18, 0x00, 0x02, 0x65, 0x88, 0x77},
        {0x1A, 0x00, 0x00, 0x00}, {0x1B, 0x00, 0x00, 0x00, 0x00}, {0x1C, 0x85},
        {0x65, 0x88, 0x84, 0x00}, {0x41, 0x9A, 0x02, 0x00}};
    Pacing pacing;
    pacing.lockstep = true;
    const auto frames = fuzz(h264Parser("H.264, fixed", inTurn(packets)), static_cast<unsigned>(packets.size()), pacing);
    // The cut packets are dropped; the SPS, the PPS, the IDR and (at the
    // run's end) the slice are handed on.
    ASSERT_EQ(4u, frames.size());
    EXPECT_EQ(packets[0], frames[0].bytes);
    EXPECT_EQ(packets[1], frames[1].bytes);
    EXPECT_EQ(packets[6], frames[2].bytes);
    EXPECT_EQ(packets[7], frames[3].bytes);
}

// The sender's first report between two NAL units of one picture (its two
// slices): the picture keeps one time and one number (its units were placed
// on two clocks, with two times, and counted as two pictures).
TEST(PayloadFuzz, aSenderReportBetweenTheNalUnitsOfAPictureLeavesThePictureWhole)
{
    // The IDR picture's second slice starts at macroblock 1 (first_mb_in_slice
    // ue(v) "010"): a slice at macroblock 0 would begin a picture of its own.
    const std::vector<Bytes> packets = {
        {0x67, 0x42, 0xC0, 0x1E}, {0x68, 0xCE, 0x3C, 0x80}, {0x65, 0x88, 0x84, 0x00}, {0x65, 0x48, 0x84, 0x01},
        {0x41, 0x9A, 0x02, 0x00}, {0x41, 0x9A, 0x02, 0x01}};
    const std::vector<uint32_t> stamps = {90000, 90000, 90000, 90000, 93600, 97200};
    Pacing pacing;
    pacing.lockstep = true;
    pacing.timestamp = [&](unsigned k) { return stamps[k]; };
    pacing.before = [](unsigned k, RTPSource* source) {
        if (k != 3)
            return;
        // A wall clock 100 s off the card's: the sender's clock is far from
        // the arrival times.
        timeval now{};
        gettimeofday(&now, nullptr);
        const uint32_t seconds = static_cast<uint32_t>(now.tv_sec) + 2208988800u + 100;
        source->receptionStatsDB().noteIncomingSR(0x12345678, seconds, 0, 90000);
    };
    const auto frames =
        fuzz(h264Parser("H.264, a report inside a picture", inTurn(packets)), static_cast<unsigned>(packets.size()), pacing);
    ASSERT_EQ(packets.size(), frames.size());
    for (size_t k = 1; k < 4; ++k) {
        EXPECT_EQ(frames[0].time.tv_sec, frames[k].time.tv_sec) << "NAL unit " << k;
        EXPECT_EQ(frames[0].time.tv_usec, frames[k].time.tv_usec) << "NAL unit " << k;
        EXPECT_EQ(frames[0].frameNumber, frames[k].frameNumber) << "NAL unit " << k;
    }
    EXPECT_EQ(frames[0].frameNumber + 1, frames[4].frameNumber);
    EXPECT_EQ(frames[0].frameNumber + 2, frames[5].frameNumber);
    // The next picture is on the sender's clock, its spacing kept after it.
    const auto micros = [](const timeval& t) { return int64_t(t.tv_sec) * 1000000 + t.tv_usec; };
    EXPECT_GT(micros(frames[4].time) - micros(frames[0].time), 90 * 1000000LL);
    EXPECT_EQ(40000, micros(frames[5].time) - micros(frames[4].time));
}

} // namespace
