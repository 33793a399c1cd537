// Random input through every assembler's input path, the UDP packet
// assembler's and the delay framer's, on simulated time: units of any size
// (also larger than the input buffers, which the source then cuts), random
// bytes with sync words and headers scattered in, source times that repeat,
// step back or jump, stalls, and a reader whose room and pace change with
// every request. Every reader buffer is exactly its room (AddressSanitizer
// sees a write past it); nothing is ever reported larger than the room,
// stamped times never go backwards (H.264: its decode times; its pictures
// keep the source's order), transport streams leave in whole packets, and
// the delay framer reports at most one error.
#include "AssemblerFixture.h"
#include "EventError.h"
#include "Framers/AC3FrameAssembler.h"
#include "Framers/ADTSFrameAssembler.h"
#include "Framers/H264FrameAssembler.h"
#include "Framers/L16FrameAssembler.h"
#include "Framers/MP2TFrameAssembler.h"
#include "Framers/MPAFrameAssembler.h"
#include "Framers/TSPacketDelayFramer.h"
#include "Framers/UDPPacketAssembler.h"
#include "StreamingGlobals.h"

#include <gtest/gtest.h>

#include <random>

using namespace Veltora;

namespace {

using Bytes = std::vector<uint8_t>;

enum class Target { H264, ADTS, MPA, AC3, L16, MP2T, UDP, DELAY };

const char* name(Target target)
{
    static const char* const names[] = {"H264", "ADTS", "MPA", "AC3", "L16", "MP2T", "UDP", "DELAY"};
    return names[static_cast<int>(target)];
}

// One random unit for `target`.
Bytes randomBytes(std::mt19937& random, Target target)
{
    const unsigned kind = random() % 8;
    size_t size = kind == 0 ? random() % 4 : kind == 1 ? 4000 + random() % 2000 : random() % 1600;
    if (target == Target::MP2T || target == Target::UDP || target == Target::DELAY) {
        if (random() % 3 != 0)
            size = 188 * (1 + random() % 8); // mostly whole packets
        if (target == Target::DELAY)
            size = std::min<size_t>(size, 4096);
    }
    Bytes bytes(size);
    for (uint8_t& b : bytes)
        b = random() % 4 == 0 ? 0 : static_cast<uint8_t>(random());
    const unsigned sync = random() % 3;
    for (size_t at = 0; at + 8 <= size; at += 188) {
        if (target == Target::MP2T || target == Target::UDP || target == Target::DELAY) {
            if (sync != 0)
                bytes[at] = 0x47;
        } else if (sync == 0 && at < size) {
            const size_t where = random() % (size - 7);
            const uint8_t* word = target == Target::ADTS ? (const uint8_t*)"\xFF\xF1" : (const uint8_t*)"\x0B\x77";
            bytes[where] = word[0];
            bytes[where + 1] = word[1];
            if (target == Target::L16 || target == Target::AC3) {
                bytes[where + 4] = static_cast<uint8_t>(random() % 0x26); // 48 kHz, a valid size code most times
                bytes[where + 5] = 0x40;                                  // bsid 8
            }
        }
    }
    return bytes;
}

class RandomInput : public SimulatedLive555 {
protected:
    // Quiet: only warnings and errors, and not kept.
    LoggerSwap logs[8] = {
        LoggerSwap(H264FrameAssembler::logger, {}), LoggerSwap(ADTSFrameAssembler::logger, {}),
        LoggerSwap(MPAFrameAssembler::logger, {}), LoggerSwap(AC3FrameAssembler::logger, {}),
        LoggerSwap(L16FrameAssembler::logger, {}), LoggerSwap(MP2TFrameAssembler::logger, {}),
        LoggerSwap(UDPPacketAssembler::logger, {}), LoggerSwap(TSPacketDelayFramer::logger, {}),
    };

    class Errors : public EventListener {
    public:
        void receive(std::shared_ptr<Event>) override { ++count; }
        unsigned count = 0;
    };

