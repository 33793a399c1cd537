/*
 * Stores a destination's name, address and port as given, unchecked.
 */
#include "StreamTarget.h"

namespace Veltora {

StreamTarget::StreamTarget(const std::string& name, const std::string& ip, uint32_t port)
    : m_name(name), m_ip(ip), m_port(port)
{
}

} // namespace Veltora
