/*
 * Gives the stop-all-relays command its description and adds no data.
 */
#include "RTPEventStopAllRelays.h"

namespace Veltora {

const char* RTPEventStopAllRelays::getDescription() const
{
    return "RTP stop all relays event";
}

} // namespace Veltora
