#pragma once
// Command: add a destination to a relay's output.

#include "RTPCommand.h"
#include "StreamTarget.h"

#include <memory>
#include <string>

namespace Veltora {

class RTPEventAddDestIP : public RTPCommand {
public:
    RTPEventAddDestIP(const std::string& relayName, const std::shared_ptr<StreamTarget>& target);

    const char* getDescription() const override; // "RTP Add destination IP event"

    std::string m_relayName;
    std::shared_ptr<StreamTarget> m_target;
};

} // namespace Veltora
