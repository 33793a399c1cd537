#include "Event.h"

namespace Veltora {

bool Event::isBye() const
{
    return false;
}

} // namespace Veltora
