/*
 * Identifies itself through isBye, so a command loop needs no cast.
 */
#include "RTPByeEvent.h"

namespace Veltora {

const char* RTPByeEvent::getDescription() const
{
    return "RTP bye event";
}

bool RTPByeEvent::isBye() const
{
    return true;
}

} // namespace Veltora
