/*
 * Takes one snapshot of the machine's IPv4 interface addresses during construction; the getters
 * only copy it out. Names and addresses go into two parallel lists, so the same index in both
 * means the same record, and an interface with several addresses appears several times. A failed
 * socket or ioctl call leaves both lists empty, which the getters report as false, just like
 * finding no interface.
 */
#include "NicEnum.h"

#include <arpa/inet.h>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Veltora {

NicEnum::NicEnum(bool skipLoopback)
{
    enumAdaptersLinux(skipLoopback);
}

NicEnum::~NicEnum() = default;

void NicEnum::enumAdaptersLinux(bool skipLoopback)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;

    // SIOCGIFCONF fills at most the buffer it is given and says nothing of
    // what did not fit: ask for the size first, and retry with a larger
    // buffer while the list fills it to the last record.
    struct ifconf conf {};
    conf.ifc_buf = nullptr;
    if (ioctl(fd, SIOCGIFCONF, &conf) < 0) {
        close(fd);
        return;
    }
    std::vector<struct ifreq> records;
    // One spare record lets an unchanged list end the loop on its first pass: with 40-byte
    // records, 120 bytes give 120 / 40 + 1 = 4.
    size_t wanted = static_cast<size_t>(conf.ifc_len) / sizeof(struct ifreq) + 1;
    for (;;) {
        records.assign(wanted, ifreq{});
        conf.ifc_len = static_cast<int>(records.size() * sizeof(struct ifreq));
        conf.ifc_req = records.data();
        if (ioctl(fd, SIOCGIFCONF, &conf) < 0) {
            close(fd);
            return;
        }
        if (static_cast<size_t>(conf.ifc_len) < records.size() * sizeof(struct ifreq))
            break;
        wanted *= 2;
    }
    close(fd);

    const size_t count = static_cast<size_t>(conf.ifc_len) / sizeof(struct ifreq);
    for (size_t i = 0; i < count; ++i) {
        const struct ifreq& record = records[i];
        const std::string name(record.ifr_name, strnlen(record.ifr_name, sizeof record.ifr_name));
        if (skipLoopback && name == "lo")
            continue;
        struct sockaddr_in address;
        // Copied rather than cast, so the generic sockaddr is not read through another type.
        std::memcpy(&address, &record.ifr_addr, sizeof address);
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
        m_names.push_back(name);
        m_ips.push_back(text);
    }
}

void NicEnum::enumAdaptersWindows(bool /*skipLoopback*/) {}

bool NicEnum::getAdaptersName(std::vector<std::string>& names)
{
    // On false the caller's vector keeps its old contents; on true they are replaced.
    if (m_names.empty())
        return false;
    names = m_names;
    return true;
}

bool NicEnum::getIPs(std::vector<std::string>& ips)
{
    if (m_ips.empty())
        return false;
    ips = m_ips;
    return true;
}

} // namespace Veltora
