/*
 * Carries an error as an event: the description points into the event's own m_message, so changing
 * that string invalidates it.
 */
#include "EventError.h"

namespace Veltora {

EventError::EventError(const std::string& message, uint32_t code) : m_message(message), m_code(code) {}

const char* EventError::getDescription() const
{
    return m_message.c_str();
}

} // namespace Veltora
