/*
 * Hands the handler's result to the waiting poster through a gate.
 */
#include "RTPCommand.h"

#include "createObject.h"

namespace Veltora {

RTPCommand::RTPCommand() : m_gate(createObject<ThreadGate>()), m_result(false) {}

void RTPCommand::signalDone(bool result)
{
    m_result = result;
    m_gate->unlock();
}

bool RTPCommand::waitDone(uint32_t seconds)
{
    // On timeout this throws, so m_result is not read.
    m_gate->enter(seconds);
    return m_result;
}

} // namespace Veltora
