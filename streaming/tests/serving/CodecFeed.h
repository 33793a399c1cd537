#pragma once
// The ES relays' reception side for the serving tests and the benchmark:
// each relay pulled from an RTSP server (the codec stand-in) by the library's
// own ES client and reception thread (tests/reception's harness), and one
// RTPSession per relay built from its source wraps and data queues, as the
// ES relay hands it to the emission thread. No ES manager.
//
// Threads: the caller's, one at a time; each relay's reception runs on its
// own reception thread.

#include "ReceptionHarness.h"

#include "Emission/RTPSession.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

class CodecFeed {
public:
    struct Relay {
        unsigned id = 0; // the relay id: position in start's list
        std::string name;
        std::unique_ptr<Reception> reception;
        std::shared_ptr<Veltora::RTPSession> session;
    };

    // Connects and plays each (name, url) relay, over TCP with `overTcp`.
    // False with `error` naming the first relay that did not start.
    bool start(const std::vector<std::pair<std::string, std::string>>& relays, bool overTcp, std::string& error);
    Relay* relay(const std::string& name);
    // Ends a relay's run (its queues say bye to their listeners) and tears
    // it down; its streams go with it.
    void end(const std::string& name);

private:
    std::vector<std::unique_ptr<Relay>> m_relays;
};
