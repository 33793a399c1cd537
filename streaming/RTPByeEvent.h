#pragma once
// Command: the command that ends the TS streaming thread's loop.

#include "RTPCommand.h"

namespace Veltora {

class RTPByeEvent : public RTPCommand {
public:
    const char* getDescription() const override; // "RTP bye event"
    bool isBye() const override;                 // true
};

} // namespace Veltora
