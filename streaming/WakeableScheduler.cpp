#include "WakeableScheduler.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

namespace Veltora {

namespace {

// The tick of a loop that cannot be woken (µs): live555's own default.
constexpr unsigned FALLBACK_GRANULARITY_US = 10000;

} // namespace

WakeableScheduler::LoopWake::LoopWake() : m_fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

WakeableScheduler::LoopWake::~LoopWake()
{
    if (m_fd >= 0)
        close(m_fd);
}

void WakeableScheduler::LoopWake::wake()
{
    if (m_fd < 0)
        return;
    // A wake still to be taken covers this one: the loop looks at everything
    // after it takes it (take() reads the flag last).
    if (m_pending.exchange(true, std::memory_order_acq_rel))
        return;
    const uint64_t one = 1;
    ssize_t written;
    do
        written = write(m_fd, &one, sizeof one);
    while (written < 0 && errno == EINTR);
}

bool WakeableScheduler::LoopWake::take()
{
    if (m_fd < 0)
        return false;
    uint64_t count = 0; // EAGAIN when the writes were taken already
    ssize_t got;
    do
        got = read(m_fd, &count, sizeof count);
    while (got < 0 && errno == EINTR);
    // After the read: a wake that found the flag still raised left its
    // producer's work to be seen from here on.
    return m_pending.exchange(false, std::memory_order_acq_rel) || got > 0;
}

WakeableScheduler* WakeableScheduler::createNew(unsigned maxSchedulerGranularity, std::shared_ptr<LoopWake> wake)
{
    if (!wake)
        wake = std::make_shared<LoopWake>();
    const unsigned granularity =
        wake->fd() >= 0 || maxSchedulerGranularity != 0 ? maxSchedulerGranularity : FALLBACK_GRANULARITY_US;
    return new WakeableScheduler(granularity, std::move(wake));
}

WakeableScheduler::WakeableScheduler(unsigned maxSchedulerGranularity, std::shared_ptr<LoopWake> wake)
    : BasicTaskScheduler(maxSchedulerGranularity), m_wake(std::move(wake))
{
    if (m_wake->fd() >= 0)
        setBackgroundHandling(m_wake->fd(), SOCKET_READABLE, readable, this);
}

WakeableScheduler::~WakeableScheduler()
{
    if (m_wake->fd() >= 0)
        disableBackgroundHandling(m_wake->fd());
}

void WakeableScheduler::wake()
{
    m_wake->wake();
}

void WakeableScheduler::breakLoop(EventLoopWatchVariable& watch)
{
    watch = 1;
    m_wake->wake();
}

void WakeableScheduler::triggerEvent(EventTriggerId eventTriggerId, void* clientData)
{
    BasicTaskScheduler::triggerEvent(eventTriggerId, clientData);
    m_wake->wake();
}

void WakeableScheduler::doEventLoop(EventLoopWatchVariable* watchVariable)
{
    while (watchVariable == nullptr || *watchVariable == 0)
        step(watchVariable);
}

void WakeableScheduler::step(EventLoopWatchVariable* watchVariable)
{
    SingleStep(0);
    // Bounded: a task that re-arms itself at zero delay must leave the
    // sockets their turn.
    for (unsigned task = 1; task < MAX_TASKS_PER_STEP; ++task) {
        if ((watchVariable != nullptr && *watchVariable != 0) || fDelayQueue.timeToNextAlarm() != DELAY_ZERO)
            return;
        fDelayQueue.handleAlarm();
    }
}

void WakeableScheduler::addWatcher(Watcher* watcher)
{
    if (watcher != nullptr && std::find(m_watchers.begin(), m_watchers.end(), watcher) == m_watchers.end())
        m_watchers.push_back(watcher);
}

void WakeableScheduler::removeWatcher(Watcher* watcher)
{
    const auto it = std::find(m_watchers.begin(), m_watchers.end(), watcher);
    if (it == m_watchers.end())
        return;
    if (m_telling)
        *it = nullptr; // compacted after the walk
    else
        m_watchers.erase(it);
}

WakeableScheduler* WakeableScheduler::of(TaskScheduler& scheduler)
{
    return dynamic_cast<WakeableScheduler*>(&scheduler);
}

void WakeableScheduler::readable(void* clientData, int)
{
    auto* self = static_cast<WakeableScheduler*>(clientData);
    if (!self->m_wake->take() || self->m_watchers.empty())
        return;
    self->m_telling = true;
    const size_t count = self->m_watchers.size();
    for (size_t i = 0; i < count; ++i)
        if (self->m_watchers[i] != nullptr)
            self->m_watchers[i]->woken();
    self->m_telling = false;
    self->m_watchers.erase(std::remove(self->m_watchers.begin(), self->m_watchers.end(), nullptr),
                           self->m_watchers.end());
}

} // namespace Veltora
