// flowhost: the host's streaming service. It defines the library's
// MAX_UDP_PACKET_SIZE, loads libVeltoraStreamingManager, and serves the HTTP
// interface the card firmware drives (flowhostService.h) on 127.0.0.1.
//
//   flowhost [--mode ts|es] [--http-port N] [--max-udp N] [--max-relays N] [--max-connections N]
//            [--log-config FILE]
//
// --max-relays: the relays a server holds at most (64 by default); beyond,
// POST /server/relays is answered 503. --max-connections: the HTTP
// connections held at once (2048 by default, fewer when the descriptor
// limit cannot be raised for them; see httpServer.h). The soft descriptor
// limit is raised towards the hard one for them at start.
// It logs to standard output through the library's log4cxx configuration
// (flowhost.properties beside the program unless --log-config names
// another). SIGINT and SIGTERM stop it cleanly: no new request is taken,
// the manager is killed, the process exits 0. SIGPIPE is ignored.
#include "flowhostService.h"
#include "httpServer.h"

#include "Logger4CXX.h"
#include "StreamingGlobals.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <sys/select.h>
#include <thread>
#include <unistd.h>

// The largest RTP or UDP payload the library sends: seven TS packets and an
// RTP header by default.
uint32_t MAX_UDP_PACKET_SIZE = 1328;

namespace {

const char USAGE[] = "usage: flowhost [--mode ts|es] [--http-port N] [--max-udp N] [--max-relays N] "
                     "[--max-connections N] [--log-config FILE]\n";

// Descriptors wanted beside the HTTP connections: the low ones that the
// streaming library's live555 loops can watch (below FD_SETSIZE), and some.
const rlim_t DESCRIPTORS_BESIDE_CONNECTIONS = FD_SETSIZE + 256;

// Raises the soft descriptor limit towards the hard one, as far as
// `connections` HTTP connections need; the soft limit then.
rlim_t raiseDescriptorLimit(unsigned long connections)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    const rlim_t wanted = DESCRIPTORS_BESIDE_CONNECTIONS + connections;
    if (limit.rlim_cur < wanted) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    return limit.rlim_cur;
}

// The properties file beside this program.
std::string defaultLogConfig()
{
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        return "flowhost.properties";
    std::string path(self, static_cast<size_t>(length));
    return path.substr(0, path.rfind('/') + 1) + "flowhost.properties";
}

bool parseNumber(const char* text, unsigned long low, unsigned long high, unsigned long& value)
{
    if (!text || !*text || std::strlen(text) > 10)
        return false;
    for (const char* c = text; *c; ++c)
        if (*c < '0' || *c > '9')
            return false;
    value = std::strtoul(text, nullptr, 10);
    return value >= low && value <= high;
}

} // namespace

int main(int argc, char** argv)
{
    std::string mode = "ts";
    unsigned long httpPort = 8888;
    unsigned long maxUdp = MAX_UDP_PACKET_SIZE;
    unsigned long maxRelays = flowhost::Service::DEFAULT_MAX_RELAYS;
    unsigned long maxConnections = flowhost::HttpServer::DEFAULT_MAX_CONNECTIONS;
    std::string logConfig = defaultLogConfig();
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (option == "-h" || option == "--help") {
            std::fputs(USAGE, stdout);
            return 0;
        }
        if (!value) {
            std::fprintf(stderr, "flowhost: %s needs a value\n%s", option.c_str(), USAGE);
            return 2;
        }
        ++i;
        if (option == "--mode") {
            mode = value;
        } else if (option == "--http-port") {
            if (!parseNumber(value, 1, 65535, httpPort)) {
                std::fprintf(stderr, "flowhost: --http-port %s: give a port from 1 to 65535\n", value);
                return 2;
            }
        } else if (option == "--max-udp") {
            // At least one TS packet with an RTP header, at most a datagram
            // of the Ethernet jumbo size.
            if (!parseNumber(value, 200, 9000, maxUdp)) {
                std::fprintf(stderr, "flowhost: --max-udp %s: give a payload size from 200 to 9000 bytes\n", value);
                return 2;
            }
        } else if (option == "--max-relays") {
            if (!parseNumber(value, 1, 1024, maxRelays)) {
                std::fprintf(stderr, "flowhost: --max-relays %s: give a number of relays from 1 to 1024\n", value);
                return 2;
            }
        } else if (option == "--max-connections") {
            if (!parseNumber(value, 16, 65536, maxConnections)) {
                std::fprintf(stderr, "flowhost: --max-connections %s: give a number of connections from 16 to 65536\n",
                             value);
                return 2;
            }
        } else if (option == "--log-config") {
            logConfig = value;
        } else {
            std::fprintf(stderr, "flowhost: unknown option %s\n%s", option.c_str(), USAGE);
            return 2;
        }
    }
    if (mode != "ts" && mode != "es") {
        std::fprintf(stderr, "flowhost: --mode %s: give ts or es\n", mode.c_str());
        return 2;
    }
    MAX_UDP_PACKET_SIZE = static_cast<uint32_t>(maxUdp);

    // Every thread made from here on inherits the blocked stop signals; only
    // the waiter below takes them.
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);

    Veltora::Logger4CXX::configure(logConfig.c_str());
    const std::shared_ptr<Veltora::Logger> log = Veltora::Logger4CXX::create("flowhost");

    const rlim_t descriptors = raiseDescriptorLimit(maxConnections);
    flowhost::Service service(mode == "es" ? flowhost::Service::Mode::ES : flowhost::Service::Mode::TS,
                              static_cast<unsigned>(maxRelays));
    std::unique_ptr<flowhost::HttpServer> server;
    try {
        server = std::make_unique<flowhost::HttpServer>(
            static_cast<uint16_t>(httpPort),
            [&service](const flowhost::HttpRequest& request) { return service.handle(request); },
            static_cast<unsigned>(maxConnections));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "flowhost: cannot listen on 127.0.0.1:%lu: %s\n", httpPort, e.what());
        return 1;
    }

    std::thread waiter([&] {
        int signal = 0;
        sigwait(&stops, &signal);
        VELTORA_LOG_INFO(log, "flowhost: " << (signal == SIGINT ? "SIGINT" : "SIGTERM") << ", stopping");
        server->stop();
    });
    VELTORA_LOG_INFO(log, "flowhost: mode " << mode << ", HTTP on 127.0.0.1:" << httpPort << ", MAX_UDP_PACKET_SIZE "
                                              << MAX_UDP_PACKET_SIZE << ", at most " << maxRelays << " relays");
    VELTORA_LOG_INFO(log, "flowhost: at most " << server->maxConnections() << " HTTP connections at once, "
                                               << (server->connectionsAboveSelectRange() ? "above" : "below")
                                               << " descriptor " << FD_SETSIZE << " (descriptor limit "
                                               << descriptors << ")");
    std::printf("flowhost: listening on %lu\n", httpPort);
    std::fflush(stdout);

    server->run(60);
    waiter.join();
    service.shutdown();
    server.reset();
    VELTORA_LOG_INFO(log, "flowhost: stopped");
    return 0;
}
