#pragma once
// A WORK message that carries an event (a command, or an event a manager
// received) to a worker thread, with the handler's verdict.
//
// The handler sets m_result / m_error before it completes the message; the
// poster reads them only after its wait returned (never after a time-out),
// so they need no lock of their own.

#include "Event.h"
#include "ThreadMessage.h"

#include <memory>
#include <string>

namespace Veltora {

class ThreadMsgEvent : public ThreadMessage {
public:
    explicit ThreadMsgEvent(const std::shared_ptr<Event>& event);

    std::shared_ptr<Event> m_event; // kept alive as long as the message
    bool m_result;                  // true until the handler reports a failure
    std::string m_error;            // the failure text, empty otherwise
};

} // namespace Veltora
