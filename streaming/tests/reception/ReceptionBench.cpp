// Cost of one frame from the RTP source to the listeners' queues (the path
// the reception thread runs for every received frame): the data queue reads
// it, stores it in its ring, attaches its record and broadcasts it; each
// listener queues it, as the serving side's stream listeners do. 1, 4 and 16
// listeners, for an audio queue (MPEG audio, 576-byte frames) and the H.264
// queue (1400-byte NAL units, one picture each).
//
// Counters: heap allocations per frame (every operator new while frames
// flow), and frames. Under callgrind (reception-bench.sh) only the frame loop
// is instrumented, so its instruction count over the frames is the cost per
// frame in instructions.
#include "DataQueues/RTPDataQueueH264.h"
#include "DataQueues/RTPDataQueueMPA.h"
#include "DataQueues/EventData.h"
#include "EventListener.h"
#include "Logger4CXX.h"
#include "Reception/RTPSourceWrap.h"
#include "ThreadQueue.h"
#include "createObject.h"

#include <benchmark/benchmark.h>
#include <valgrind/callgrind.h>

#include <BasicUsageEnvironment.hh>
#include <Groupsock.hh>
#include <RTPSource.hh>

#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace {

std::atomic<bool> counting{false};
std::atomic<uint64_t> allocations{0};

} // namespace

// Every operator new is counted while `counting` is on; the program's whole
// heap goes through malloc and free (GCC cannot see that the two pairs
// match, hence the pragma).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size)
{
    if (counting.load(std::memory_order_relaxed))
        allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size)
{
    return operator new(size);
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}
#pragma GCC diagnostic pop

using namespace Veltora;

namespace {

// Hands out its first frames once, then the same frame, synchronously, as
// often as allowed, then ends the loop: nothing of its own is allocated per
// frame.
class RepeatingSource : public RTPSource {
public:
    RepeatingSource(UsageEnvironment& env, Groupsock* gs, std::vector<std::vector<uint8_t>> first,
                    std::vector<uint8_t> frame, EventLoopWatchVariable& watch)
        : RTPSource(env, gs, 96, 90000), m_first(std::move(first)), m_frame(std::move(frame)), m_watch(watch)
    {
    }
    void setPacketReorderingThresholdTime(unsigned) override {}
    void allow(unsigned frames) { m_left = frames; }

protected:
    void doGetNextFrame() override
    {
        if (m_left == 0) {
            m_watch = 1;
            m_waiting = true;
            return;
        }
        --m_left;
        const std::vector<uint8_t>& frame = m_next < m_first.size() ? m_first[m_next++] : m_frame;
        memcpy(fTo, frame.data(), frame.size());
        fFrameSize = static_cast<unsigned>(frame.size());
        fNumTruncatedBytes = 0;
        m_time += 40000; // a new picture (and audio frame) each time
        fPresentationTime = {static_cast<time_t>(m_time / 1000000), static_cast<suseconds_t>(m_time % 1000000)};
        FramedSource::afterGetting(this);
    }

public:
    bool m_waiting = false;
    void resume()
    {
        if (m_waiting) {
            m_waiting = false;
            doGetNextFrame();
        }
    }

private:
    std::vector<std::vector<uint8_t>> m_first;
    size_t m_next = 0;
    std::vector<uint8_t> m_frame;
    EventLoopWatchVariable& m_watch;
    unsigned m_left = 0;
    int64_t m_time = 0;
};

// A stream source's listener: queues the frame for the emission thread.
class QueueingListener : public EventListener {
public:
    void receive(std::shared_ptr<Event> event) override
    {
        if (auto data = std::dynamic_pointer_cast<EventData>(event))
            m_frames->push(data->m_data);
    }
    void drain()
    {
        while (m_frames->size() > 0)
            m_frames->pop(0);
    }
    std::shared_ptr<ThreadQueue<MemoryContainer>> m_frames = createObject<ThreadQueue<MemoryContainer>>();
};

template <typename Queue>
void framesToListeners(benchmark::State& state, std::vector<std::vector<uint8_t>> first, std::vector<uint8_t> frame,
                       const char* codec)
{
    // As the card runs: its messages at INFO, so DEBUG texts are never built.
    Logger4CXX::setLogLevel("Veltora", Logger::INFO);
    const unsigned BATCH = 256;
    TaskScheduler* scheduler = BasicTaskScheduler::createNew(10000);
    BasicUsageEnvironment* env = BasicUsageEnvironment::createNew(*scheduler);
    sockaddr_storage address {};
    reinterpret_cast<sockaddr_in*>(&address)->sin_family = AF_INET;
    reinterpret_cast<sockaddr_in*>(&address)->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto groupsock = std::make_unique<Groupsock>(*env, address, Port(0), 1);
    EventLoopWatchVariable watch{0};
    auto* source = new RepeatingSource(*env, groupsock.get(), std::move(first), std::move(frame), watch);
    uint64_t frames = 0, allocated = 0;
    {
        auto wrap = createObject<RTPSourceWrap>(source, nullptr, 1u, 0u, 256u, "bench", codec);
        auto queue = createObject<Queue>(std::shared_ptr<RTPNotification>(), env, wrap, "bench", 1, 0);
        std::vector<std::shared_ptr<QueueingListener>> listeners;
        for (int i = 0; i < state.range(0); ++i) {
            listeners.push_back(std::make_shared<QueueingListener>());
            queue->registerListener(listeners.back());
        }
        queue->initRTCP();
        queue->startForwarding();
        queue->scheduleRTP();
        // Warm up: the ring's and the queues' first allocations.
        source->allow(BATCH);
        scheduler->doEventLoop(&watch);
        for (auto& listener : listeners)
            listener->drain();

        for (auto _ : state) {
            watch = 0;
            source->allow(BATCH);
            counting = true;
            CALLGRIND_START_INSTRUMENTATION;
            source->resume();
            scheduler->doEventLoop(&watch);
            CALLGRIND_STOP_INSTRUMENTATION;
            counting = false;
            frames += BATCH;
            state.PauseTiming();
            for (auto& listener : listeners)
                listener->drain();
            state.ResumeTiming();
        }
        allocated = allocations.exchange(0);
        queue->cancelScheduledTask();
    }
    state.counters["frames"] = static_cast<double>(frames);
    state.counters["allocs/frame"] = frames != 0 ? static_cast<double>(allocated) / static_cast<double>(frames) : 0;
    state.counters["ns/frame"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate |
                                                                                   benchmark::Counter::kInvert);
    Medium::close(source);
    groupsock.reset();
    env->reclaim();
    delete scheduler;
}

void BM_AudioFrameToListeners(benchmark::State& state)
{
    std::vector<uint8_t> frame(576, 0x55);
    frame[0] = 0xFF, frame[1] = 0xFD, frame[2] = 0xA4, frame[3] = 0x44; // MPEG-1 Layer II, 192 kbit/s, 48 kHz
    framesToListeners<RTPDataQueueMPA>(state, {}, frame, "MPA");
}

void BM_VideoNalToListeners(benchmark::State& state)
{
    std::vector<uint8_t> frame(1400, 0x33);
    frame[0] = 0x41; // a non-IDR slice
    framesToListeners<RTPDataQueueH264>(state, {{0x67, 0x42, 0xC0, 0x1E}, {0x68, 0xCE, 0x3C, 0x80}}, frame, "H264");
}

} // namespace

BENCHMARK(BM_AudioFrameToListeners)->Arg(1)->Arg(4)->Arg(16);
BENCHMARK(BM_VideoNalToListeners)->Arg(1)->Arg(4)->Arg(16);
