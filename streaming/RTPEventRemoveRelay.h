#pragma once
// Command: remove a relay.

#include "RTPCommand.h"

#include <string>

namespace Veltora {

class RTPEventRemoveRelay : public RTPCommand {
public:
    explicit RTPEventRemoveRelay(const std::string& relayName);

    const char* getDescription() const override; // "RTP Remove Relay event"

    std::string m_relayName;
};

} // namespace Veltora
