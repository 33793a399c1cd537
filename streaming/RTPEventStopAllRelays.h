#pragma once
// Command: stop every relay.

#include "RTPCommand.h"

namespace Veltora {

class RTPEventStopAllRelays : public RTPCommand {
public:
    const char* getDescription() const override; // "RTP stop all relays event"
};

} // namespace Veltora
