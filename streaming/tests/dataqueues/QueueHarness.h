#pragma once
// One data queue over a scripted RTP source, run on the test's thread the
// way the reception thread runs it: start a run, feed frames, end the run.

#include "QueueListeners.h"
#include "ScriptedRTPSource.h"

#include "DataQueues/RTPDataQueue.h"
#include "Reception/RTPSourceWrap.h"
#include "createObject.h"

#include <memory>
#include <string>
#include <vector>

inline timeval at(int64_t microseconds)
{
    return timeval{static_cast<time_t>(1700000000 + microseconds / 1000000),
                   static_cast<suseconds_t>(microseconds % 1000000)};
}

template <typename Queue>
class QueueHarness {
public:
    static constexpr uint32_t RELAY_ID = 7;
    static constexpr uint32_t SOURCE_INDEX = 3;

    // `makeWrap(source)` gives the wrap of the scripted source.
    template <typename MakeWrap>
    explicit QueueHarness(MakeWrap makeWrap)
    {
        wrap = makeWrap(&stream.source());
        queue = Veltora::createObject<Queue>(notifications, stream.env(), wrap, "relay", RELAY_ID, SOURCE_INDEX);
        queue->registerListener(collector);
        queue->setErrorListener(errors);
    }
    ~QueueHarness()
    {
        queue->cancelScheduledTask();
        queue.reset();
    }

    void startRun()
    {
        queue->initRTCP();
        queue->scheduleRTP();
        queue->scheduleDataForwarding();
        queue->scheduleStats();
    }
    void endRun()
    {
        queue->cancelScheduledTask();
        queue->flushPendingData();
        queue->bye();
    }
    void feed(const std::vector<uint8_t>& bytes, timeval time, bool marker = false, uint16_t packet = 0)
    {
        stream.source().push(bytes, time, marker, packet);
    }
    void run() { stream.runUntilIdle(); }

    ScriptedStream stream;
    std::shared_ptr<NotificationCounter> notifications = std::make_shared<NotificationCounter>();
    std::shared_ptr<Veltora::RTPSourceWrap> wrap;
    std::shared_ptr<Queue> queue;
    std::shared_ptr<FrameCollector> collector = std::make_shared<FrameCollector>();
    std::shared_ptr<ErrorCollector> errors = std::make_shared<ErrorCollector>();
};

// A wrap of the given variant type over the scripted source.
template <typename Wrap, typename... Extra>
auto wrapOf(const char* codec, Extra... extra)
{
    return [=](RTPSource* source) -> std::shared_ptr<Veltora::RTPSourceWrap> {
        return Veltora::createObject<Wrap>(source, nullptr, 7u, 3u, 256u, "audio", codec, extra...);
    };
}
