#pragma once
// Command: the liveness check of a manager's command thread.

#include "RTPCommand.h"

namespace Veltora {

class PingEvent : public RTPCommand {
public:
    const char* getDescription() const override; // "Ping event"
};

} // namespace Veltora
