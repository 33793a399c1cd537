#pragma once
// Interfaces named as on the card and beside it, for tests that run in a
// network namespace of their own (tests/netns-run): two veth pairs whose
// addresses the kernel lists in this order (its creation order):
//   lo 127.0.0.1, ppp0 10.4.0.1, eth0 10.1.0.1, eth0:1 10.1.0.9 (an alias),
//   wan0 10.3.0.1, eth1 10.2.0.1.

#include <cstdlib>
#include <string>
#include <vector>

namespace namedinterfaces {

// Adds them (once per process); false when the namespace refuses.
inline bool add()
{
    static const bool added =
        std::system("ip link add eth0 type veth peer name ppp0 && ip link add eth1 type veth peer name wan0 && "
                    "ip addr add 10.1.0.1/24 dev eth0 && ip addr add 10.1.0.9/24 dev eth0 label eth0:1 && "
                    "ip addr add 10.4.0.1/24 dev ppp0 && ip addr add 10.3.0.1/24 dev wan0 && "
                    "ip addr add 10.2.0.1/24 dev eth1 && "
                    "for i in eth0 ppp0 wan0 eth1; do ip link set $i up || exit 1; done") == 0;
    return added;
}

// The adapters as the kernel lists them, loopback included.
inline const std::vector<std::string>& names()
{
    static const std::vector<std::string> all = {"lo", "ppp0", "eth0", "eth0:1", "wan0", "eth1"};
    return all;
}

} // namespace namedinterfaces
