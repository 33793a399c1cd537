/*
 * Carries no relay name or other data; its type is the whole request.
 */
#include "RTPEventRemoveAllRelays.h"

namespace Veltora {

const char* RTPEventRemoveAllRelays::getDescription() const
{
    return "RTP remove all relays event";
}

} // namespace Veltora
