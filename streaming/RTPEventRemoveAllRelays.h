#pragma once
// Command: remove every relay (kill in TS mode).

#include "RTPCommand.h"

namespace Veltora {

class RTPEventRemoveAllRelays : public RTPCommand {
public:
    const char* getDescription() const override; // "RTP remove all relays event"
};

} // namespace Veltora
