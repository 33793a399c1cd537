#pragma once
// The public face of libVeltoraStreamingManager: what the host program
// (flowhost) drives. A host creates one of the two managers
// (StreamingManagerForTS or StreamingManagerForES) with createObject and
// calls, in this order: init, startServer, then per relay addRelay,
// setRelayMuxMode (TS), addRelayDestinationIP, startRelay; to take a relay
// down stopRelay, wait for RELAY_STATE_IDLE, removeRelay; at the end kill,
// then it drops its pointer.
//
// StreamingControl holds what both managers share: the control name, the
// relay list and its lock, the last-error text, the host's interfaces, and
// every query that only looks a relay up. The commands run on the
// manager's own thread; see the managers' headers for their waits.
//
// Threads: any host thread may call any operation, several at once.
// m_mutex guards m_relays only: every non-virtual operation here takes it
// for its whole run (forwarding to the relay under it), and the managers
// take it on their own threads whenever they enter, look up, walk or remove
// relays. It is not recursive. Lock order: m_mutex, then a relay's own
// statistics lock.
//
// A manager also derives from ThreadWorker, whose base EventNotifier has an
// m_mutex and whose m_name is the thread's name: a manager names this
// class's members with `using StreamingControl::m_name;` and
// `using StreamingControl::m_mutex;`, so that m_name and m_mutex mean the
// control name and the relay-list lock throughout the managers.

