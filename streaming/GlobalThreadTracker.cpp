#include "GlobalThreadTracker.h"

#include "createObject.h"

// Made before the library's other static objects, so that anything they
// start finds it.
__attribute__((init_priority(101))) std::shared_ptr<Veltora::ThreadTracker> GlobalThreadTracker =
    Veltora::createObject<Veltora::ThreadTracker>();
