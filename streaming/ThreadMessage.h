#pragma once
// A message for a worker thread: what to do, and a gate the poster can wait
// on until the message has been handled.

#include "ThreadGate.h"

#include <cstdint>
#include <memory>

namespace Veltora {

class ThreadMessage {
public:
    enum ACTION : uint32_t {
        EXIT = 1, // leave the message loop; the loop completes it
        WORK = 2, // run threadDoWork, which completes it
        STOP = 3, // only completed by the loop; ends a threadDoWork that polls hasMessage
    };

    // The gate starts closed. Any ACTION value is accepted: the worker loop
    // logs and completes one outside the three above.
    explicit ThreadMessage(ACTION action);
    virtual ~ThreadMessage();

    // Opens the completion gate. Called once, by whoever handled the message.
    virtual void signalDone();

    // Blocks the poster until the message is completed, at most `seconds`
    // (WAIT_NO_LIMIT: no limit). Throws TimeOutException ("ThreadGate::enter,
    // timeout reached") when it is not completed in time.
    virtual void waitDone(uint32_t seconds);

    ACTION m_action;

protected:
    std::shared_ptr<ThreadGate> m_gate;
};

} // namespace Veltora
