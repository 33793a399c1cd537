/*
 * Stores the name of the relay to stop and describes the command.
 */
#include "RTPEventStopRelay.h"

namespace Veltora {

RTPEventStopRelay::RTPEventStopRelay(const std::string& relayName) : m_relayName(relayName) {}

const char* RTPEventStopRelay::getDescription() const
{
    return "RTP Stop event";
}

} // namespace Veltora
