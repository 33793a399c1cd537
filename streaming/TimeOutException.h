#pragma once
// A wait between threads ran out of time ("ThreadGate::enter, timeout
// reached", "ThreadQueue::waitIfEmpty, timeout for a new element").

#include "Exception.h"

namespace Veltora {

class TimeOutException : public Exception {
public:
    explicit TimeOutException(const std::string& message);
};

} // namespace Veltora
