#pragma once
// One delivered frame on its way to a data queue's listeners. Every listener
// of one broadcast shares the event and the frame.

#include "Event.h"
#include "MemoryContainer.h"

#include <memory>

namespace Veltora {

class EventData : public Event {
public:
    explicit EventData(std::shared_ptr<MemoryContainer> data);
    // "Data event"
    const char* getDescription() const override;
    // The frame: a view of the queue's ring; attached object 0 is its InfoData.
    std::shared_ptr<MemoryContainer> m_data;
};

} // namespace Veltora
