/*
 * Keeps attached objects in attach order, the first in its own slot and the rest in a vector, with
 * a separate flag marking the slot as taken so that an attached empty pointer still counts as an
 * object.
 */
#include "ObjectBag.h"

#include <stdexcept>
#include <utility>

namespace Veltora {

ObjectBag::ObjectBag() = default;

ObjectBag::~ObjectBag() = default;

void ObjectBag::attachObject(std::shared_ptr<ObjectBase> object)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_hasFirst) {
        m_first = std::move(object);
        m_hasFirst = true;
    } else {
        m_more.push_back(std::move(object));
    }
}

std::shared_ptr<ObjectBase> ObjectBag::getAttachedObject(unsigned index)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // With one object attached m_more is empty, so index 0 passes while index 1 exceeds size 0 and
    // throws.
    if (!m_hasFirst || index > m_more.size())
        throw std::out_of_range("ObjectBag::getAttachedObject -> Suplied index is out of range");
    return index == 0 ? m_first : m_more[index - 1];
}

unsigned ObjectBag::getAttachedCount()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_hasFirst ? static_cast<unsigned>(m_more.size() + 1) : 0;
}

void ObjectBag::detachAll()
{
    std::shared_ptr<ObjectBase> first;
    std::vector<std::shared_ptr<ObjectBase>> more;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        first.swap(m_first);
        more.swap(m_more);
        m_hasFirst = false;
    }
    // The objects die here, outside the mutex.
}

void ObjectBag::reset()
{
    detachAll();
}

} // namespace Veltora
