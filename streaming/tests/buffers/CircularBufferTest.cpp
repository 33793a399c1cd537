// The zero-copy rings, locked and single-thread: wrap with the minimum-room
// rule, release accounting, the error state and reset, and a long random run
// against a model of which bytes are in use.
#include "CapturingLogger.h"
#include "CircularBuffer.h"
#include "CircularBufferSingleThread.h"
#include "CircularMemoryBlock.h"
#include "createObject.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

using namespace Veltora;
using Level = Logger::LogLevel;

namespace {

// The ring with its two edges visible.
template <typename Ring>
class ProbedRing : public Ring {
public:
    using Ring::Ring;
    uint32_t freeSize() const { return this->m_freeSize; }
    uint32_t freeOffset() const { return this->m_freeOffset; }
    uint32_t usedOffset() const { return this->m_usedOffset; }
};

template <typename Ring>
class Rings : public ::testing::Test {
protected:
    std::shared_ptr<ProbedRing<Ring>> makeRing(uint32_t size, uint32_t minSize)
    {
        return createObject<ProbedRing<Ring>>(m_log, "r", size, minSize);
    }

    // One frame of `size` bytes of `fill`, written in two pieces.
    static bool put(Ring& ring, uint32_t size, uint8_t fill, int64_t timestamp = 0)
    {
        std::vector<uint8_t> bytes(size, fill);
        const uint32_t first = size / 2;
        return ring.write(bytes.data(), first) && ring.write(bytes.data() + first, size - first) &&
               ring.commit(timestamp);
    }

    static bool fits(Ring& ring, uint32_t size)
    {
        std::vector<uint8_t> bytes(size, 0xEE);
        return ring.write(bytes.data(), size);
    }

    bool logged(Level level, const std::string& text) { return m_log->has(level, "CIRCULAR BUFFER [r]" + text); }

