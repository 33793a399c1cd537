/*
 * Carries a frame by shared pointer, moved in without copying its bytes.
 */
#include "EventData.h"

namespace Veltora {

EventData::EventData(std::shared_ptr<MemoryContainer> data) : m_data(std::move(data)) {}

const char* EventData::getDescription() const
{
    return "Data event";
}

} // namespace Veltora
