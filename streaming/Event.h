#pragma once
// Base of everything a notifier sends to its listeners.

#include "ObjectBase.h"

namespace Veltora {

class Event : public ObjectBase {
public:
    // The event's fixed text ("Bye event", "Timer event" ...); owned by the
    // event or by constant data, valid while the event lives.
    virtual const char* getDescription() const = 0;

    // True only for the events that end a stream or a thread (EventBye,
    // RTPByeEvent). Consumers test this, never the description.
    virtual bool isBye() const;
};

} // namespace Veltora
