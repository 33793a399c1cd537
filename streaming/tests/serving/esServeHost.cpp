// es-serve-host: the ES serving side of the library as a program, for the
// black-box tests and the benchmark. It pulls relays from an RTSP server
// (the codec stand-in) through data queues, as an ES relay's reception
// side does, and serves them from an RTPEmissionThread, without the ES
// manager.
//
//   es-serve-host -p PORT [-m es|ts] [-t] [-a ADDRESS] [-l LOG4CXX_FILE] NAME=URL...
//
//   -p  the emission thread's RTSP port
//   -m  es: one subsession per stream (default); ts: one transport stream
//   -t  pull the relays over TCP
//   -a  this host's address for live555 (127.0.0.1)
//   -l  log4cxx configuration file
//
// Prints "es-serve-host: serving <url>..." once every relay is handed to
// the emission thread. Then reads commands on standard input, one a line:
//   stats NAME                one JSON line of the relay's statistics
//   remove NAME | add NAME    the relay's session off / onto the server
//   end NAME                  the relay's run ends (its queues say bye)
//   alive SECONDS             "alive 1" or "alive 0"
//   multicast NAME GROUP PORT TTL FILE
//                             sends the relay to a multicast group, its SDP in FILE
//   quit                      stops the emission thread and ends (also at end of input)
// Every command but stats and alive is answered "ok" or "error ...".

#include "CodecFeed.h"

#include "Emission/MulticastSession.h"
#include "Emission/RTPEmissionThread.h"
#include "Logger4CXX.h"
#include "createObject.h"

#include <GroupsockHelper.hh>

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <sstream>
#include <unistd.h>

using namespace Veltora;

namespace {

int usage()
{
    fprintf(stderr, "usage: es-serve-host -p PORT [-m es|ts] [-t] [-a ADDRESS] [-l LOG4CXX_FILE] NAME=URL...\n");
    return 2;
}

std::string statsJson(RTPEmissionThread& emission, unsigned relayId)
{
    std::ostringstream out;
    std::vector<int> ids;
    std::vector<std::string> ips;
    emission.getClientIds(relayId, ids);
    emission.getClientIPs(relayId, ips);
    out << "{\"clients\": " << emission.getNumberOfClients(relayId) << ", \"ids\": [";
    for (size_t i = 0; i < ids.size(); ++i)
        out << (i ? ", " : "") << ids[i];
    out << "], \"ips\": [";
    for (size_t i = 0; i < ips.size(); ++i)
        out << (i ? ", " : "") << "\"" << ips[i] << "\"";
    out << "], \"perClient\": {";
    for (size_t i = 0; i < ids.size(); ++i) {
        const unsigned id = static_cast<unsigned>(ids[i]);
        out << (i ? ", " : "") << "\"" << id << "\": {\"ip\": \"" << emission.getClientIP(relayId, id)
            << "\", \"lost\": " << emission.getClientPacketLost(relayId, id)
            << ", \"avg\": " << emission.getClientBitRateAvg(relayId, id)
            << ", \"min\": " << emission.getClientBitRateMin(relayId, id)
            << ", \"max\": " << emission.getClientBitRateMax(relayId, id)
            << ", \"drift\": " << emission.getClientClockDrift(relayId, id)
            << ", \"correction\": " << emission.getClientClockCorrection(relayId, id) << "}";
    }
    out << "}, \"videoKbps\": " << emission.getBitRateAvgVideoOut(relayId)
        << ", \"audioKbps\": " << emission.getBitRateAvgAudioOut(relayId)
        << ", \"videoLost\": " << emission.getPacketLostVideoOut(relayId)
        << ", \"audioLost\": " << emission.getPacketLostAudioOut(relayId) << "}";
    return out.str();
}

// A live555 loop of its own for the multicast sessions.
class MulticastLoop {
public:
    MulticastLoop()
    {
        m_scheduler = BasicTaskScheduler::createNew(10000);
        m_env = BasicUsageEnvironment::createNew(*m_scheduler);
        m_trigger = m_scheduler->createEventTrigger(run);
        m_thread = std::thread([this] { m_scheduler->doEventLoop(&m_watch); });
    }
    ~MulticastLoop()
    {
        onLoop([this] { m_sessions.clear(); });
        m_watch = 1;
        m_thread.join();
        m_scheduler->deleteEventTrigger(m_trigger);
        m_env->reclaim();
        delete m_scheduler;
    }
    bool start(std::shared_ptr<RTPSession> session, const std::string& group, uint16_t port, uint8_t ttl,
               std::string& sdp)
    {
        bool started = false;
        onLoop([&] {
            auto multicast = createObject<MulticastSession>(m_env, "", session);
            started = multicast->start(group, port, ttl);
            sdp = multicast->getSDPDescription();
            if (started)
                m_sessions.push_back(multicast);
        });
        return started;
    }

private:
    struct Work {
        std::function<void()> work;
        std::promise<void> done;
    };
    static void run(void* clientData)
    {
        auto* work = static_cast<Work*>(clientData);
        work->work();
        work->done.set_value();
    }
    void onLoop(std::function<void()> work)
    {
        Work posted{std::move(work), {}};
        auto done = posted.done.get_future();
        m_scheduler->triggerEvent(m_trigger, &posted);
        done.wait();
    }

