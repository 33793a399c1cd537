#pragma once
// The last event a notifier sends (EventNotifier::bye).

#include "Event.h"

namespace Veltora {

class EventBye : public Event {
public:
    const char* getDescription() const override; // "Bye event"
    bool isBye() const override;                 // true
};

} // namespace Veltora
