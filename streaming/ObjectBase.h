#pragma once
// Root of the library's objects, and the primitives the whole library uses.
//
// libVeltoraStreamingManager owns its objects through std::shared_ptr and
// keeps back references as std::weak_ptr. Threads, mutexes and condition
// variables are std::thread, std::mutex / std::timed_mutex and
// std::condition_variable, and every deadline runs on
// std::chrono::steady_clock (a change of the wall clock never stretches or
// cuts a wait). Boost is not used for any of these: code built on this layer
// uses the same std:: types, so that pointers and locks mix without adapters.
// Every wait whose length the design fixes follows the card's time scale by
// one rule, stated in TimeScale.h. A broken precondition (an empty logger,
// a missing environment) stops the program with VELTORA_ASSERT (Assert.h).

#include <memory>

namespace Veltora {

class ObjectBase {
public:
    ObjectBase() = default;
    // A copy is a new object: it gets no self reference until setSelf.
    ObjectBase(const ObjectBase&) {}
    ObjectBase& operator=(const ObjectBase&) { return *this; }
    virtual ~ObjectBase();

    // Drops what the object holds; nothing here. Thread: the owner's.
    virtual void reset();

    // Stores the owning pointer as m_self, once, right after the object was
    // put into its shared pointer (createObject does it). An empty pointer is
    // a programming error and stops the program. Not thread-safe: call it
    // before the object is shared.
    void setSelf(const std::shared_ptr<ObjectBase>& self);

protected:
    // The object itself; empty until setSelf. Lock it to hand out a shared
    // pointer, never from the constructor.
    std::weak_ptr<ObjectBase> m_self;
};

} // namespace Veltora
