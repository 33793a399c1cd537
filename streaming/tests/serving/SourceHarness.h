#pragma once
// A stream source under test, fed by a real data queue and read the way a
// live555 sink reads it, all on the test's thread: frames with chosen
// records are broadcast through the queue (as the reception thread does)
// or fed to it as a scripted RTP source, and FrameReader asks the source for
// one frame and runs the loop until it comes (or the source closes).

#include "QueueHarness.h"

#include "DataQueues/EventData.h"
#include "DataQueues/InfoData.h"
#include "MemoryContainer.h"
#include "createObject.h"

#include <FramedSource.hh>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

// A frame as a data queue hands it on: its bytes with its record attached.
// The helpers below make frames on the sender's clock (the source had its
// RTCP report), as a relay's frames are once it runs.
inline std::shared_ptr<Veltora::MemoryContainer> frameWith(const std::vector<uint8_t>& bytes,
                                                           std::shared_ptr<Veltora::InfoData> record)
{
    auto frame = Veltora::createObject<Veltora::MemoryContainer>(static_cast<unsigned>(bytes.size()), false);
    frame->write(bytes.data(), bytes.size());
    frame->attachObject(std::move(record));
    return frame;
}

inline std::shared_ptr<Veltora::MemoryContainer> audioFrame(const std::vector<uint8_t>& bytes, timeval time,
                                                            uint32_t duration = 21333, uint32_t frequency = 48000,
                                                            uint32_t channels = 2, uint64_t number = 0)
{
    auto record = Veltora::createObject<Veltora::InfoDataAudio>();
    record->m_presentationTime = time;
    record->m_duration = duration;
    record->m_samplingFrequency = frequency;
    record->m_channels = channels;
    record->m_frameNumber = number;
    record->m_senderClock = true;
    return frameWith(bytes, record);
}

inline std::shared_ptr<Veltora::MemoryContainer> nalFrame(const std::vector<uint8_t>& bytes, timeval time,
                                                          uint64_t picture, uint32_t duration, uint64_t nalNumber = 0)
{
    auto record = Veltora::createObject<Veltora::InfoDataH264>();
    record->m_presentationTime = time;
    record->m_frameNumber = picture;
    record->m_duration = duration;
    record->m_nalNumber = nalNumber;
    record->m_nalType = bytes.empty() ? 0 : bytes[0] & 0x1F;
    record->m_senderClock = true;
    return frameWith(bytes, record);
}

// Broadcasts `frame` to the queue's listeners, as the reception thread does.
template <typename Queue>
void broadcast(Queue& queue, std::shared_ptr<Veltora::MemoryContainer> frame)
{
    queue.broadcast(Veltora::createObject<Veltora::EventData>(std::move(frame)));
}

// Runs the environment's loop on this thread until `done()` or `limitMs`.
template <typename Done>
bool runLoopUntil(UsageEnvironment& env, Done done, unsigned limitMs = 2000)
{
    struct Check {
        Done* done;
        EventLoopWatchVariable* watch;
        TaskScheduler* scheduler;
        std::chrono::steady_clock::time_point end;
        TaskToken token = nullptr;
        static void run(void* self)
        {
            auto* check = static_cast<Check*>(self);
            check->token = nullptr;
            if ((*check->done)() || std::chrono::steady_clock::now() > check->end) {
                *check->watch = 1;
                return;
            }
            check->token = check->scheduler->scheduleDelayedTask(500, run, self);
        }
    };
    EventLoopWatchVariable watch{0};
    Check check{&done, &watch, &env.taskScheduler(),
                std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs)};
    check.token = env.taskScheduler().scheduleDelayedTask(0, Check::run, &check);
    env.taskScheduler().doEventLoop(&watch);
    env.taskScheduler().unscheduleDelayedTask(check.token);
    return done();
}

// Reads frames from a source as a live555 sink does: one getNextFrame, then
// the loop until the frame (or the closure) comes.
class FrameReader {
public:
    FrameReader(FramedSource& source, unsigned bufferSize) : m_source(source), m_buffer(bufferSize) {}

    // True when a frame came within `limitMs`.
    bool read(UsageEnvironment& env, unsigned limitMs = 1000)
    {
        m_got = false;
        m_source.getNextFrame(m_buffer.data(), static_cast<unsigned>(m_buffer.size()), afterGetting, this, onClose,
                              this);
        runLoopUntil(env, [this] { return m_got || closed; }, limitMs);
        return m_got;
    }
    // Stops a read that is still waiting (before the source is closed).
    void cancel() { m_source.stopGettingFrames(); }

    std::vector<uint8_t> bytes;
    unsigned truncated = 0;
    timeval time{0, 0};
    unsigned duration = 0;
    bool closed = false;

private:
    static void afterGetting(void* self, unsigned size, unsigned truncatedBytes, timeval time, unsigned duration)
    {
        auto* reader = static_cast<FrameReader*>(self);
        reader->bytes.assign(reader->m_buffer.begin(), reader->m_buffer.begin() + size);
        reader->truncated = truncatedBytes;
        reader->time = time;
        reader->duration = duration;
        reader->m_got = true;
    }
    static void onClose(void* self) { static_cast<FrameReader*>(self)->closed = true; }

    FramedSource& m_source;
    std::vector<uint8_t> m_buffer;
    bool m_got = false;
};
