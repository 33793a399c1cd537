/*
 * Completion is latched in the gate, so a signalDone that comes before waitDone is not lost.
 */
#include "ThreadMessage.h"

#include "createObject.h"

namespace Veltora {

ThreadMessage::ThreadMessage(ACTION action) : m_action(action), m_gate(createObject<ThreadGate>()) {}

ThreadMessage::~ThreadMessage() = default;

void ThreadMessage::signalDone()
{
    m_gate->unlock();
}

void ThreadMessage::waitDone(uint32_t seconds)
{
    m_gate->enter(seconds);
}

} // namespace Veltora
