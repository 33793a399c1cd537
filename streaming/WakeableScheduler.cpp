#include "WakeableScheduler.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/select.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <HandlerSet.hh>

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
    unscheduleDelayedTask(m_socketWatchTask);
    m_socketWatches.clear();
    if (m_wake->fd() >= 0)
        disableBackgroundHandling(m_wake->fd());
}

void WakeableScheduler::watchSocket(int socketNum, TaskFunc* told, void* clientData)
{
    unwatchSocket(socketNum, clientData);
    m_socketWatches.push_back({socketNum, told, clientData, false});
}

void WakeableScheduler::unwatchSocket(int socketNum, void* clientData)
{
    m_socketWatches.erase(std::remove_if(m_socketWatches.begin(), m_socketWatches.end(),
                                         [&](const SocketWatch& watch) {
                                             return watch.socketNum == socketNum && watch.clientData == clientData;
                                         }),
                          m_socketWatches.end());
}

void WakeableScheduler::setBackgroundHandling(int socketNum, int conditionSet, BackgroundHandlerProc* handlerProc,
                                              void* clientData)
{
    bool held = false;
    for (const auto& hold : m_writeHolds)
        if (hold->socket == socketNum) {
            // Kept for the release; the hold's own handler stays set.
            hold->conditions = conditionSet;
            hold->handler = conditionSet != 0 ? handlerProc : nullptr;
            hold->clientData = conditionSet != 0 ? clientData : nullptr;
            held = true;
            break;
        }
    if (!held)
        BasicTaskScheduler::setBackgroundHandling(socketNum, conditionSet, handlerProc, clientData);
    if (conditionSet != 0)
        return;
    bool due = false;
    for (SocketWatch& watch : m_socketWatches)
        if (watch.socketNum == socketNum)
            due = watch.due = true;
    // Not from here: live555 is inside the socket's reader, perhaps
    // deleting it.
    if (due && m_socketWatchTask == nullptr)
        m_socketWatchTask = scheduleDelayedTask(0, tellSocketWatches, this);
}

