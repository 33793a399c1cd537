#include "ObjectBase.h"

#include <cstdio>
#include <cstdlib>

namespace Veltora {

ObjectBase::~ObjectBase() = default;

void ObjectBase::reset() {}

void ObjectBase::setSelf(const std::shared_ptr<ObjectBase>& self)
{
    // Checked in every build: an object without its self reference hands out
    // empty pointers much later, far from the mistake.
    if (!self) {
        std::fprintf(stderr, "ObjectBase::setSelf -> empty self pointer\n");
        std::abort();
    }
    m_self = self;
}

} // namespace Veltora
