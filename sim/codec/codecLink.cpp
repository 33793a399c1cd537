#include "codecLink.h"

#include "common/codecHost.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

#define CODEC_LINK_RESOLVE_ATTEMPTS 40
#define CODEC_LINK_RESOLVE_PAUSE_MS 50

// The codec's own address, or empty when "codec" does not resolve. The
// host refuses any other source for good, so a failed look-up is asked
// again for up to about 2 s: the resolver's files may be rewritten at that
// moment.
std::string codecAddress()
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    for (int attempt = 0; getaddrinfo(CODEC_HOST_NAME, nullptr, &hints, &found) != 0; attempt++) {
        if (attempt == CODEC_LINK_RESOLVE_ATTEMPTS)
            return "";
        std::this_thread::sleep_for(std::chrono::milliseconds(CODEC_LINK_RESOLVE_PAUSE_MS));
    }
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text);
    freeaddrinfo(found);
    return text;
}

} // namespace

remoteInstanceInfo* codecLinkStart(const char* hostAddress, pvzPcodeProcessor_t pcodeProcessor,
                                   pvzSharedMemPublishChunksListType lists)
{
    // The peer file the codec's client reads: one line, the host.
    char peerFile[] = "/tmp/codec-link-peers-XXXXXX";
    int fd = mkstemp(peerFile);
    if (fd < 0) {
        perror("codec link: cannot make its peer file");
        return nullptr;
    }
    std::string line = std::string(hostAddress) + "\n";
    bool written = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    close(fd);
    if (written)
        setPvzInterfaceRemoteIPaddress(peerFile);
    unlink(peerFile);
    if (!written || ptrRemoteInstancesList == nullptr) {
        printf("codec link: host address %s not taken (a dotted IPv4 address of at most 15 characters)\n",
               hostAddress);
        return nullptr;
    }
    std::string source = codecAddress();
    if (source.empty())
        printf("codec link: cannot resolve %s; connecting from the default address\n", CODEC_HOST_NAME);
    else
        setPvzInterfaceRemoteSourceAddress(source.c_str());
    if (initPvzInterfaceRemote(lists, pcodeProcessor) == nullptr)
        return nullptr;
    return ptrRemoteInstancesList;
}

bool codecLinkWaitSession(remoteInstanceInfo* peer, unsigned session, int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (peer->sessions.load() < session || peer->pcodeInterfaceThreadState.load() != CONNECTIONESTABLISHED) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}
