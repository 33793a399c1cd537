#pragma once
// A live555 environment on simulated time, and small frame lists, for the
// multiplexor tests.

#include "MuxTestSupport.h"

#include "EventError.h"
#include "Framers/TSMultiplexor.h"
#include "Logger4CXX.h"

#include <BasicUsageEnvironment.hh>

#include <memory>
#include <string>
#include <vector>

namespace muxtest {

struct SimulatedEnv {
    explicit SimulatedEnv(uint64_t startMicros = 1000000000ULL)
        : scheduler(startMicros), env(BasicUsageEnvironment::createNew(scheduler))
    {
        // Per-packet DEBUG lines and the peak simulator stay off unless a
        // test asks for them.
        Veltora::Logger4CXX::setLogLevel("Veltora", Veltora::Logger::INFO);
    }
    ~SimulatedEnv() { env->reclaim(); }
    SimulatedEnv(const SimulatedEnv&) = delete;
    SimulatedEnv& operator=(const SimulatedEnv&) = delete;

    SimulatedScheduler scheduler;
    UsageEnvironment* env;
};

// Frames of `size` bytes (filled with `fill`), `spacingMicros` apart from
// `firstMicros` on the card clock, arriving `latencyMicros` later.
inline FrameGenerator steadyFrames(uint64_t count, unsigned size, uint64_t firstMicros, uint64_t spacingMicros,
                                   uint64_t latencyMicros = 20000, uint8_t fill = 0x55)
{
    return [=](uint64_t index, TimedFrame& frame) {
        if (index >= count)
            return false;
        frame.data.assign(size, fill);
        const uint64_t presentation = firstMicros + index * spacingMicros;
        frame.presentation = microsToTimeval(presentation);
        frame.arrivalMicros = presentation + latencyMicros;
        return true;
    };
}

// The relay's side of setEventListener: keeps the error texts.
class ErrorCatcher : public Veltora::EventListener {
public:
    void receive(std::shared_ptr<Veltora::Event> event) override
    {
        if (auto* error = dynamic_cast<Veltora::EventError*>(event.get()))
            errors.push_back(error->m_message);
    }
    std::vector<std::string> errors;
};

// Closes a live555 medium on scope exit.
struct MediumCloser {
    void operator()(Medium* medium) const { Medium::close(medium); }
};
template <typename T>
using MediumPtr = std::unique_ptr<T, MediumCloser>;

} // namespace muxtest
