#include "MemoryContainer.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace Veltora {

namespace {

// An owned data area sits inside an allocation of capacity + ALIGN_SLACK
// bytes, at the allocation's address + 19 with the low four bits cleared:
// 4 to 19 bytes in, on a 16-byte boundary, always inside the allocation.
constexpr uint64_t ALIGN_SLACK = 20;
constexpr uintptr_t ALIGN_OFFSET = 19;
constexpr uintptr_t ALIGN_MASK = ~static_cast<uintptr_t>(15);
constexpr uint32_t DOUBLING_LIMIT = 0x7FFFF;

unsigned char* allocateArea(uint32_t capacity, unsigned char*& area)
{
    const uint64_t bytes = static_cast<uint64_t>(capacity) + ALIGN_SLACK;
    if (bytes > std::numeric_limits<size_t>::max())
        throw std::bad_alloc();
    unsigned char* allocation = new unsigned char[static_cast<size_t>(bytes)];
    area = reinterpret_cast<unsigned char*>((reinterpret_cast<uintptr_t>(allocation) + ALIGN_OFFSET) & ALIGN_MASK);
    return allocation;
}

// The capacity growth gives a container of `capacity` bytes that needs
// `needed` (> capacity), before the limit.
uint64_t grownCapacity(uint64_t capacity, uint64_t needed)
{
    if (capacity == 0)
        return needed;
    while (capacity < needed)
        capacity += capacity <= DOUBLING_LIMIT ? capacity : capacity / 4;
    return capacity;
}

} // namespace

MemoryContainer::MemoryContainer(unsigned size, bool growable)
    : external(false), growable(growable), dataAlloc(nullptr), data(nullptr), dataAllocSize(size), dataPos(0),
      maxAllocationSize(DEFAULT_MAX_ALLOCATION_SIZE)
{
    dataAlloc = allocateArea(size, data);
}

MemoryContainer::MemoryContainer(unsigned char* data, unsigned size)
    : external(true), growable(false), dataAlloc(nullptr), data(data), dataAllocSize(size), dataPos(size),
      maxAllocationSize(DEFAULT_MAX_ALLOCATION_SIZE)
{
}

MemoryContainer::~MemoryContainer()
{
    if (!external)
        delete[] dataAlloc;
}

void MemoryContainer::write(const unsigned char* source, size_t length)
{
    if (length <= static_cast<size_t>(dataAllocSize - dataPos)) {
        if (length > 0)
            std::memmove(data + dataPos, source, length);
        dataPos += static_cast<uint32_t>(length);
        return;
    }
    if (!growable)
        throw std::overflow_error("MemoryContainer::write -> Copy out of bound");

    // In 64 bits: a length near 4 GiB must be refused, not wrapped to a
    // small size that would then be copied past the new area.
    const uint64_t needed = static_cast<uint64_t>(dataPos) + length;
    if (needed > std::numeric_limits<uint32_t>::max())
        throw std::overflow_error("MemoryContainer::write -> Size error");
    if (needed > maxAllocationSize)
        throw std::overflow_error("MemoryContainer::write -> Copy out of bound, cannot allocate more memory");

    uint64_t capacity = grownCapacity(dataAllocSize, needed);
    if (capacity > maxAllocationSize)
        capacity = maxAllocationSize;

    unsigned char* area = nullptr;
    unsigned char* allocation = allocateArea(static_cast<uint32_t>(capacity), area);
    if (dataPos > 0)
        std::memcpy(area, data, dataPos);
    // Copied before the old area is freed: the source may lie inside it.
    std::memcpy(area + dataPos, source, length);
    delete[] dataAlloc;
    dataAlloc = allocation;
    data = area;
    dataAllocSize = static_cast<uint32_t>(capacity);
    dataPos = static_cast<uint32_t>(needed);
}

void MemoryContainer::copy(std::shared_ptr<MemoryContainer> other)
{
    if (other)
        write(other->data, other->dataPos);
}

void MemoryContainer::setSize(unsigned size)
{
    if (size > dataAllocSize)
        throw std::out_of_range("MemoryContainer::setSize -> Size is too large");
    dataPos = size;
}

void MemoryContainer::setMaxAllocationSize(unsigned size)
{
    maxAllocationSize = size;
}

void MemoryContainer::reset()
{
    ObjectBag::reset();
    dataPos = 0;
}

} // namespace Veltora
