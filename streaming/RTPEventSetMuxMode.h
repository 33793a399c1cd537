#pragma once
// Command: set a TS relay's mux mode and rate.

#include "RTPCommand.h"

#include <cstdint>
#include <string>

namespace Veltora {

// Mux modes of a TS relay (the `mode` of setRelayMuxMode). Any other value
// is carried unchanged and multiplexes as MUX_MODE_SIMPLE.
constexpr uint32_t MUX_MODE_SIMPLE = 0;          // variable rate, no pacing
constexpr uint32_t MUX_MODE_TSTD = 1;            // T-STD model, constant mux rate
constexpr uint32_t MUX_MODE_TSTD_LOW_JITTER = 2; // T-STD with low-jitter delivery

class RTPEventSetMuxMode : public RTPCommand {
public:
    RTPEventSetMuxMode(const std::string& relayName, uint32_t muxMode, uint32_t muxRate);

    const char* getDescription() const override; // "RTP set target bit rate"

    std::string m_relayName;
    uint32_t m_muxMode; // MUX_MODE_*; any other value acts as MUX_MODE_SIMPLE
    uint32_t m_muxRate; // bit/s
};

} // namespace Veltora