    std::shared_ptr<CapturingLogger> m_log = std::make_shared<CapturingLogger>();
};

using RingTypes = ::testing::Types<CircularBuffer, CircularBufferSingleThread>;
TYPED_TEST_SUITE(Rings, RingTypes);

TYPED_TEST(Rings, wrapsWhenTooLittleRoomIsLeftAndRefillsAsTheTailReturns)
{
    auto ring = this->makeRing(100, 30);
    ASSERT_TRUE(this->put(*ring, 20, 1));
    ASSERT_TRUE(this->put(*ring, 20, 2));
    ASSERT_TRUE(this->put(*ring, 20, 3));
    auto a = ring->getNextBlock();
    auto b = ring->getNextBlock();
    auto c = ring->getNextBlock();
    a.reset();
    b.reset();
    EXPECT_EQ(40u, ring->usedOffset());

    // 15 bytes would be left behind the block: it ends the buffer and
    // writing goes on at the start, where the 40 released bytes are.
    ASSERT_TRUE(this->put(*ring, 25, 4));
    EXPECT_TRUE(this->logged(Logger::DEBUG, " COMMIT, FREE OFFSET = 60, SIZE = 25, BLOCKS(4,2), END OF BUFFER"));
    auto d = ring->getNextBlock();
    EXPECT_TRUE(d->isEndOfBuffer());
    EXPECT_EQ(0u, ring->freeOffset());
    EXPECT_EQ(40u, ring->freeSize());
    EXPECT_FALSE(this->fits(*ring, 41));

    // The tail comes back block by block; the end-of-buffer block frees
    // everything behind the write position.
    c.reset();
    EXPECT_TRUE(this->logged(Logger::DEBUG, " FREE BLOCK, IN OFFSET = 40, USED OFFSET = 0, FREE SIZE = 60"));
    ASSERT_TRUE(this->put(*ring, 10, 5));
    auto e = ring->getNextBlock();
    EXPECT_EQ(0u, e->getOffset());
    d.reset();
    EXPECT_TRUE(this->logged(Logger::DEBUG, " FREE BLOCK END OF BUFFER, IN OFFSET = 60, USED OFFSET = 0, FREE SIZE = 90"));
    EXPECT_FALSE(this->fits(*ring, 91));
    EXPECT_TRUE(this->fits(*ring, 90));

    e.reset();
    EXPECT_EQ(10u, ring->usedOffset());
    EXPECT_FLOAT_EQ(0.0f, ring->getUsageRatio());
    EXPECT_TRUE(this->m_log->messages(Logger::ERROR).empty());
}

TYPED_TEST(Rings, fullAtTheWrapStaysInErrorUntilReset)
{
    auto ring = this->makeRing(100, 30);
    ASSERT_TRUE(this->put(*ring, 40, 1, 10));
    auto first = ring->getNextBlock();

    // 20 bytes left behind, and the start still holds the first block.
    EXPECT_FALSE(this->put(*ring, 40, 2, 20));
    EXPECT_TRUE(this->logged(Logger::ERROR,
                             " COMMIT ERROR! BUFFER IS FULL, MIN SIZE = 30, FREE SIZE = 20, FREE OFF = 80, USED OFF = 0"));

    uint8_t byte = 0;
    EXPECT_FALSE(ring->write(&byte, 1));
    EXPECT_TRUE(this->logged(Logger::ERROR, " WRITE ERROR STATE..."));
    EXPECT_FALSE(ring->commit(30));
    EXPECT_TRUE(this->logged(Logger::ERROR, " COMMIT ERROR STATE..."));
    EXPECT_EQ(nullptr, ring->getNextBlock());
    EXPECT_TRUE(this->logged(Logger::ERROR, " GET BLOCK ERROR STATE..."));

    // Releases are still accounted in the error state.
    first.reset();
    EXPECT_FLOAT_EQ(0.4f, ring->getUsageRatio());

    ring->resetBuffer();
    EXPECT_FLOAT_EQ(0.0f, ring->getUsageRatio());
    EXPECT_EQ(-1, ring->getNextTimeStamp());
    ASSERT_TRUE(this->put(*ring, 70, 3, 40));
    EXPECT_TRUE(this->logged(Logger::DEBUG, ", WRITE BLOCK(0), SIZE(35), FREE OFFSET(0), CURR SIZE(0)"));
    EXPECT_TRUE(this->logged(Logger::DEBUG, " COMMIT, FREE OFFSET = 0, SIZE = 70, BLOCKS(1,1)"));
    EXPECT_EQ(40, ring->getNextBlock()->getTimestamp());
}

TYPED_TEST(Rings, releaseOutOfOrderSetsTheErrorState)
{
    auto ring = this->makeRing(100, 30);
    ASSERT_TRUE(this->put(*ring, 10, 1));
    ASSERT_TRUE(this->put(*ring, 10, 2));
    auto a = ring->getNextBlock();
    auto b = ring->getNextBlock();

    b.reset();
    EXPECT_TRUE(this->logged(Logger::ERROR, " FREE BLOCK - invalid buffer offset - , IN OFFSET = 10, USED OFFSET = 0, "
                                            "FREE SIZE = 80"));
    EXPECT_TRUE(this->logged(Logger::ERROR,
                             " FREE BLOCK, invalid buffer offset, MIN SIZE = 30, FREE SIZE = 80, FREE OFF = 20, USED OFF = 10"));
    EXPECT_FALSE(this->fits(*ring, 1));

    // The error state is entered once.
    a.reset();
    const auto errors = this->m_log->messages(Logger::ERROR);
    EXPECT_EQ(1, std::count_if(errors.begin(), errors.end(),
                               [](const std::string& e) { return e.find("MIN SIZE") != std::string::npos; }));
    ring->resetBuffer();
    EXPECT_TRUE(this->put(*ring, 10, 3));
}

TYPED_TEST(Rings, handsOutFramesInOrderWithTheirTimes)
{
    auto ring = this->makeRing(100, 30);
    EXPECT_EQ(-1, ring->getNextTimeStamp());
    EXPECT_EQ(0, ring->getDelay()) << "no block waits";
    EXPECT_EQ(nullptr, ring->getNextBlock());

    EXPECT_FALSE(ring->commit(5));
    EXPECT_TRUE(this->logged(Logger::ERROR, " COMMIT - INVALID SIZE = 0"));
    EXPECT_FALSE(this->fits(*ring, 101)) << "larger than the room";
    EXPECT_EQ(1u, this->m_log->messages(Logger::ERROR).size()) << "a write that does not fit is not an error";

    const uint8_t frame[] = {1, 2, 3, 4, 5, 6, 7};
    ASSERT_TRUE(ring->write(const_cast<uint8_t*>(frame), 3));
    ASSERT_TRUE(ring->write(const_cast<uint8_t*>(frame) + 3, 4));
    ASSERT_TRUE(ring->commit(100));
    ASSERT_TRUE(this->put(*ring, 5, 9, 130));
    ASSERT_TRUE(this->put(*ring, 5, 9, 190));
    EXPECT_EQ(100, ring->getNextTimeStamp());
    EXPECT_EQ(90, ring->getDelay());
    EXPECT_FLOAT_EQ(0.17f, ring->getUsageRatio());

    auto block = ring->getNextBlock();
    ASSERT_EQ(7u, block->getSize());
    EXPECT_EQ(0, std::memcmp(frame, block->getData(), sizeof frame));
    EXPECT_EQ(100, block->getTimestamp());
    EXPECT_EQ(130, ring->getNextTimeStamp());
    EXPECT_EQ(60, ring->getDelay());

    // A holder that shrinks the view still gives the whole region back.
    block->setSize(2);
    block.reset();
    EXPECT_FLOAT_EQ(0.10f, ring->getUsageRatio());
    EXPECT_EQ(7u, ring->usedOffset());
}

TYPED_TEST(Rings, blockHandedOutBeforeResetReopensNothingWhenReleasedAfter)
{
    auto ring = this->makeRing(100, 10);
    ASSERT_TRUE(this->put(*ring, 30, 1));
    ASSERT_TRUE(this->put(*ring, 30, 2));
    auto old = ring->getNextBlock(); // held across the reset; the second stays queued

    ring->resetBuffer();
    if constexpr (std::is_same_v<TypeParam, CircularBufferSingleThread>) {
        EXPECT_TRUE(this->logged(Logger::INFO, " RESET BUFFER NOW, USAGE: 0.6"));
        EXPECT_TRUE(this->logged(Logger::INFO, " RESET BUFFER NOW, DONE!"));
    } else {
        EXPECT_TRUE(this->logged(Logger::DEBUG, " RESET BUFFER NOW!"));
    }

    ASSERT_TRUE(this->put(*ring, 50, 3));
    auto fresh = ring->getNextBlock();
    EXPECT_EQ(0u, fresh->getOffset());

    // The old block lies where the new one is: its release must not free
    // the new block's bytes or count against the new accounting.
    old.reset();
    EXPECT_EQ(0u, ring->usedOffset());
    EXPECT_FLOAT_EQ(0.5f, ring->getUsageRatio());
    EXPECT_FALSE(this->fits(*ring, 51));

    fresh.reset();
    EXPECT_EQ(50u, ring->usedOffset());
    EXPECT_FLOAT_EQ(0.0f, ring->getUsageRatio());
    EXPECT_TRUE(this->m_log->messages(Logger::ERROR).empty());
    EXPECT_TRUE(this->put(*ring, 40, 4));
}

TYPED_TEST(Rings, handedOutBlockKeepsItsRingAlive)
{
    std::weak_ptr<ProbedRing<TypeParam>> watch;
    std::shared_ptr<CircularMemoryBlock> block;
    {
        auto ring = this->makeRing(64, 8);
        watch = ring;
        ASSERT_TRUE(this->put(*ring, 16, 0x5A));
        ASSERT_TRUE(this->put(*ring, 16, 0x5B)); // queued, dropped with the ring
        block = ring->getNextBlock();
    }
    ASSERT_FALSE(watch.expired());
    EXPECT_EQ(std::vector<uint8_t>(16, 0x5A), std::vector<uint8_t>(block->getData(), block->getData() + 16));
    block.reset();
    EXPECT_TRUE(watch.expired());
}

// Random frames, taken at once or left queued, released oldest first at
// random, resets now and then. After every step: a successful commit leaves
// room for a frame of the minimum size, no two blocks committed since the
// last reset overlap, none of their bytes has changed, and the usage is
// exactly theirs.
TYPED_TEST(Rings, randomRunNeverOverwritesABlockInUse)
{
    struct Live {
        std::shared_ptr<CircularMemoryBlock> block; // empty while still queued in the ring
        uint32_t size;
        uint32_t serial;
        uint32_t generation;
    };
    const uint32_t SIZE = 8192, MIN = 700;
    unsigned wraps = 0, fulls = 0;
    for (unsigned seed = 1; seed <= 6; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        auto ring = this->makeRing(SIZE, MIN);
        std::mt19937 random(seed);
        std::deque<Live> live; // committed, oldest first: the taken ones, then the queued ones
        uint32_t generation = 0, serial = 0;

        auto frame = [](uint32_t size, uint32_t serial) {
            std::vector<uint8_t> bytes(size, static_cast<uint8_t>(serial));
            std::memcpy(bytes.data(), &serial, sizeof serial);
            return bytes;
        };
        auto reset = [&] {
            ring->resetBuffer();
            ++generation;
            while (!live.empty() && !live.back().block)
                live.pop_back(); // the queued ones went with the reset
        };

        for (int step = 0; step < 4000; ++step) {
            const unsigned action = random() % 100;
            if (action < 45) {
                const uint32_t size = 4 + random() % (MIN - 3);
                const std::vector<uint8_t> bytes = frame(size, ++serial);
                ASSERT_TRUE(ring->write(const_cast<uint8_t*>(bytes.data()), size));
                if (ring->commit(serial)) {
                    ASSERT_GE(ring->freeSize(), MIN) << "room for a frame of the minimum size";
                    live.push_back({nullptr, size, serial, generation});
                } else {
                    ASSERT_TRUE(this->m_log->messages(Logger::ERROR).size() > 0);
                    ++fulls;
                    reset();
                }
            } else if (action < 70) {
                if (auto block = ring->getNextBlock()) {
                    auto queued = std::find_if(live.begin(), live.end(), [](const Live& l) { return !l.block; });
                    ASSERT_NE(live.end(), queued);
                    ASSERT_EQ(queued->size, block->getSize());
                    ASSERT_EQ(static_cast<int64_t>(queued->serial), block->getTimestamp());
                    wraps += block->isEndOfBuffer();
                    queued->block = std::move(block);
                }
            } else if (action < 99) {
                if (!live.empty() && live.front().block)
                    live.pop_front();
            } else {
                reset();
            }

            std::vector<std::pair<uint32_t, uint32_t>> regions;
            uint64_t used = 0;
            for (const Live& l : live) {
                if (l.generation != generation)
                    continue; // released after a reset: its bytes may be reused
                used += l.size;
                if (!l.block)
                    continue;
                ASSERT_EQ(frame(l.size, l.serial), std::vector<uint8_t>(l.block->getData(), l.block->getData() + l.size));
                regions.emplace_back(l.block->getOffset(), l.block->getOffset() + l.size);
            }
            std::sort(regions.begin(), regions.end());
            for (size_t i = 1; i < regions.size(); ++i)
                ASSERT_LE(regions[i - 1].second, regions[i].first) << "blocks in use overlap";
            ASSERT_FLOAT_EQ(static_cast<float>(used) / SIZE, ring->getUsageRatio());
        }
        while (auto queued = ring->getNextBlock())
            live.push_back({std::move(queued), 0, 0, generation});
        // One by one: a deque's clear() does not destroy its elements in order.
        while (!live.empty())
            live.pop_front();
        EXPECT_FLOAT_EQ(0.0f, ring->getUsageRatio());
        for (const std::string& error : this->m_log->messages(Logger::ERROR))
            ASSERT_EQ(std::string::npos, error.find("invalid buffer offset")) << error;
    }
    EXPECT_GT(wraps, 20u);
    EXPECT_GT(fulls, 2u);
}

} // namespace
