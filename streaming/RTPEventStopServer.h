#pragma once
// Command: stop the manager's server.

#include "RTPCommand.h"

namespace Veltora {

class RTPEventStopServer : public RTPCommand {
public:
    const char* getDescription() const override; // "RTP stop server event"
};

} // namespace Veltora
