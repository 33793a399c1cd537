/*
 * Hands the message of a timed-out wait to the Exception base.
 */
#include "TimeOutException.h"

namespace Veltora {

TimeOutException::TimeOutException(const std::string& message) : Exception(message) {}

} // namespace Veltora
