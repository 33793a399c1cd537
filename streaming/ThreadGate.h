#pragma once
// A gate on which threads wait until another thread opens it.
//
// Manual gate: once opened it lets every present and later waiter through
// until lock() closes it again. Every gate of the library is created closed
// and opened once. Any thread may call any operation; each takes only the
// gate's own mutex and calls no user code, so a gate may be used while
// holding any other lock. Deadlines are fixed when a wait begins, on the
// steady clock. wait() is a period and follows the card's time scale;
// enter() is an answer limit and never does (TimeScale.h).

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace Veltora {

// A limit of 0xFFFFFFFF (seconds or milliseconds) waits without limit.
constexpr uint32_t WAIT_NO_LIMIT = 0xFFFFFFFF;

class ThreadGate {
public:
    ThreadGate(); // closed
    virtual ~ThreadGate();

    void lock();   // closes the gate
    void unlock(); // opens it and wakes every waiter
    bool isLocked();

    // Blocks while the gate is closed, at most `milliseconds`; returns
    // silently whether it opened or the time ran out. 0 returns at once.
    void wait(uint32_t milliseconds);

    // Blocks while the gate is closed, at most `seconds`; returns at once
    // when it is open (also with 0). Throws TimeOutException
    // ("ThreadGate::enter, timeout reached") when the time runs out first.
    void enter(uint32_t seconds);

protected:
    std::mutex m_mutex;                  // guards m_locked
    std::condition_variable m_condition; // notified (all) when the gate opens
    bool m_locked;

private:
    // With m_mutex held through `guard` (released while waiting): true once
    // the gate is open, at once when it is; false when `limit` ran out first.
    // With `noLimit` the wait has no end but the opening.
    template <typename Duration>
    bool waitOpen(std::unique_lock<std::mutex>& guard, Duration limit, bool noLimit);
};

} // namespace Veltora
