#pragma once
// The two ends a framer test puts around the object under test, on any
// live555 scheduler:
// - ScriptedSource: a FramedSource that hands out units made by a producer
//   function, each at its due time, the way live555's own sources do (from
//   a task, never inside getNextFrame), cut to the reader's room like them.
// - FrameCollector: a reader that asks for frame after frame into a buffer
//   of exactly the size it offers (so that AddressSanitizer catches a
//   write past it) and records what arrives.

#include <FramedSource.hh>
#include <UsageEnvironment.hh>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <sys/time.h>
#include <vector>

// One unit a ScriptedSource hands out.
struct Unit {
    std::vector<uint8_t> bytes;
    timeval presentationTime{0, 0};
    unsigned numTruncatedBytes = 0; // cut by an earlier stage
    int64_t delayUs = 0;            // from the request to the delivery
};

class ScriptedSource : public FramedSource {
public:
    // Fills the next unit; false at the end of the stream.
    using Producer = std::function<bool(Unit& unit)>;

    // At the end the source closes (live555's handleClosure), or with
    // `stallAtEnd` simply delivers nothing more.
    static ScriptedSource* createNew(UsageEnvironment& env, Producer producer, bool stallAtEnd = false)
    {
        return new ScriptedSource(env, std::move(producer), stallAtEnd);
    }
    // A source of fixed units, each delivered right after it is asked for.
    static ScriptedSource* fromUnits(UsageEnvironment& env, std::vector<Unit> units, bool stallAtEnd = false)
    {
        auto list = std::make_shared<std::vector<Unit>>(std::move(units));
        auto index = std::make_shared<std::size_t>(0);
        return createNew(
            env,
            [list, index](Unit& unit) {
                if (*index >= list->size())
                    return false;
                unit = (*list)[(*index)++];
                return true;
            },
            stallAtEnd);
    }

    unsigned delivered = 0;
    bool ended = false;

protected:
    ScriptedSource(UsageEnvironment& env, Producer producer, bool stallAtEnd)
        : FramedSource(env), m_producer(std::move(producer)), m_stallAtEnd(stallAtEnd)
    {
    }

private:
    void doGetNextFrame() override
    {
        if (ended || !m_producer(m_unit)) {
            ended = true;
            if (!m_stallAtEnd)
                nextTask() = envir().taskScheduler().scheduleDelayedTask(0, closeNow, this);
            return;
        }
        nextTask() = envir().taskScheduler().scheduleDelayedTask(m_unit.delayUs, deliver, this);
    }
    static void deliver(void* self) { static_cast<ScriptedSource*>(self)->deliver1(); }
    void deliver1()
    {
        const unsigned size = static_cast<unsigned>(m_unit.bytes.size());
        fFrameSize = std::min(size, fMaxSize);
        fNumTruncatedBytes = m_unit.numTruncatedBytes + (size - fFrameSize);
        if (fFrameSize > 0)
            std::memcpy(fTo, m_unit.bytes.data(), fFrameSize);
        fPresentationTime = m_unit.presentationTime;
        fDurationInMicroseconds = 0;
        ++delivered;
        FramedSource::afterGetting(this);
    }
    static void closeNow(void* self) { static_cast<ScriptedSource*>(self)->handleClosure(); }

    Producer m_producer;
    bool m_stallAtEnd;
    Unit m_unit;
};

class FrameCollector {
public:
    struct Frame {
        std::vector<uint8_t> bytes;
        timeval presentationTime;
        unsigned numTruncatedBytes;
        unsigned durationInMicroseconds;
        int64_t arrivalUs; // by the scheduler's clock function given at construction, or 0
    };

    // `now` gives the arrival time recorded with each frame (may be empty).
    FrameCollector(UsageEnvironment& env, FramedSource* source, std::function<int64_t()> now = nullptr)
        : m_env(env), m_source(source), m_now(std::move(now))
    {
    }
    ~FrameCollector() { m_env.taskScheduler().unscheduleDelayedTask(m_task); }

    // Room offered for each request (may change between requests).
    std::function<unsigned()> roomForNext = [] { return 1u << 20; };
    // Pause after each frame before the next request; -1: ask no more.
    std::function<int64_t(const Frame&)> pauseAfter = [](const Frame&) { return int64_t(0); };
    // Called for each frame on arrival (after it is recorded).
    std::function<void(const Frame&)> onFrame;

    void start() { request(); }
    // Stops asking; a request under way is withdrawn from the source.
    void stop()
    {
        m_env.taskScheduler().unscheduleDelayedTask(m_task);
        m_stopped = true;
        if (m_source->isCurrentlyAwaitingData())
            m_source->stopGettingFrames();
    }

    std::vector<Frame> frames;
    bool closed = false;

    // All bytes received, in order.
    std::vector<uint8_t> allBytes() const
    {
        std::vector<uint8_t> all;
        for (const Frame& frame : frames)
            all.insert(all.end(), frame.bytes.begin(), frame.bytes.end());
        return all;
    }

private:
    void request()
    {
        m_task = nullptr;
        if (m_stopped || closed)
            return;
        const unsigned room = roomForNext();
        if (!m_buffer || room != m_room)
            m_buffer.reset(new uint8_t[room]); // exactly the room offered
        m_room = room;
        m_source->getNextFrame(m_buffer.get(), m_room, afterGetting, this, onClose, this);
    }
    static void requestTask(void* self) { static_cast<FrameCollector*>(self)->request(); }
    static void afterGetting(void* self, unsigned size, unsigned truncated, timeval time, unsigned duration)
    {
        auto* collector = static_cast<FrameCollector*>(self);
        // A size over the room is recorded as the flag, never read past it.
        collector->overRoom = collector->overRoom || size > collector->m_room;
        const uint8_t* data = collector->m_buffer.get();
        Frame frame{std::vector<uint8_t>(data, data + std::min(size, collector->m_room)), time, truncated, duration,
                    collector->m_now ? collector->m_now() : 0};
        collector->frames.push_back(std::move(frame));
        if (collector->onFrame)
            collector->onFrame(collector->frames.back());
        const int64_t pause = collector->pauseAfter(collector->frames.back());
        if (pause < 0 || collector->m_stopped)
            return;
        collector->m_task = collector->m_env.taskScheduler().scheduleDelayedTask(pause, requestTask, collector);
    }
    static void onClose(void* self) { static_cast<FrameCollector*>(self)->closed = true; }

    UsageEnvironment& m_env;
    FramedSource* m_source;
    std::function<int64_t()> m_now;
    std::unique_ptr<uint8_t[]> m_buffer;
    unsigned m_room = 0;
    TaskToken m_task = nullptr;
    bool m_stopped = false;

public:
    bool overRoom = false; // a frame was reported larger than the room offered
};
