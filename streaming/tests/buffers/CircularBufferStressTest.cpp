// The locked ring between two threads, as the data queues use it: frames
// written and committed on one thread, held and dropped on another. Checks
// every byte; run under ThreadSanitizer as well as AddressSanitizer.
#include "CapturingLogger.h"
#include "CircularBuffer.h"
#include "CircularMemoryBlock.h"
#include "ThreadQueue.h"
#include "createObject.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <random>
#include <thread>
#include <vector>

using namespace Veltora;

namespace {

std::vector<uint8_t> frame(uint32_t size, uint32_t serial)
{
    std::vector<uint8_t> bytes(size);
    for (uint32_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(serial * 31 + i);
    std::memcpy(bytes.data(), &serial, sizeof serial);
    return bytes;
}

TEST(CircularBufferThreads, producerAndConsumerShareTheRingWithoutLosingAByte)
{
    const uint32_t SIZE = 64 * 1024, MIN = 4096, FRAMES = 20000;
    auto ring = createObject<CircularBuffer>(quietLogger(), "stress", SIZE, MIN);
    auto handoff = createObject<ThreadQueue<CircularMemoryBlock>>();
    std::atomic<bool> producerFailed{false};

    std::thread producer([&] {
        std::mt19937 random(7);
        for (uint32_t serial = 1; serial <= FRAMES; ++serial) {
            // Keep half the ring for the consumer's lag: the wrap then always
            // finds room at the start (the ring never turns full).
            while (ring->getUsageRatio() > 0.5f)
                std::this_thread::yield();
            const uint32_t size = 4 + random() % (MIN - 3);
            std::vector<uint8_t> bytes = frame(size, serial);
            const uint32_t piece = random() % size;
            if (!ring->write(bytes.data(), piece) || !ring->write(bytes.data() + piece, size - piece) ||
                !ring->commit(serial)) {
                producerFailed = true;
                break;
            }
            (void)ring->getDelay();
            handoff->push(ring->getNextBlock());
        }
        handoff->push(nullptr); // end
    });

    std::mt19937 random(11);
    std::deque<std::shared_ptr<CircularMemoryBlock>> holding;
    uint32_t expected = 1, bad = 0;
    for (;;) {
        std::shared_ptr<CircularMemoryBlock> block = handoff->pop(30);
        if (!block)
            break;
        uint32_t serial = 0;
        std::memcpy(&serial, block->getData(), sizeof serial);
        if (serial != expected++ || block->getTimestamp() != serial ||
            std::memcmp(frame(block->getSize(), serial).data(), block->getData(), block->getSize()) != 0)
            ++bad;
        // Hold a few frames, as a serving thread does, and drop the oldest.
        holding.push_back(std::move(block));
        while (holding.size() > 1 + random() % 6)
            holding.pop_front();
    }
    producer.join();
    holding.clear();

    EXPECT_FALSE(producerFailed);
    EXPECT_EQ(FRAMES + 1, expected);
    EXPECT_EQ(0u, bad);
    EXPECT_FLOAT_EQ(0.0f, ring->getUsageRatio());
}

} // namespace
