/*
 * Shares ownership of the relay, so it lives at least as long as the command.
 */
#include "RTPEventAddRelay.h"

namespace Veltora {

RTPEventAddRelay::RTPEventAddRelay(const std::shared_ptr<RTPRelay>& relay) : m_relay(relay) {}

const char* RTPEventAddRelay::getDescription() const
{
    return "RTP Add Relay event";
}

} // namespace Veltora
