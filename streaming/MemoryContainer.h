#pragma once
// A frame's bytes, with the objects attached to the frame (ObjectBag).
//
// An owned data area starts on a 16-byte boundary and can grow: doubling
// while at most 512 KiB - 1, by a quarter above, never past
// maxAllocationSize (32 MiB unless set). A view of caller memory
// (`external`) never allocates and never grows.
//
// The byte operations take no lock: one thread fills a container before it
// is shared, and holders only read it afterwards. The attached objects are
// locked (ObjectBag).

#include "ObjectBag.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace Veltora {

class MemoryContainer : public ObjectBag {
public:
    // Largest capacity growth may reach until setMaxAllocationSize.
    static constexpr unsigned DEFAULT_MAX_ALLOCATION_SIZE = 0x2000000;

    // An owned data area of `size` bytes (0 allowed), empty. Throws the
    // allocator's std::bad_alloc.
    MemoryContainer(unsigned size, bool growable);
    // A view of `size` bytes of caller memory, all in use; not growable. The
    // memory must outlive the container.
    MemoryContainer(unsigned char* data, unsigned size);
    ~MemoryContainer() override;
    MemoryContainer(const MemoryContainer&) = delete;
    MemoryContainer& operator=(const MemoryContainer&) = delete;

    // Appends `length` bytes from `source` behind the bytes in use, growing
    // a growable container when they do not fit. Throws std::overflow_error,
    // with the container unchanged:
    //   "MemoryContainer::write -> Copy out of bound"       no room, not growable
    //   "MemoryContainer::write -> Size error"               the size in use would pass 4 GiB - 1
    //   "MemoryContainer::write -> Copy out of bound, cannot allocate more memory"
    //                                                        past maxAllocationSize
    // `source` may point into this container's own bytes.
    void write(const unsigned char* source, size_t length);

    // Appends the bytes in use of `other` (not its attached objects). An
    // empty pointer appends nothing.
    void copy(std::shared_ptr<MemoryContainer> other);

    // Sets the size in use after bytes were written into getData() directly.
    // Throws std::out_of_range ("MemoryContainer::setSize -> Size is too
    // large") above the capacity, leaving the size unchanged.
    void setSize(unsigned size);

    void setMaxAllocationSize(unsigned size);

    // Detaches every object and empties the container; capacity and bytes
    // stay.
    void reset() override;

    unsigned char* getData() const { return data; }
    unsigned getSize() const { return dataPos; }
    unsigned getAllocSize() const { return dataAllocSize; }

protected:
    bool external;                 // caller memory: never freed here
    bool growable;                 // write may enlarge the data area
    unsigned char* dataAlloc;      // the raw allocation; null for caller memory
    unsigned char* data;           // first byte of the data area (16-byte aligned when owned)
    uint32_t dataAllocSize;        // capacity in bytes
    uint32_t dataPos;              // bytes in use from `data`; <= dataAllocSize
    uint32_t maxAllocationSize;    // growth limit in bytes
};

} // namespace Veltora
