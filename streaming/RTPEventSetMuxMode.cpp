/*
 * Carries mode and rate together, so one command sets both.
 */
#include "RTPEventSetMuxMode.h"

namespace Veltora {

RTPEventSetMuxMode::RTPEventSetMuxMode(const std::string& relayName, uint32_t muxMode, uint32_t muxRate)
    : m_relayName(relayName), m_muxMode(muxMode), m_muxRate(muxRate)
{
}

const char* RTPEventSetMuxMode::getDescription() const
{
    // Names only the rate, though the mode travels too.
    return "RTP set target bit rate";
}

} // namespace Veltora
