// Interface enumeration, against `ip` as the oracle. Runs in a network
// namespace of its own (only "lo", up), where it may add addresses freely.
#include "NicEnum.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <dirent.h>
#include <sstream>
#include <string>
#include <vector>

using namespace Veltora;

namespace {

struct Listing {
    std::vector<std::string> names;
    std::vector<std::string> ips;
};

// What `ip` says: one entry per IPv4 address, named by its label.
Listing ipListing()
{
    Listing listing;
    FILE* ip = popen("ip -4 -o addr show", "r");
    char line[1024];
    while (ip && fgets(line, sizeof line, ip)) {
        std::istringstream fields(line);
        std::string field, address, label;
        while (fields >> field) {
            if (field == "inet")
                fields >> address;
            if (field == "scope") {
                fields >> field >> label;
                break;
            }
        }
        // The -o option joins the lines of an entry with a backslash, which sticks to the label:
        // "lo\" becomes "lo".
        if (!label.empty() && label.back() == '\\')
            label.pop_back();
        listing.names.push_back(label);
        listing.ips.push_back(address.substr(0, address.find('/')));
    }
    if (ip)
        pclose(ip);
    return listing;
}

TEST(NicEnum, loopbackOnlyHost)
{
    NicEnum skipping(true);
    std::vector<std::string> untouched{"keep"};
    EXPECT_FALSE(skipping.getAdaptersName(untouched));
    EXPECT_FALSE(skipping.getIPs(untouched));
    EXPECT_EQ(std::vector<std::string>{"keep"}, untouched);

    NicEnum all(false);
    // The stale entries must be gone afterwards: a successful call replaces the contents, while a
    // failed one, as above, leaves them alone.
    std::vector<std::string> names{"old", "entries"}, ips{"old"};
    ASSERT_TRUE(all.getAdaptersName(names));
    ASSERT_TRUE(all.getIPs(ips));
    EXPECT_EQ(std::vector<std::string>{"lo"}, names);
    EXPECT_EQ(std::vector<std::string>{"127.0.0.1"}, ips);
}

// Far more entries than a 1024-byte request buffer holds.
TEST(NicEnum, seesEveryInterfaceAsIpDoes)
{
    const int aliases = 100;
    FILE* batch = popen("ip -batch -", "w");
    ASSERT_NE(nullptr, batch);
    for (int i = 1; i <= aliases; ++i)
        fprintf(batch, "addr add 10.77.%d.%d/32 dev lo label lo:%d\n", i / 200, i % 200 + 1, i);
    ASSERT_EQ(0, pclose(batch));

    const Listing expected = ipListing();
    ASSERT_EQ(static_cast<size_t>(aliases + 1), expected.names.size());

    NicEnum all(false);
    std::vector<std::string> names, ips;
    ASSERT_TRUE(all.getAdaptersName(names));
    ASSERT_TRUE(all.getIPs(ips));
    EXPECT_EQ(expected.names, names);
    EXPECT_EQ(expected.ips, ips);

    // Skipping takes out "lo" itself, not its aliases.
    NicEnum skipping(true);
    ASSERT_TRUE(skipping.getAdaptersName(names));
    ASSERT_EQ(static_cast<size_t>(aliases), names.size());
    EXPECT_EQ("lo:1", names.front());
}

int openDescriptors()
{
    int count = 0;
    DIR* fds = opendir("/proc/self/fd");
    // The count includes "." and ".." and the descriptor of this directory stream. They are there
    // in both calls, so they cancel out in the comparison.
    while (fds && readdir(fds))
        ++count;
    if (fds)
        closedir(fds);
    return count;
}

TEST(NicEnum, leavesNoSocketOpen)
{
    const int before = openDescriptors();
    for (int i = 0; i < 200; ++i)
        NicEnum enumeration(i % 2 == 0);
    EXPECT_EQ(before, openDescriptors());
}

} // namespace
