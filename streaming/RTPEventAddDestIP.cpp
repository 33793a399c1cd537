/*
 * Pairs a relay's name with a shared target, which stays alive as long as the command does.
 */
#include "RTPEventAddDestIP.h"

namespace Veltora {

RTPEventAddDestIP::RTPEventAddDestIP(const std::string& relayName, const std::shared_ptr<StreamTarget>& target)
    : m_relayName(relayName), m_target(target)
{
}

const char* RTPEventAddDestIP::getDescription() const
{
    return "RTP Add destination IP event";
}

} // namespace Veltora
