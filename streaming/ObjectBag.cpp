#include "ObjectBag.h"

#include <stdexcept>
#include <utility>

namespace Veltora {

ObjectBag::ObjectBag() = default;

ObjectBag::~ObjectBag() = default;

void ObjectBag::attachObject(std::shared_ptr<ObjectBase> object)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_objects.push_back(std::move(object));
}

std::shared_ptr<ObjectBase> ObjectBag::getAttachedObject(unsigned index)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (index >= m_objects.size())
        throw std::out_of_range("ObjectBag::getAttachedObject -> Suplied index is out of range");
    return m_objects[index];
}

unsigned ObjectBag::getAttachedCount()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<unsigned>(m_objects.size());
}

void ObjectBag::detachAll()
{
    std::vector<std::shared_ptr<ObjectBase>> dropped;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        dropped.swap(m_objects);
    }
    // The objects die here, outside the mutex.
}

void ObjectBag::reset()
{
    detachAll();
}

} // namespace Veltora
