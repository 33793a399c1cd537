/*
 * Holds just a copy of the name, by which the handler must find the relay.
 */
#include "RTPEventStartRelay.h"

namespace Veltora {

RTPEventStartRelay::RTPEventStartRelay(const std::string& relayName) : m_relayName(relayName) {}

const char* RTPEventStartRelay::getDescription() const
{
    return "RTP Start event";
}

} // namespace Veltora
