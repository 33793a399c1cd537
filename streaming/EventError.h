#pragma once
// An error travelling to listeners: its text and the relay it concerns.

#include "Event.h"

#include <cstdint>
#include <string>

namespace Veltora {

class EventError : public Event {
public:
    EventError(const std::string& message, uint32_t code);

    // The error text itself.
    const char* getDescription() const override;

    std::string m_message;
    // The relay id when a relay component reports; 0 when a worker thread
    // reports an exception it caught.
    uint32_t m_code;
};

} // namespace Veltora
