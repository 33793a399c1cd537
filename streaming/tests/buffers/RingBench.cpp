// The relay hot path: one frame written, committed, taken and released, for
// TS-packet (188), RTP-payload (1316), picture (50 000) and large-picture
// (700 000) frames; on one thread, and between a producer and a consumer
// thread as the data queues and the serving thread use the locked ring.
//
// Counters: bytes_per_second, and allocs/block, the heap allocations per
// frame counted by this program's operator new (the whole process, both
// threads).
#include "CircularBuffer.h"
#include "CircularBufferSingleThread.h"
#include "CircularMemoryBlock.h"
#include "Logger4CXX.h"
#include "ThreadQueue.h"
#include "createObject.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

// The replacements pair malloc with free; GCC cannot see that through
// inlined standard-library code.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<uint64_t> allocations{0};
}

void* operator new(std::size_t size)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size != 0 ? size : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

using namespace Veltora;

namespace {

// The data queues' rings: audio-sized frames in the 512 KiB ring, pictures
// in the 6 MiB one.
template <typename Ring>
std::shared_ptr<Ring> ringFor(uint32_t frameSize)
{
    static auto logger = [] {
        auto made = Logger4CXX::create("Veltora.Bench.Ring");
        Logger4CXX::setLogLevel("Veltora.Bench.Ring", Logger::ERROR);
        return made;
    }();
    if (frameSize <= 0x1000)
        return createObject<Ring>(logger, "bench", 0x80000, 0x1000);
    return createObject<Ring>(logger, "bench", 0x600000, 0xC0000);
}

template <typename Ring>
void singleThread(benchmark::State& state)
{
    const uint32_t size = static_cast<uint32_t>(state.range(0));
    auto ring = ringFor<Ring>(size);
    std::vector<uint8_t> frame(size, 0x47);
    int64_t time = 0;
    const uint64_t before = allocations.load();
    for (auto _ : state) {
        if (!ring->write(frame.data(), size) || !ring->commit(++time)) {
            state.SkipWithError("ring refused a frame");
            break;
        }
        std::shared_ptr<CircularMemoryBlock> block = ring->getNextBlock();
        benchmark::DoNotOptimize(block->getData());
    }
    const uint64_t counted = allocations.load() - before;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
    state.counters["allocs/block"] = static_cast<double>(counted) / static_cast<double>(state.iterations());
}

void producerConsumer(benchmark::State& state)
{
    const uint32_t size = static_cast<uint32_t>(state.range(0));
    auto ring = ringFor<CircularBuffer>(size);
    auto handoff = createObject<ThreadQueue<CircularMemoryBlock>>();
    std::thread consumer([handoff] {
        while (std::shared_ptr<CircularMemoryBlock> block = handoff->pop(60))
            benchmark::DoNotOptimize(block->getData()[0]);
    });
    std::vector<uint8_t> frame(size, 0x47);
    int64_t time = 0;
    const uint64_t before = allocations.load();
    for (auto _ : state) {
        // The consumer's lag stays within half the ring, as a relay's does.
        while (ring->getUsageRatio() > 0.5f)
            std::this_thread::yield();
        if (!ring->write(frame.data(), size) || !ring->commit(++time)) {
            state.SkipWithError("ring refused a frame");
            break;
        }
        handoff->push(ring->getNextBlock());
    }
    handoff->push(nullptr);
    consumer.join();
    const uint64_t counted = allocations.load() - before;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
    state.counters["allocs/block"] = static_cast<double>(counted) / static_cast<double>(state.iterations());
}

#define FRAME_SIZES Arg(188)->Arg(1316)->Arg(50000)->Arg(700000)
BENCHMARK_TEMPLATE(singleThread, CircularBuffer)->FRAME_SIZES;
BENCHMARK_TEMPLATE(singleThread, CircularBufferSingleThread)->FRAME_SIZES;
BENCHMARK(producerConsumer)->FRAME_SIZES->UseRealTime();

} // namespace
