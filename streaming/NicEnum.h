#pragma once
// The host's network interfaces that have an IPv4 address, taken once, when
// constructed, in the kernel's order (one entry per address; an alias such
// as "eth0:1" is its own entry). Not locked: one thread at a time.

#include <string>
#include <vector>

namespace Veltora {

class NicEnum {
public:
    // With skipLoopback the interface named exactly "lo" is left out (its
    // aliases are not). A failure to ask the kernel lists nothing.
    explicit NicEnum(bool skipLoopback);
    virtual ~NicEnum();

    // Appends the host's interfaces to the lists, however many there are.
    void enumAdaptersLinux(bool skipLoopback);
    // Nothing on this platform.
    void enumAdaptersWindows(bool skipLoopback);

    // False, leaving `names` untouched, when nothing is listed; else
    // replaces its content with the interface names.
    bool getAdaptersName(std::vector<std::string>& names);
    // The same for the dotted IPv4 addresses; entry i of both lists belongs
    // to the same interface.
    bool getIPs(std::vector<std::string>& ips);

protected:
    std::vector<std::string> m_ips;
    std::vector<std::string> m_names;
};

} // namespace Veltora
