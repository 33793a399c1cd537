#pragma once
// A one-shot timer: an event that knows when it was made, when it expires
// and when it was first found expired. A TimerThread holds it until it
// expires and then broadcasts it.
//
// Times run on the monotonic clock (a change of the wall clock moves no
// timer) and compare in whole milliseconds. The time-out follows the card's
// time scale (TimeScale.h); with QRD_TIME_SCALE unset, as on the card, it is
// exact.
//
// hasExpired is called by the timer thread; the getters by whoever received
// the event afterwards. No lock: the event passes between threads through
// queues and broadcasts.

#include "Event.h"

#include <cstdint>

namespace Veltora {

class TimerEvent : public Event {
public:
    // A point in time: seconds and nanoseconds.
    struct Time {
        int64_t seconds;
        int32_t nanoseconds;
    };

    // Expires `timeoutMs` milliseconds from now and carries `id`.
    TimerEvent(uint32_t id, uint32_t timeoutMs);

    const char* getDescription() const override; // "Timer event"

    uint32_t getId() const;

    // True once the current millisecond is later than the expiry's. The
    // first true answer stores the current time as the clearing time.
    bool hasExpired();

    // Clearing time minus creation time in milliseconds; 0 while the timer
    // was never found expired.
    int64_t getClearingTimeInMs() const;

protected:
    uint32_t m_id;
    Time m_creationTime;
    Time m_expiryTime;
    Time m_clearingTime; // zero until hasExpired first answers true
};

} // namespace Veltora
