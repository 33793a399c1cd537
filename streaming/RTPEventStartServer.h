#pragma once
// Command: start the manager's server.

#include "RTPCommand.h"

namespace Veltora {

class RTPEventStartServer : public RTPCommand {
public:
    const char* getDescription() const override; // "RTP start server event"
};

} // namespace Veltora
