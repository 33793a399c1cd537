#pragma once
// A queue refused an operation because it was cancelled ("ThreadQueue is
// canceled"); a queue is cancelled only when it is destroyed under a waiter.

#include "Exception.h"

namespace Veltora {

class CancelException : public Exception {
public:
    explicit CancelException(const std::string& message);
};

} // namespace Veltora
