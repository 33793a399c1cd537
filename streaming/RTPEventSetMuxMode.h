#pragma once
// Command: set a TS relay's mux mode and rate.

#include "RTPCommand.h"

#include <cstdint>
#include <string>

namespace Veltora {

class RTPEventSetMuxMode : public RTPCommand {
public:
    RTPEventSetMuxMode(const std::string& relayName, uint32_t muxMode, uint32_t muxRate);

    const char* getDescription() const override; // "RTP set target bit rate"

    std::string m_relayName;
    uint32_t m_muxMode; // 0 simple, 1 T-STD, 2 T-STD low jitter; any other acts as simple
    uint32_t m_muxRate; // bit/s
};

} // namespace Veltora