#include "Logger.h"
#include "Management/NetworkProtocol.h"
#include "Management/RTPRelay.h"

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Veltora {

class NicEnum;

class StreamingControl {
public:
    // Copies the name, sets m_spareValue to 250000 and enumerates the host's
    // IPv4 interfaces without loopback (handed to every relay).
    explicit StreamingControl(const char* name);
    // Empties m_relays (StreamingControl::removeAllRelays), nothing more:
    // the concrete manager is already torn down.
    virtual ~StreamingControl();

    // Commands and their per-manager answers. Each returns its result once
    // the manager's thread handled it (or false after the manager's time
    // limit); a refused command leaves its reason in m_lastError.
    virtual bool init(uint32_t rtspPort, NETWORK_PROTOCOL rxProtocol, NETWORK_PROTOCOL txProtocol,
                      bool hiLatency) = 0;
    virtual bool addRelay(const std::string& link, const std::string& name) = 0;
    virtual bool addRelayDestinationIP(const std::string& name, const std::string& ip, uint32_t port) = 0;
    virtual bool setRelayMuxMode(const std::string& name, uint32_t mode, uint32_t rate) = 0;
    virtual bool startRelay(const std::string& name) = 0;
    virtual bool stopRelay(const std::string& name) = 0;
    virtual bool removeRelay(const std::string& name) = 0;
    virtual bool startServer() = 0;
    virtual bool stopServer() = 0;
    virtual bool stopAllRelays() = 0;
    virtual void kill() = 0;
    // Whether the manager's threads answered within `seconds`.
    virtual bool isAlive(uint32_t seconds) = 0;

    // The relay's mux mode; here always 0 (the TS manager answers its own).
    virtual uint32_t getRelayMuxMode(const char* name);

    // Output and per-client statistics (kbit/s for rates); TS mode answers 0.
    virtual int getPacketLostVideoOut(const char* name) = 0;
    virtual int getBitRateAvgVideoOut(const char* name) = 0;
    virtual int getPacketLostAudioOut(const char* name) = 0;
    virtual int getBitRateAvgAudioOut(const char* name) = 0;
    virtual int getNumberOfClients(const char* name) = 0;
    virtual void getClientIds(const char* name, std::vector<int>& ids) = 0;
    virtual void getClientIPs(const char* name, std::vector<std::string>& ips) = 0;
    // Owned by the manager; null for an unknown client.
    virtual const char* getClientIP(const char* name, uint32_t clientId) = 0;
    virtual int getClientPacketLost(const char* name, uint32_t clientId) = 0;
    virtual int getClientBitRateAvg(const char* name, uint32_t clientId) = 0;
    virtual int getClientBitRateMin(const char* name, uint32_t clientId) = 0;
    virtual int getClientBitRateMax(const char* name, uint32_t clientId) = 0;
    virtual double getClientClockDrift(const char* name, uint32_t clientId) = 0;
    virtual double getClientClockCorrection(const char* name, uint32_t clientId) = 0;

    // Drops the list's pointers; stops and tears down nothing. Always true.
    virtual bool removeAllRelays();

    // Queries by relay name (exact, byte-wise). An unknown name gives 0,
    // "RELAY_STATE_INVALID" or an untouched vector, and no error.
    // Whether a relay has the name; the caller holds m_mutex.
    bool isSessionPresent(const std::string& name);
    int getRelayState(const std::string& name);
    // A static text, valid for the life of the program.
    const char* getRelayStateString(const std::string& name);
    void getRelayURLs(const char* name, std::vector<std::string>& urls);
    // Appends "<ip>:<port>" per destination, in the order added.
    void getRelayDestinationIPs(const char* name, std::vector<std::string>& ips);
    // Appends every relay's name, in list order.
    void fillRelayNames(std::vector<std::string>& names);

    // Input statistics of the relay, kbit/s truncated toward zero.
    int getBitRateAvgVideoIn(const char* name);
    int getBitRateMinVideoIn(const char* name);
    int getBitRateMaxVideoIn(const char* name);
    int getBitRateAvgAudioIn(const char* name);
    int getBitRateMinAudioIn(const char* name);
    int getBitRateMaxAudioIn(const char* name);
    int getPacketLostVideoIn(const char* name);
    int getPacketLostAudioIn(const char* name);

    // The first relay's receive-buffer ceiling (0 without relays); the
    // largest receive buffer any relay reached; the first relay's
    // reordering delay in microseconds.
    int getUDPSocketSizeMax();
    int getUDPSocketSizeHighest();
    int getRTPReorderingDelay();
    // Set on every relay in list order, stopping at the first refusal (a
    // ceiling below 131072 bytes); the last answer, false without relays.
    bool setUDPSocketSizeMax(int bytes);
    bool setRTPReorderingDelay(int microseconds);

    // The most recent command failure, "Failed <command>, <reason>"; a
    // later success does not clear it. Read it on the thread whose command
    // failed (the managers write it under m_mutex, as they handle the
    // command): lastError() takes m_mutex for the copy. Any caller's failure
    // overwrites it: a host that gives commands from several threads at
    // once reads each command's own reason from callError().
    std::string lastError();

    // The outcome of the last command (init included) the calling thread
    // gave this manager: empty when it succeeded, else that command's own
    // reason, the text lastError() got, or for a command the manager's
    // thread did not answer in time "Failed <command>, no answer from the
    // streaming manager within <n> s" (lastError() keeps its text then).
    // Commands of other threads never change it. Empty on a thread that
    // gave this manager no command since its last one to another manager.
    std::string callError() const;

    static std::shared_ptr<Logger> logger; // "Veltora.StreamingManager"

protected:
    // The first relay of that name, or null; the caller holds m_mutex.
    std::shared_ptr<RTPRelay> findRelay(const std::string& name);
    // Writes m_lastError; the caller holds m_mutex.
    void setLastError(const std::string& text) { m_lastError = text; }
    // Records the outcome of the calling thread's command for callError()
    // (empty: it succeeded). The thread that called the command.
    void setCallError(std::string text) const;
    // A command refused in the caller's thread: `text` into m_lastError
    // (under m_mutex) and into the call's outcome; false.
    bool refuseCall(const std::string& text);

    std::string m_name;
    std::mutex m_mutex; // guards m_relays (and m_lastError)
    std::list<std::shared_ptr<RTPRelay>> m_relays;
    std::string m_lastError;
    uint32_t m_spareValue;
    std::shared_ptr<NicEnum> m_nicEnum;
};

} // namespace Veltora
