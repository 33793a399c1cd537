#include "addressRules.h"

#include "qrdBytes.h"

namespace {

bool allZero(const uint8_t* a)
{
    return a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0;
}

// Not 0.0.0.0 (the interface would lose its address), a loopback address
// (dropped as martian off the loopback interface), multicast (the kernel
// refuses it) or 255.255.255.255.
bool cardAddressUsable(const uint8_t* a)
{
    if (allZero(a) || a[0] == 127 || (a[0] >= 224 && a[0] <= 239))
        return false;
    return !(a[0] == 255 && a[1] == 255 && a[2] == 255 && a[3] == 255);
}

// Ones then zeros (the kernel refuses any other), and not 0.0.0.0, which
// would put the card on a network holding every address, with no use for
// its gateway.
bool netmaskUsable(const uint8_t* m)
{
    uint32_t hosts = ~getBe32(m);
    return !allZero(m) && (hosts & (hosts + 1u)) == 0;
}

} // namespace

const char* networkValueRefused(networkField field, const uint8_t* value)
{
    switch (field) {
    case NETWORK_ADDRESS:
        return cardAddressUsable(value) ? nullptr : "card address";
    case NETWORK_NETMASK:
        return netmaskUsable(value) ? nullptr : "net mask";
    case NETWORK_GATEWAY:
        break; // 0.0.0.0: no default route
    }
    return nullptr;
}

bool streamAddressUsable(const uint8_t* address)
{
    return !allZero(address);
}

bool streamPortUsable(const uint8_t* port)
{
    return port[0] != 0 || port[1] != 0;
}

bool streamDestinationUsable(const uint8_t* address, const uint8_t* port)
{
    return streamAddressUsable(address) && streamPortUsable(port);
}
