/*
 * Keeps its own copy of the name and holds no reference to the relay.
 */
#include "RTPEventRemoveRelay.h"

namespace Veltora {

RTPEventRemoveRelay::RTPEventRemoveRelay(const std::string& relayName) : m_relayName(relayName) {}

const char* RTPEventRemoveRelay::getDescription() const
{
    return "RTP Remove Relay event";
}

} // namespace Veltora
