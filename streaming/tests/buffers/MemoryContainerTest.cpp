// Memory containers: growth and capacity, alignment, the views of caller
// memory, attached objects, and the release of memory blocks.
#include "MemoryBlock.h"
#include "MemoryContainer.h"
#include "ObjectBag.h"
#include "createObject.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Veltora;

namespace {

// Shows where the data area sits in its allocation.
class InspectedContainer : public MemoryContainer {
public:
    using MemoryContainer::MemoryContainer;
    // Distance in bytes from the start of the allocation to the first usable byte.
    std::ptrdiff_t areaOffset() const { return data - dataAlloc; }
};

bool aligned16(const void* pointer)
{
    return reinterpret_cast<uintptr_t>(pointer) % 16 == 0;
}

// The i >> 8 term keeps the pattern from repeating every 256 bytes. i * 7 alone gives byte 256 the
// same value as byte 0 (1792 is a multiple of 256); with the term it is one higher, so data moved
// by a whole 256 bytes is noticed.
std::vector<unsigned char> pattern(size_t size, unsigned seed)
{
    std::vector<unsigned char> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<unsigned char>(seed + i * 7 + (i >> 8));
    return bytes;
}

// The bounds describe the first 16-aligned address that leaves at least 4 bytes in front of the
// area. An allocation at remainder 12 gives offset 4, one at remainder 13 gives 19, and the others
// fall between.
void expectOwnedAreaPlaced(const InspectedContainer& container)
{
    EXPECT_TRUE(aligned16(container.getData()));
    EXPECT_GE(container.areaOffset(), 4);
    EXPECT_LE(container.areaOffset(), 19);
}

TEST(MemoryContainer, everyOwnedAreaIsAlignedInsideItsAllocation)
{
    // Capacity 0 is included: even an empty container must have an aligned area, and a write of no
    // bytes must be accepted.
    for (unsigned size = 0; size <= 48; ++size) {
        InspectedContainer container(size, true);
        SCOPED_TRACE("capacity " + std::to_string(size));
        expectOwnedAreaPlaced(container);
        EXPECT_EQ(size, container.getAllocSize());
        EXPECT_EQ(0u, container.getSize());
        // The whole capacity is usable (ASan watches the allocation's end).
        std::vector<unsigned char> fill = pattern(size, size);
        container.write(fill.data(), fill.size());
        EXPECT_EQ(fill, std::vector<unsigned char>(container.getData(), container.getData() + size));
    }
}

// Each case fills a fresh container to inUse, then makes one write that must either grow it to
// grownTo or throw the given text. An ASSERT that fails leaves the whole test, so the later cases
// do not run; the trace names the case that stopped it.
TEST(MemoryContainer, growsByTheRuleAndRefusesWhatCannotFit)
{
    const char* OUT_OF_BOUND = "MemoryContainer::write -> Copy out of bound";
    const char* SIZE_ERROR = "MemoryContainer::write -> Size error";
    const char* NO_MORE = "MemoryContainer::write -> Copy out of bound, cannot allocate more memory";
    struct Case {
        const char* what;
        unsigned capacity;
        bool growable;
        unsigned maximum; // 0: the default
        unsigned inUse;
        // 64 bits wide so that the table can hold a length that does not fit in 32 bits.
        uint64_t length;
        unsigned grownTo;  // expected capacity after the write
        const char* error; // or the refusal
    };
    // Worked sizes: 50 + 1000 needs 1050, so 100 doubles through 200, 400 and 800 to 1600. For
    // 1000000, 600000 grows by quarters through 750000 and 937500 to 1171875. A step past the
    // maximum is cut to it: 800 would double to 1600 but stops at 1000, enough for 900 but not for
    // 1001. In the size error cases a 32-bit sum would wrap: 10 + 0xFFFFFFF6 becomes 0, and
    // 0x100000010 cut to 32 bits is 16, which would seem to fit.
    const std::vector<Case> cases = {
        {"fits exactly, not growable", 16, false, 0, 10, 6, 16, nullptr},
        {"one byte too many, not growable", 16, false, 0, 10, 7, 0, OUT_OF_BOUND},
        {"empty growable takes exactly the length", 0, true, 0, 0, 77, 77, nullptr},
        {"fits without growing", 4096, true, 0, 100, 3996, 4096, nullptr},
        {"doubles while small", 4096, true, 0, 4096, 904, 8192, nullptr},
        {"doubles until it fits", 100, true, 0, 50, 1000, 1600, nullptr},
        {"last doubling at 512 KiB - 1", 0x7FFFF, true, 0, 0x7FFFF, 1, 0xFFFFE, nullptr},
        {"grows by a quarter when large", 786432, true, 0, 786432, 13568, 983040, nullptr},
        {"quarters until it fits", 600000, true, 0, 600000, 400000, 1171875, nullptr},
        {"limited to the default maximum", 33000000, true, 0, 33000000, 500000, 33554432, nullptr},
        {"limited to a set maximum", 800, true, 1000, 800, 100, 1000, nullptr},
        {"past a set maximum", 800, true, 1000, 800, 201, 0, NO_MORE},
        {"past the default maximum", 1024, true, 0, 1000, 0x2000000, 0, NO_MORE},
        {"size in use would pass 4 GiB", 64, true, 0, 10, 0xFFFFFFF6ULL, 0, SIZE_ERROR},
        {"length beyond 32 bits", 64, true, 0, 10, sizeof(size_t) > 4 ? 0x100000010ULL : 0xFFFFFFFFULL, 0,
         SIZE_ERROR},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto container = createObject<InspectedContainer>(c.capacity, c.growable);
        if (c.maximum != 0)
            container->setMaxAllocationSize(c.maximum);
        // inUse is at most the capacity in every case, so this first write does not grow the
        // container and the capacity under test is still the starting one.
        const std::vector<unsigned char> before = pattern(c.inUse, 1);
        container->write(before.data(), before.size());
        // Remembered to show that a refused write leaves the area where it was.
        const unsigned char* area = container->getData();

        // A refused write must not read the source: a short one will do.
        const std::vector<unsigned char> added = pattern(c.error ? 16 : static_cast<size_t>(c.length), 2);
        try {
            container->write(added.data(), static_cast<size_t>(c.length));
            ASSERT_EQ(nullptr, c.error) << "accepted";
            EXPECT_EQ(c.grownTo, container->getAllocSize());
            EXPECT_EQ(c.inUse + c.length, container->getSize());
            expectOwnedAreaPlaced(*container);
            // Growth may move the area, so the old bytes must have been carried over, with the new
            // ones directly behind them.
            EXPECT_EQ(before, std::vector<unsigned char>(container->getData(), container->getData() + c.inUse));
            EXPECT_EQ(added, std::vector<unsigned char>(container->getData() + c.inUse, container->getData() + c.inUse + added.size()));
        } catch (const std::overflow_error& e) {
            ASSERT_NE(nullptr, c.error) << "refused: " << e.what();
            EXPECT_STREQ(c.error, e.what());
            // A refusal changes nothing: capacity, size, address and contents are as before the
            // call.
            EXPECT_EQ(c.capacity, container->getAllocSize());
            EXPECT_EQ(c.inUse, container->getSize());
            EXPECT_EQ(area, container->getData());
            EXPECT_EQ(before, std::vector<unsigned char>(container->getData(), container->getData() + c.inUse));
        }
    }
}

TEST(MemoryContainer, copiesFromItselfAndFromEmptyContainers)
{
    auto container = createObject<MemoryContainer>(8u, true);
    const std::vector<unsigned char> bytes = pattern(8, 3);
    container->write(bytes.data(), bytes.size());

    // The copy grows the container while its source is the old area.
    container->copy(container);
    // 8 bytes in use plus 8 copied. The full container has to grow for this, so the old area must
    // stay readable until the copy is done.
    ASSERT_EQ(16u, container->getSize());
    EXPECT_EQ(0, std::memcmp(bytes.data(), container->getData(), 8));
    EXPECT_EQ(0, std::memcmp(bytes.data(), container->getData() + 8, 8));

    // The source has a capacity of 32 but a size of 0. The copy goes by size, so nothing is added;
    // a null source adds nothing either.
    container->copy(createObject<MemoryContainer>(32u, false));
    container->copy(nullptr);
    EXPECT_EQ(16u, container->getSize());
}

TEST(MemoryContainer, viewsCallerMemoryWithoutOwningOrGrowingIt)
{
    std::vector<unsigned char> caller = pattern(24, 4);
    {
        // Unlike an owning container, which starts at size 0, a view counts all the caller's bytes
        // as in use. It is therefore full from the start, and even one more byte is refused.
        auto view = createObject<MemoryContainer>(caller.data(), 24u);
        EXPECT_EQ(caller.data(), view->getData());
        EXPECT_EQ(24u, view->getSize());
        EXPECT_EQ(24u, view->getAllocSize());
        const unsigned char one = 1;
        EXPECT_THROW(view->write(&one, 1), std::overflow_error);

        view->setSize(5);
        EXPECT_EQ(5u, view->getSize());
        try {
            view->setSize(25);
            FAIL() << "size above the capacity accepted";
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ("MemoryContainer::setSize -> Size is too large", e.what());
        }
        // The rejected 25 must leave the earlier size in place.
        EXPECT_EQ(5u, view->getSize());
    }
    // The view freed nothing (ASan would report it) and left the bytes.
    EXPECT_EQ(pattern(24, 4), caller);
}

TEST(ObjectBag, keepsAttachedObjectsUntilResetAndKeepsTheBytes)
{
    auto container = createObject<MemoryContainer>(64u, false);
    const std::vector<unsigned char> bytes = pattern(40, 5);
    container->write(bytes.data(), bytes.size());
    auto first = createObject<ObjectBase>();
    // The temporary is the only owner, so the object is gone after this statement and
    // second.lock() below yields null. The null still takes a slot, which is why the count reaches
    // 3 and the last object has index 2.
    std::weak_ptr<ObjectBase> second = createObject<ObjectBase>();
    container->attachObject(first);
    container->attachObject(second.lock());
    EXPECT_TRUE(second.expired()) << "the bag holds what it was given, nothing else";
    container->attachObject(createObject<ObjectBase>());
    // Held weakly, so that the bag is the only owner and the expiry after reset() proves that it
    // let go.
    std::weak_ptr<ObjectBase> third = container->getAttachedObject(2);

    ASSERT_EQ(3u, container->getAttachedCount());
    EXPECT_EQ(first, container->getAttachedObject(0));
    try {
        container->getAttachedObject(3);
        FAIL() << "index past the count accepted";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ("ObjectBag::getAttachedObject -> Suplied index is out of range", e.what());
    }

    container->reset();
    EXPECT_EQ(0u, container->getAttachedCount());
    EXPECT_TRUE(third.expired());
    EXPECT_EQ(0u, container->getSize());
    EXPECT_EQ(64u, container->getAllocSize());
    // reset() sets the size to 0 but keeps the area, so reading the 40 old bytes is still within
    // the capacity of 64.
    EXPECT_EQ(0, std::memcmp(bytes.data(), container->getData(), bytes.size()));
}

// Records each release as one line of text: owner, data, size, offset, then "end" or "-". The
// callback is a plain function that captures nothing, so the record is static and a test must
// clear it first.
struct Released {
    static std::vector<std::string> calls;
    static void release(void* owner, uint8_t* data, uint32_t size, uint32_t offset, bool endOfBuffer)
    {
        calls.push_back(std::to_string(reinterpret_cast<uintptr_t>(owner)) + " " +
                        std::to_string(reinterpret_cast<uintptr_t>(data)) + " " + std::to_string(size) + " " +
                        std::to_string(offset) + " " + (endOfBuffer ? "end" : "-"));
    }
};
std::vector<std::string> Released::calls;

TEST(MemoryBlock, returnsItsRegionOnceWhenTheLastReferenceDrops)
{
    Released::calls.clear();
    uint8_t ring[64];
    int owner = 0;
    auto block = std::make_shared<MemoryBlock>();
    // Pointer and offset name the same place, 16 bytes into the array. The array is on the stack,
    // so the block may only report the region through the callback, not free it.
    block->data = ring + 16;
    block->size = 32;
    block->offset = 16;
    block->endOfBuffer = true;
    block->releaseCallback = &Released::release;
    block->owner = &owner;
    auto holder = block;
    block.reset();
    EXPECT_TRUE(Released::calls.empty());
    holder.reset();
    // Must stop the test on failure, because the next check reads calls[0].
    ASSERT_EQ(1u, Released::calls.size());
    EXPECT_EQ(std::to_string(reinterpret_cast<uintptr_t>(&owner)) + " " +
                  std::to_string(reinterpret_cast<uintptr_t>(ring + 16)) + " 32 16 end",
              Released::calls[0]);

    // Without a callback the block goes silently.
    auto silent = std::make_shared<MemoryBlock>();
    silent->data = ring;
    silent.reset();
    EXPECT_EQ(1u, Released::calls.size());
}

} // namespace
