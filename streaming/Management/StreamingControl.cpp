/*
 * Keeps a manager's list of relays and answers questions about them by name. A query takes
 * m_mutex, finds the relay by a linear search and forwards the call to it; an unknown name yields
 * a neutral value instead of an error. Socket size and reordering delay are handled across the
 * whole list. Errors are kept twice: one text per manager under the mutex, and one per calling
 * thread that needs no lock.
 */
#include "Management/StreamingControl.h"

#include "Logger4CXX.h"
#include "NicEnum.h"

#include <algorithm>

namespace Veltora {

std::shared_ptr<Logger> StreamingControl::logger = Logger4CXX::create("Veltora.StreamingManager");

namespace {

constexpr uint32_t SPARE_VALUE = 250000;

// The outcome of the last command a thread gave a manager.
struct CallOutcome {
    // Tells whose outcome this is, as one thread may command several managers but has a single
    // slot. It is only compared, never dereferenced.
    const StreamingControl* manager = nullptr;
    std::string error;
};
thread_local CallOutcome lastCall;

} // namespace

StreamingControl::StreamingControl(const char* name)
    : m_name(name ? name : ""), m_spareValue(SPARE_VALUE), m_nicEnum(std::make_shared<NicEnum>(true))
{
}

StreamingControl::~StreamingControl()
{
    // The qualified name binds the call to this class's version; overrides of a derived class are
    // out of reach by now anyway.
    StreamingControl::removeAllRelays();
}

uint32_t StreamingControl::getRelayMuxMode(const char* /*name*/)
{
    return 0;
}

bool StreamingControl::removeAllRelays()
{
    // Declared outside the locked block so that relays whose last reference was the list are
    // destroyed after m_mutex is released. A relay still referenced elsewhere lives on.
    std::list<std::shared_ptr<RTPRelay>> dropped;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        dropped.swap(m_relays);
    }
    // The relays go here, outside the lock.
    return true;
}

// Takes no lock: callers such as getRelayState already hold m_mutex, which is not recursive. The
// first match in list order wins.
std::shared_ptr<RTPRelay> StreamingControl::findRelay(const std::string& name)
{
    for (const auto& relay : m_relays)
        if (relay->m_name == name)
            return relay;
    return nullptr;
}

bool StreamingControl::isSessionPresent(const std::string& name)
{
    return findRelay(name) != nullptr;
}

int StreamingControl::getRelayState(const std::string& name)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto relay = findRelay(name);
    return relay ? relay->getState() : RELAY_STATE_INVALID;
}

const char* StreamingControl::getRelayStateString(const std::string& name)
{
    // Must not lock here, because getRelayState takes m_mutex itself. An unknown name gives the
    // text for RELAY_STATE_INVALID.
    return relayStateText(getRelayState(name));
}

void StreamingControl::getRelayURLs(const char* name, std::vector<std::string>& urls)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (const auto relay = findRelay(name ? name : ""))
        relay->getRelayURLs(urls);
}

void StreamingControl::getRelayDestinationIPs(const char* name, std::vector<std::string>& ips)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto relay = findRelay(name ? name : "");
    if (!relay)
        return;
    for (const auto& target : relay->getDestinations())
        ips.push_back(target->m_ip + ":" + std::to_string(target->m_port));
}

void StreamingControl::fillRelayNames(std::vector<std::string>& names)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& relay : m_relays)
        names.push_back(relay->m_name);
}

// Each getter returns 0 for an unknown relay, which the caller cannot tell from a measured 0.
#define CONTROL_RELAY_GETTER(name, read)                                                                             \
    int StreamingControl::name(const char* relayName)                                                                 \
    {                                                                                                                 \
        std::lock_guard<std::mutex> lock(m_mutex);                                                                    \
        const auto relay = findRelay(relayName ? relayName : "");                                                     \
        return relay ? static_cast<int>(relay->read()) : 0;                                                           \
    }

CONTROL_RELAY_GETTER(getBitRateAvgVideoIn, getBitRateAvgVideoIn)
CONTROL_RELAY_GETTER(getBitRateMinVideoIn, getBitRateMinVideoIn)
CONTROL_RELAY_GETTER(getBitRateMaxVideoIn, getBitRateMaxVideoIn)
CONTROL_RELAY_GETTER(getBitRateAvgAudioIn, getBitRateAvgAudioIn)
CONTROL_RELAY_GETTER(getBitRateMinAudioIn, getBitRateMinAudioIn)
CONTROL_RELAY_GETTER(getBitRateMaxAudioIn, getBitRateMaxAudioIn)
CONTROL_RELAY_GETTER(getPacketLostVideoIn, getPacketLostVideoIn)
CONTROL_RELAY_GETTER(getPacketLostAudioIn, getPacketLostAudioIn)

#undef CONTROL_RELAY_GETTER

int StreamingControl::getUDPSocketSizeMax()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The first relay answers for the whole list.
    return m_relays.empty() ? 0 : m_relays.front()->getUDPSocketSizeMax();
}

int StreamingControl::getUDPSocketSizeHighest()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    int highest = 0;
    for (const auto& relay : m_relays)
        highest = std::max(highest, relay->getUDPSocketSizeHighest());
    return highest;
}

int StreamingControl::getRTPReorderingDelay()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_relays.empty() ? 0 : m_relays.front()->getRTPReorderingDelay();
}

bool StreamingControl::setUDPSocketSizeMax(int bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Stays false when there are no relays. The loop ends at the first refusal without undoing
    // anything: if the second of three refuses, the first keeps the new size, the third is never
    // asked and the result is false.
    bool result = false;
    for (const auto& relay : m_relays)
        if (!(result = relay->setUDPSocketSizeMax(bytes)))
            break;
    return result;
}

bool StreamingControl::setRTPReorderingDelay(int microseconds)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    bool result = false;
    for (const auto& relay : m_relays)
        if (!(result = relay->setRTPReorderingDelay(microseconds)))
            break;
    return result;
}

std::string StreamingControl::lastError()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastError;
}

std::string StreamingControl::callError() const
{
    // Empty when this thread's last recorded outcome belongs to another manager, so errors do not
    // leak between managers.
    return lastCall.manager == this ? lastCall.error : std::string();
}

void StreamingControl::setCallError(std::string text) const
{
    lastCall.manager = this;
    lastCall.error = std::move(text);
}

// Records the error for the manager and for the calling thread. Call it without holding m_mutex,
// which it locks itself; the constant false lets a command return its result directly.
bool StreamingControl::refuseCall(const std::string& text)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        setLastError(text);
    }
    setCallError(text);
    return false;
}

} // namespace Veltora
