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
#include <string>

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

    // The handler's reason for a false result, set before signalDone; the
    // poster reads it once waitDone has returned. Each command carries its
    // own, whatever other commands the handler refuses meanwhile.
    void setError(std::string text) { m_error = std::move(text); }
    const std::string& error() const { return m_error; }

protected:
    std::shared_ptr<ThreadGate> m_gate;
    bool m_result;
    std::string m_error;
};

} // namespace Veltora
