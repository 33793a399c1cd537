/*
 * Gives the final event its constant text and the true answer consumers test for.
 */
#include "EventBye.h"

namespace Veltora {

const char* EventBye::getDescription() const
{
    return "Bye event";
}

bool EventBye::isBye() const
{
    return true;
}

} // namespace Veltora
