/*
 * Forwards the message unchanged to Exception; the distinct type is what identifies cancellation.
 */
#include "CancelException.h"

namespace Veltora {

CancelException::CancelException(const std::string& message) : Exception(message) {}

} // namespace Veltora
