// Random input through every multiplexor's input path: frames of absurd
// sizes (empty, under a PES's low water mark, larger than the room offered),
// timestamps that jump, go back or wrap the 33-bit clock, inputs that stop
// for a while. The multiplexor logs, resynchronises or reports, and goes on
// producing well-formed packets; AddressSanitizer watches every byte.
#include "MuxHarness.h"

#include "EventError.h"
#include "Framers/TSMultiplexorSimple.h"
#include "Framers/TSMultiplexorTSTD.h"
#include "Framers/TSMultiplexorTSTDLowJitter.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <set>

using namespace Veltora;
using namespace muxtest;

namespace {

// `count` frames of one stream driven by `seed`.
FrameGenerator chaoticFrames(uint32_t seed, bool video, uint64_t startMicros, uint64_t count)
{
    auto random = std::make_shared<std::mt19937>(seed);
    auto presentation = std::make_shared<uint64_t>(startMicros);
    auto arrival = std::make_shared<uint64_t>(startMicros);
    return [=](uint64_t index, TimedFrame& frame) {
        if (index >= count)
            return false;
        std::mt19937& r = *random;
        const unsigned pick = r() % 100;
        unsigned size;
        if (pick < 4)
            size = 0;
        else if (pick < 10)
            size = 1 + r() % 63;
        else if (pick < 13)
            size = 786432 + r() % 400000; // more than a video PES may hold
        else if (pick < 14)
            size = 3 * 1024 * 1024;
        else
            size = video ? 200 + r() % 30000 : 100 + r() % 900;
        frame.data.assign(size, static_cast<uint8_t>(index));

        const unsigned jump = r() % 100;
        const uint64_t wrapMicros = (1ULL << 33) * 100 / 9; // 95443.7 s of 90 kHz ticks
        if (jump < 4)
            *presentation += r() % wrapMicros; // forward, up to a whole wrap
        else if (jump < 8)
            *presentation -= std::min<uint64_t>(*presentation, r() % 10000000); // back up to 10 s
        else if (jump < 10)
            *presentation = (*presentation / wrapMicros + 1) * wrapMicros - r() % 200000; // just before a wrap
        else if (jump < 12)
            ; // the same time again
        else
            *presentation += video ? 40000 : 21333;
        frame.presentation = microsToTimeval(*presentation);

        *arrival += 5000 + r() % 50000;
        if (r() % 200 == 0)
            *arrival += 30000000; // the input stops for 30 s
        frame.arrivalMicros = *arrival;
        return true;
    };
}

enum class Mode { SIMPLE, TSTD, LOW_JITTER };

class MuxRandomInput : public testing::TestWithParam<Mode> {};

TEST_P(MuxRandomInput, staysWellFormedAndNeverCrashes)
{
    for (uint32_t seed = 1; seed <= 3; ++seed) {
        SimulatedEnv sim;
        const uint64_t start = sim.scheduler.nowMicros();
        TSMultiplexor* mux;
        const Mode mode = GetParam();
        if (mode == Mode::SIMPLE) {
            mux = TSMultiplexorSimple::createNew("random", seed, *sim.env, true);
        } else if (mode == Mode::TSTD) {
            mux = TSMultiplexorTSTD::createNew("random", seed, *sim.env, true);
        } else {
            auto* lowJitter = TSMultiplexorTSTDLowJitter::createNew("random", seed, *sim.env, true);
            lowJitter->setClock([&sim] { return sim.scheduler.nowMicros(); });
            mux = lowJitter;
        }
        MediumPtr<TSMultiplexor> closer(mux);
        auto listener = std::make_shared<ErrorCatcher>();
        if (mode != Mode::SIMPLE)
            mux->setTargetBitRate(2000000);
        mux->setEventListener(listener);
        mux->addNewVideoSource(
            FrameSource::createNew(*sim.env, sim.scheduler, chaoticFrames(seed, true, start, 1500)), 5);
        mux->addNewAudioSource(
            FrameSource::createNew(*sim.env, sim.scheduler, chaoticFrames(seed * 7, false, start, 3000)),
            seed == 2 ? MPEG_VERSION_AC3 : 4);

        const std::set<unsigned> pids = {0x00, 0x10, 0xE0, 0xC0, 0xFD, 0x1FFF};
        uint64_t malformed = 0;
        TsReader reader(*mux, sim.scheduler, mode == Mode::TSTD ? 1998848 : 0);
        reader.onPacket = [&](const uint8_t* p) {
            if (p[0] != 0x47 || !pids.count(((p[1] & 0x1F) << 8) | p[2]))
                ++malformed;
        };
        reader.start();
        sim.scheduler.runUntil(start + 400000000ULL); // 400 s: the inputs run out first
        EXPECT_EQ(0u, malformed) << "seed " << seed;
        EXPECT_GT(reader.packets, 1000u) << "seed " << seed;
        EXPECT_LE(listener->errors.size(), 1u) << "seed " << seed << ": reported once until a resync";
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, MuxRandomInput, testing::Values(Mode::SIMPLE, Mode::TSTD, Mode::LOW_JITTER),
                         [](const testing::TestParamInfo<Mode>& info) {
                             return info.param == Mode::SIMPLE ? "simple"
                                    : info.param == Mode::TSTD ? "tstd"
                                                               : "lowjitter";
                         });

} // namespace
