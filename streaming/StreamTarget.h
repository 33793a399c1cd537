#pragma once
// One destination of a relay's output, shared by the relay, its client and
// the emission side. Reported as "<ip>:<port>".

#include "ObjectBase.h"

#include <cstdint>
#include <string>

namespace Veltora {

class StreamTarget : public ObjectBase {
public:
    StreamTarget(const std::string& name, const std::string& ip, uint32_t port);

    std::string m_name; // the relay the destination belongs to
    std::string m_ip;   // IPv4, dotted, unicast or multicast
    uint32_t m_port;    // UDP port (low 16 bits used); RTCP goes to the next one
};

} // namespace Veltora
