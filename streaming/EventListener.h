#pragma once
// Receiver of events.

#include "Event.h"

#include <memory>

namespace Veltora {

class EventListener {
public:
    virtual ~EventListener();

    // Called on the broadcasting thread while the notifier's mutex is held:
    // only queue what arrives and return. Must not call back into the
    // notifier that delivers (its mutex is not recursive); take own locks
    // only after the notifier's. The event is shared with the other
    // listeners; keeping the pointer keeps the event alive.
    virtual void receive(std::shared_ptr<Event> event) = 0;
};

} // namespace Veltora