    FramedSource* make(Target target, FramedSource* input, std::mt19937& random, std::shared_ptr<Errors>& errors)
    {
        BaseFrameAssembler* assembler = nullptr;
        switch (target) {
        case Target::H264:
            assembler = H264FrameAssembler::createNew("r", 1, *env, input);
            break;
        case Target::ADTS: {
            auto* adts = ADTSFrameAssembler::createNew("r", 1, *env, input);
            if (random() % 2)
                adts->setProperties(random() % 2 ? 48000 : 32000, random() % 8);
            assembler = adts;
            break;
        }
        case Target::MPA:
            assembler = MPAFrameAssembler::createNew("r", 1, *env, input);
            break;
        case Target::AC3:
            assembler = AC3FrameAssembler::createNew("r", 1, *env, input);
            break;
        case Target::L16:
            assembler = L16FrameAssembler::createNew("r", 1, *env, input);
            break;
        case Target::MP2T:
            assembler = MP2TFrameAssembler::createNew("r", 1, *env, input);
            break;
        case Target::UDP:
            return UDPPacketAssembler::createNew("r", 1, *env, input);
        case Target::DELAY: {
            static const int rates[] = {0, 150400, 376000, 1504000, -5, 9998592};
            auto* framer = TSPacketDelayFramer::createNew("r", 1, rates[random() % 6], *env, input);
            errors = std::make_shared<Errors>();
            if (random() % 2)
                framer->setEventListener(errors);
            return framer;
        }
        }
        assembler->setRTPNotification(notification, 0);
        assembler->m_hiLatency = random() % 2;
        if (random() % 8 == 0) {
            assembler->disableTimeStamping(); // the source's times pass as they are
            m_stamped = false;
        }
        return assembler;
    }

    bool m_stamped = true;

    void runOne(Target target, uint32_t seed)
    {
        std::mt19937 random(seed);
        m_stamped = true;
        static const uint32_t limits[] = {1328, 1316, 1504, 100, 65000};
        MAX_UDP_PACKET_SIZE = limits[random() % 5];
        auto time = std::make_shared<int64_t>(1000000000);
        auto left = std::make_shared<unsigned>(200 + random() % 400);
        auto* source = ScriptedSource::createNew(*env, [=, &random](Unit& u) {
            if ((*left)-- == 0)
                return false;
            u.bytes = randomBytes(random, target);
            const unsigned step = random() % 20;
            *time += step < 12 ? 20000 + random() % 20000 : step < 15 ? 0 : step < 17 ? -int64_t(random() % 2000000)
                     : step < 19 ? int64_t(random() % 120000000) : 5000;
            u.presentationTime = at(*time);
            u.delayUs = random() % 30 == 0 ? random() % 8000000 : random() % 40000;
            u.numTruncatedBytes = random() % 10 == 0 ? random() % 1000 : 0;
            return true;
        });
        std::shared_ptr<Errors> errors;
        FramedSource* chain = make(target, source, random, errors);
        FrameCollector& reader = collect(chain);
        // H.264's pictures come in decode order: its decode times are the
        // ones that never go back.
        std::vector<int64_t> decodeTimes;
        if (auto* h264 = dynamic_cast<H264FrameAssembler*>(chain))
            reader.onFrame = [&decodeTimes, h264](const FrameCollector::Frame&) {
                decodeTimes.push_back(us(h264->lastDecodeTime()));
            };
        static const unsigned rooms[] = {0, 1, 7, 100, 188, 1000, 1316, 1450, 3840, 4096, 20000, 65536};
        reader.roomForNext = [&random] { return rooms[random() % 12]; };
        reader.pauseAfter = [&random](const FrameCollector::Frame&) {
            return random() % 50 == 0 ? int64_t(random() % 3000000) : int64_t(random() % 30000);
        };
        reader.start();
        scheduler.runFor(30000000 + int64_t(*left) * 40000);

        EXPECT_FALSE(reader.overRoom);
        const bool timed = m_stamped && target != Target::MP2T && target != Target::UDP && target != Target::DELAY;
        for (size_t i = 1; timed && target != Target::H264 && i < reader.frames.size(); ++i)
            ASSERT_GE(us(reader.frames[i].presentationTime), us(reader.frames[i - 1].presentationTime)) << i;
        for (size_t i = 1; timed && i < decodeTimes.size(); ++i)
            ASSERT_GE(decodeTimes[i], decodeTimes[i - 1]) << i;
        if (target == Target::MP2T) {
            for (const auto& frame : reader.frames)
                if (frame.bytes.size() >= 188) {
                    ASSERT_EQ(0u, frame.bytes.size() % 188);
                    ASSERT_EQ(0x47, frame.bytes[0]);
                }
        }
        if (errors) {
            EXPECT_LE(errors->count, 1u);
        }
        closeChain();
    }
};

TEST_F(RandomInput, noInputPathWritesPastItsReaderOrStampsBackwards)
{
    const uint32_t saved = MAX_UDP_PACKET_SIZE;
    for (Target target : {Target::H264, Target::ADTS, Target::MPA, Target::AC3, Target::L16, Target::MP2T,
                          Target::UDP, Target::DELAY}) {
        for (uint32_t seed = 1; seed <= 12; ++seed) {
            SCOPED_TRACE(std::string(name(target)) + " seed " + std::to_string(seed));
            runOne(target, seed);
            if (HasFatalFailure())
                return;
        }
    }
    MAX_UDP_PACKET_SIZE = saved;
}

} // namespace
