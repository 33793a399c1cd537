#pragma once
// The one way the library makes its shared objects.

#include "ObjectBase.h"

#include <memory>
#include <type_traits>
#include <utility>

namespace Veltora {

// Builds a T from the arguments in a new shared pointer and, when T derives
// from ObjectBase, gives it its self reference. One allocation holds the
// object and its reference counts (the data queues make two objects for
// every frame they deliver); the memory goes back once the last shared and
// weak reference have gone. If T's constructor throws, nothing stays
// allocated. Any thread.
template <typename T, typename... Args>
std::shared_ptr<T> createObject(Args&&... args)
{
    std::shared_ptr<T> object = std::make_shared<T>(std::forward<Args>(args)...);
    if constexpr (std::is_base_of_v<ObjectBase, T>)
        object->setSelf(object);
    return object;
}

} // namespace Veltora
