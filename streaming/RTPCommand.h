#pragma once
// An event that can be waited for: the base of the managers' commands.
//
// The poster hands the command to the handling thread and waits with
// waitDone; the handler calls signalDone once with the result. The result is
// stored before the gate opens, under the gate's mutex, so the poster always
// reads the handler's result. A poster that timed out may drop the command;
// a later signalDone is harmless.

#include "Event.h"
#include "ThreadGate.h"

#include <cstdint>
#include <memory>

namespace Veltora {

class RTPCommand : public Event {
public:
    RTPCommand(); // gate closed, result false

    // Stores `result`, then opens the gate. Called once, by the handler.
    virtual void signalDone(bool result);

    // Blocks the poster until the command is done, at most `seconds`
    // (WAIT_NO_LIMIT: no limit), and returns the handler's result. Throws
    // TimeOutException ("ThreadGate::enter, timeout reached") when it is not
    // done in time; the command stays valid.
    virtual bool waitDone(uint32_t seconds);

protected:
    std::shared_ptr<ThreadGate> m_gate;
    bool m_result;
};

} // namespace Veltora
