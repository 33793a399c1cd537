/*
 * Adds only a description; waiting and the result come from RTPCommand.
 */
#include "PingEvent.h"

namespace Veltora {

const char* PingEvent::getDescription() const
{
    return "Ping event";
}

} // namespace Veltora
