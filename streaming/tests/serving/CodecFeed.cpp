/*
 * Starts each named reception in turn, wires its sources and data queues into a session under the
 * same indexes, and keeps the result in m_relays for lookup by name and for ending.
 */
#include "CodecFeed.h"

using namespace Veltora;

bool CodecFeed::start(const std::vector<std::pair<std::string, std::string>>& relays, bool overTcp,
                      std::string& error)
{
    for (const auto& named : relays) {
        auto relay = std::make_unique<Relay>();
        relay->id = static_cast<unsigned>(m_relays.size());
        relay->name = named.first;
        relay->reception = std::make_unique<Reception>(named.first, relay->id, overTcp);
        relay->reception->relay->collect = false; // as on a card: the served streams alone listen
        // On failure this relay is destroyed on return, while those started before it stay in
        // m_relays, still running.
        if (!relay->reception->connect(named.second) || !relay->reception->start()) {
            error = "relay " + named.first + " (" + named.second + ") did not start";
            return false;
        }
        std::vector<std::shared_ptr<StreamTarget>> targets;
        relay->session = createObject<RTPSession>(relay->id, relay->name, targets);
        const auto& wraps = relay->reception->client->getSourceWraps();
        // A wrap can be null where a source's codec is not taken, so i counts such entries too and
        // keeps each wrap paired with its own queue.
        for (size_t i = 0; i < wraps.size(); ++i)
            relay->session->setSourceDataAccess(wraps[i], relay->reception->thread->getDataQueue(static_cast<uint32_t>(i)));
        m_relays.push_back(std::move(relay));
    }
    return true;
}

CodecFeed::Relay* CodecFeed::relay(const std::string& name)
{
    for (auto& relay : m_relays)
        if (relay->name == name)
            return relay.get();
    return nullptr;
}

void CodecFeed::end(const std::string& name)
{
    if (Relay* found = relay(name)) {
        // Stopped before the thread is reset; the entry stays in m_relays, so relay() still finds
        // it afterwards.
        found->reception->stop();
        found->reception->thread->reset();
    }
}
