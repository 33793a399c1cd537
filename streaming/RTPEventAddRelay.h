#pragma once
// Command: enter a relay in a manager's relay list.

#include "RTPCommand.h"

#include <memory>

namespace Veltora {

class RTPRelay;

class RTPEventAddRelay : public RTPCommand {
public:
    explicit RTPEventAddRelay(const std::shared_ptr<RTPRelay>& relay);

    const char* getDescription() const override; // "RTP Add Relay event"

    std::shared_ptr<RTPRelay> m_relay; // the relay to enter
};

} // namespace Veltora