void WakeableScheduler::tellSocketWatches(void* clientData)
{
    auto* self = static_cast<WakeableScheduler*>(clientData);
    self->m_socketWatchTask = nullptr;
    std::vector<SocketWatch> due;
    for (SocketWatch& watch : self->m_socketWatches)
        if (watch.due) {
            watch.due = false;
            due.push_back(watch);
        }
    // A told one may unwatch, or watch, meanwhile: each is told only while
    // it is still watched.
    for (const SocketWatch& told : due) {
        const bool watched = std::any_of(self->m_socketWatches.begin(), self->m_socketWatches.end(),
                                         [&](const SocketWatch& watch) {
                                             return watch.socketNum == told.socketNum &&
                                                    watch.clientData == told.clientData;
                                         });
        if (watched)
            told.told(told.clientData);
    }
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

void WakeableScheduler::setRest(std::function<bool()> idle)
{
    m_idle = std::move(idle);
    m_restUs = REST_MIN_US;
    m_draining = false;
}

void WakeableScheduler::rest()
{
    ++m_rests;
    int64_t us = m_restUs;
    const DelayInterval next = fDelayQueue.timeToNextAlarm();
    if (next.seconds() < us / 1000000 + 1)
        us = std::min<int64_t>(us, static_cast<int64_t>(next.seconds()) * 1000000 + next.useconds());
    if (us <= 0 || m_wake->fd() < 0)
        return;
    pollfd wake{m_wake->fd(), POLLIN, 0};
    poll(&wake, 1, static_cast<int>((us + 999) / 1000));
}

bool WakeableScheduler::drainStep()
{
    bool handled = false;
    if (fDelayQueue.timeToNextAlarm() == DELAY_ZERO) {
        fDelayQueue.handleAlarm();
        handled = true;
    }
    const unsigned called = serveReadySockets();
    m_drained += called;
    return handled || called > 0;
}

unsigned WakeableScheduler::serveReadySockets()
{
    fd_set readSet = fReadSet;
    fd_set writeSet = fWriteSet;
    fd_set exceptionSet = fExceptionSet;
    timeval none{0, 0};
    if (select(fMaxNumSockets, &readSet, &writeSet, &exceptionSet, &none) <= 0)
        return 0;
    // Every socket that is ready, from this one select(): the handlers were
    // found first, as one of them may remove another. The list's room is
    // kept from one turn to the next (a drain makes a select() per round of
    // datagrams): taken here and handed back at the end, so that a handler
    // that runs a loop of its own on this scheduler uses another.
    std::vector<std::pair<int, int>> ready;
    ready.swap(m_ready);
    ready.clear();
    HandlerIterator all(*fHandlers);
    while (HandlerDescriptor* handler = all.next()) {
        const int socket = handler->socketNum;
        int mask = 0;
        if (FD_ISSET(socket, &readSet) && (handler->conditionSet & SOCKET_READABLE))
            mask |= SOCKET_READABLE;
        if (FD_ISSET(socket, &writeSet) && (handler->conditionSet & SOCKET_WRITABLE))
            mask |= SOCKET_WRITABLE;
        if (FD_ISSET(socket, &exceptionSet) && (handler->conditionSet & SOCKET_EXCEPTION))
            mask |= SOCKET_EXCEPTION;
        if (mask != 0)
            ready.emplace_back(socket, mask);
    }
    unsigned called = 0;
    for (const auto& [socket, mask] : ready) {
        HandlerIterator still(*fHandlers);
        while (HandlerDescriptor* handler = still.next()) {
            if (handler->socketNum != socket)
                continue;
            if (handler->handlerProc != nullptr) {
                (*handler->handlerProc)(handler->clientData, mask);
                ++called;
            }
            break;
        }
    }
    m_ready.swap(ready);
    return called;
}

bool WakeableScheduler::inputWaiting()
{
    fd_set readSet = fReadSet;
    if (m_wake->fd() >= 0)
        FD_CLR(m_wake->fd(), &readSet);
    timeval none{0, 0};
    return select(fMaxNumSockets, &readSet, nullptr, nullptr, &none) > 0;
}

void WakeableScheduler::step(EventLoopWatchVariable* watchVariable)
{
    // Event triggers are handled by live555's step only: a loop that uses
    // them does not rest.
    if (m_idle && !fEventTriggersAreBeingUsed && !m_draining && m_idle()) {
        rest();
        m_draining = true;
        m_drained = 0;
    }
    if (m_draining) {
        if (!drainStep()) {
            // Drained: the next rest is as long as this drain allows.
            m_draining = false;
            if (m_drained > REST_DRAIN_MOST)
                m_restUs = std::max(REST_MIN_US, m_restUs / 2);
            else if (m_drained < REST_DRAIN_MOST / 2)
                m_restUs = std::min(REST_MAX_US, m_restUs * 2);
        }
        return;
    }
    SingleStep(0);
    // A loop behind its tasks (some are due already: its thread was kept
    // from a CPU, or a task ran long) serves every other socket that is
    // ready too. live555's turn serves one socket, and this one runs up to
    // MAX_TASKS_PER_STEP tasks: a loop that stayed behind would read a
    // crowd of connections one a turn, the waiting RTSP requests and RTCP
    // receiver reports later and later while the tasks kept up, until
    // live555 reclaimed the sessions as silent. A loop that keeps up serves
    // one a turn, as live555 does.
    if (fDelayQueue.timeToNextAlarm() == DELAY_ZERO)
        serveReadySockets();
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

void WakeableScheduler::holdForWriting(int socket, std::function<void()> writable)
{
    if (socket < 0)
        return;
    for (const auto& hold : m_writeHolds)
        if (hold->socket == socket) {
            hold->writable = std::move(writable);
            return;
        }
    auto hold = std::make_shared<WriteHold>();
    hold->socket = socket;
    hold->writable = std::move(writable);
    HandlerIterator all(*fHandlers);
    while (HandlerDescriptor* handler = all.next())
        if (handler->socketNum == socket) {
            hold->conditions = handler->conditionSet;
            hold->handler = handler->handlerProc;
            hold->clientData = handler->clientData;
            break;
        }
    m_writeHolds.push_back(hold);
    BasicTaskScheduler::setBackgroundHandling(socket, SOCKET_WRITABLE, holdWritable, hold.get());
}

void WakeableScheduler::releaseForWriting(int socket)
{
    for (auto it = m_writeHolds.begin(); it != m_writeHolds.end(); ++it)
        if ((*it)->socket == socket) {
            const std::shared_ptr<WriteHold> hold = *it;
            m_writeHolds.erase(it);
            BasicTaskScheduler::setBackgroundHandling(socket, hold->handler != nullptr ? hold->conditions : 0,
                                                      hold->handler, hold->clientData);
            return;
        }
}

bool WakeableScheduler::heldForWriting(int socket) const
{
    for (const auto& hold : m_writeHolds)
        if (hold->socket == socket)
            return true;
    return false;
}

void WakeableScheduler::moveSocketHandling(int oldSocketNum, int newSocketNum)
{
    // Not done to a socket whose output waits; should it be, the hold ends
    // first and the socket's own handler moves.
    releaseForWriting(oldSocketNum);
    BasicTaskScheduler::moveSocketHandling(oldSocketNum, newSocketNum);
}

void WakeableScheduler::holdWritable(void* clientData, int mask)
{
    if ((mask & SOCKET_WRITABLE) == 0)
        return;
    // The call may end the hold (and with it the record): a copy runs.
    const std::function<void()> writable = static_cast<WriteHold*>(clientData)->writable;
    if (writable)
        writable();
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
