// The foundation's hot paths: a command posted to a worker and waited for,
// a broadcast to 1, 4 and 16 listeners, a log call at a disabled level.
#include "CapturingLogger.h"
#include "EventError.h"
#include "EventListener.h"
#include "EventNotifier.h"
#include "Logger4CXX.h"
#include "PingEvent.h"
#include "ThreadMsgEvent.h"
#include "ThreadWorker.h"
#include "createObject.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

using namespace Veltora;

namespace {

// Handles each command as a manager's command thread does.
class CommandThread : public ThreadWorker {
public:
    CommandThread() : ThreadWorker(quietLogger(), "bench commands") {}
    void threadDoWork(std::shared_ptr<ThreadMessage> message) override
    {
        // Both casts are unchecked: this worker may only be given ThreadMsgEvent messages whose
        // event is an RTPCommand, as commandRoundTrip does.
        auto carried = std::static_pointer_cast<ThreadMsgEvent>(message);
        // The command is completed before the message, so a caller released by the message finds
        // the command already done.
        std::static_pointer_cast<RTPCommand>(carried->m_event)->signalDone(true);
        message->signalDone();
    }
};

void commandRoundTrip(benchmark::State& state)
{
    auto worker = createObject<CommandThread>();
    for (auto _ : state) {
        // Message and command are created inside the loop, so their allocation is part of the
        // measured time.
        auto message = createObject<ThreadMsgEvent>(createObject<PingEvent>());
        worker->queueMessage(message, true);
        benchmark::DoNotOptimize(message->m_result);
    }
}
// The handling runs on the worker thread, so wall-clock time is used; the caller's CPU time would
// leave that part out.
BENCHMARK(commandRoundTrip)->UseRealTime();

class Counting : public EventListener {
public:
    void receive(std::shared_ptr<Event> event) override { m_count += event != nullptr; }
    uint64_t m_count = 0;
};

void broadcast(benchmark::State& state)
{
    auto notifier = createObject<EventNotifier>();
    std::vector<std::shared_ptr<Counting>> listeners;
    for (int i = 0; i < state.range(0); ++i) {
        // The vector has to keep the listeners alive, because the notifier does not own them and
        // forgets dead ones on a broadcast.
        listeners.push_back(std::make_shared<Counting>());
        notifier->registerListener(listeners.back());
    }
    auto event = createObject<EventError>("bench", 0);
    for (auto _ : state)
        notifier->broadcast(event);
    benchmark::DoNotOptimize(listeners.front()->m_count);
}
BENCHMARK(broadcast)->Arg(1)->Arg(4)->Arg(16);

void disabledLogCall(benchmark::State& state)
{
    auto logger = Logger4CXX::create("Veltora.Bench.Disabled");
    Logger4CXX::setLogLevel("Veltora.Bench.Disabled", Logger::ERROR);
    uint64_t frame = 0;
    for (auto _ : state) {
        // With the category at ERROR the message is not built, so ++frame does not run and the
        // loop times little more than the level check.
        VELTORA_LOG_DEBUG(logger, "SESSION[bench] frame " << ++frame << " of " << 188 << " bytes");
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(frame);
}
BENCHMARK(disabledLogCall);

} // namespace
