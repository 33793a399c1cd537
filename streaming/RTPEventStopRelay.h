#pragma once
// Command: stop a relay.

#include "RTPCommand.h"

#include <string>

namespace Veltora {

class RTPEventStopRelay : public RTPCommand {
public:
    explicit RTPEventStopRelay(const std::string& relayName);

    const char* getDescription() const override; // "RTP Stop event"

    std::string m_relayName;
};

} // namespace Veltora
