#pragma once
// Objects that travel with a frame: a data queue attaches the frame's info
// record (attached object 0) and every holder of the frame can read it.
//
// Any thread may call any operation; each takes the bag's own mutex and
// calls no user code under it (an attached object's destructor runs outside
// the mutex, so it may take other locks).

#include "ObjectBase.h"

#include <memory>
#include <mutex>
#include <vector>

namespace Veltora {

class ObjectBag : public ObjectBase {
public:
    ObjectBag();
    ~ObjectBag() override;
    ObjectBag(const ObjectBag&) = delete;
    ObjectBag& operator=(const ObjectBag&) = delete;

    // Appends `object` (an empty pointer too) behind those already attached.
    void attachObject(std::shared_ptr<ObjectBase> object);

    // A new reference to the object attached at `index` (0: the first).
    // Throws std::out_of_range ("ObjectBag::getAttachedObject -> Suplied
    // index is out of range") when index >= getAttachedCount().
    std::shared_ptr<ObjectBase> getAttachedObject(unsigned index);

    unsigned getAttachedCount();

    // Drops the bag's references to every attached object.
    void detachAll();

    // detachAll().
    void reset() override;

protected:
    // In attach order: object 0 in its own slot (a frame carries exactly
    // one record, attached without allocating), the others after it.
    bool m_hasFirst = false;
    std::shared_ptr<ObjectBase> m_first;
    std::vector<std::shared_ptr<ObjectBase>> m_more;
    std::mutex m_mutex; // guards the three above
};

} // namespace Veltora
