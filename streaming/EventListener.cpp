/*
 * Defines the interface's destructor out of line, apart from the listeners that implement it.
 */
#include "EventListener.h"

namespace Veltora {

EventListener::~EventListener() = default;

} // namespace Veltora