    TaskScheduler* m_scheduler;
    BasicUsageEnvironment* m_env;
    EventTriggerId m_trigger;
    EventLoopWatchVariable m_watch{0};
    std::thread m_thread;
    std::vector<std::shared_ptr<MulticastSession>> m_sessions;
};

} // namespace

int main(int argc, char** argv)
{
    unsigned port = 0;
    std::string mode = "es";
    bool overTcp = false;
    std::string address = "127.0.0.1";
    int option;
    while ((option = getopt(argc, argv, "p:m:ta:l:")) != -1) {
        switch (option) {
        case 'p': port = static_cast<unsigned>(std::stoul(optarg)); break;
        case 'm': mode = optarg; break;
        case 't': overTcp = true; break;
        case 'a': address = optarg; break;
        case 'l': Logger4CXX::configure(optarg); break;
        default: return usage();
        }
    }
    std::vector<std::pair<std::string, std::string>> relays;
    for (int i = optind; i < argc; ++i) {
        const std::string arg = argv[i];
        const size_t equal = arg.find('=');
        if (equal == std::string::npos)
            return usage();
        relays.emplace_back(arg.substr(0, equal), arg.substr(equal + 1));
    }
    if (port == 0 || relays.empty() || (mode != "es" && mode != "ts"))
        return usage();

    signal(SIGPIPE, SIG_IGN);
    ReceivingInterfaceAddr = inet_addr(address.c_str());
    SendingInterfaceAddr = ReceivingInterfaceAddr;

    CodecFeed feed;
    std::string error;
    if (!feed.start(relays, overTcp, error)) {
        fprintf(stderr, "es-serve-host: %s\n", error.c_str());
        return 1;
    }
    auto emission = createObject<RTPEmissionThread>("emission");
    emission->init(mode == "ts" ? RTP_EMISSION_MODE_TS : RTP_EMISSION_MODE_ES, port);
    emission->work();
    std::string served;
    for (const auto& named : relays) {
        emission->addSession(feed.relay(named.first)->session);
        served += " rtsp://" + address + ":" + std::to_string(port) + "/" + named.first;
    }
    printf("es-serve-host: serving%s\n", served.c_str());
    fflush(stdout);

    std::unique_ptr<MulticastLoop> multicast;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command, name;
        words >> command >> name;
        CodecFeed::Relay* relay = feed.relay(name);
        std::string answer = "ok";
        if (command == "quit") {
            break;
        } else if (command == "alive") {
            answer = std::string("alive ") + (emission->isAlive(static_cast<uint32_t>(std::stoul(name))) ? "1" : "0");
        } else if (relay == nullptr) {
            answer = "error no relay " + name;
        } else if (command == "stats") {
            answer = statsJson(*emission, relay->id);
        } else if (command == "remove") {
            emission->removeSession(relay->session);
        } else if (command == "add") {
            emission->addSession(relay->session);
        } else if (command == "end") {
            feed.end(name);
        } else if (command == "multicast") {
            std::string group, file;
            unsigned groupPort = 0, ttl = 0;
            words >> group >> groupPort >> ttl >> file;
            if (!multicast)
                multicast = std::make_unique<MulticastLoop>();
            std::string sdp;
            if (multicast->start(relay->session, group, static_cast<uint16_t>(groupPort), static_cast<uint8_t>(ttl),
                                 sdp))
                std::ofstream(file) << sdp;
            else
                answer = "error multicast";
        } else {
            answer = "error unknown command " + command;
        }
        printf("%s\n", answer.c_str());
        fflush(stdout);
    }
    multicast.reset();
    emission->stop();
    return 0;
}
