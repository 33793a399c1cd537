#pragma once
// Command: start a relay.

#include "RTPCommand.h"

#include <string>

namespace Veltora {

class RTPEventStartRelay : public RTPCommand {
public:
    explicit RTPEventStartRelay(const std::string& relayName);

    const char* getDescription() const override; // "RTP Start event"

    std::string m_relayName;
};

} // namespace Veltora
