#include "EventNotifier.h"

#include "EventBye.h"
#include "Logger4CXX.h"
#include "createObject.h"

#include <exception>

namespace Veltora {

namespace {

// A notifier owns no logger; a listener's failure goes to the category of
// the library's failure reports.
const std::shared_ptr<Logger>& failureLogger()
{
    static const std::shared_ptr<Logger> logger = Logger4CXX::create("Veltora.StreamingManager");
    return logger;
}

void logListenerFailure(const Event& event, std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        VELTORA_LOG_ERROR(failureLogger(), "EventNotifier::broadcast -> a listener failed on \""
                                               << event.getDescription() << "\": " << e.what());
    } catch (...) {
        VELTORA_LOG_ERROR(failureLogger(), "EventNotifier::broadcast -> a listener failed on \""
                                               << event.getDescription() << "\": unknown exception");
    }
}

} // namespace

EventNotifier::EventNotifier() = default;

EventNotifier::~EventNotifier() = default;

template <typename Visit>
void EventNotifier::forEachLiveListener(Visit visit)
{
    for (auto entry = m_listeners.begin(); entry != m_listeners.end();) {
        std::shared_ptr<EventListener> listener = entry->lock();
        if (!listener) {
            entry = m_listeners.erase(entry);
            continue;
        }
        visit(listener);
        ++entry;
    }
}

void EventNotifier::registerListener(std::shared_ptr<EventListener> listener)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_listeners.push_back(listener);
}

void EventNotifier::copyListeners(std::shared_ptr<EventNotifier> target)
{
    // Onto itself it would deadlock on its own mutex.
    if (!target || target.get() == this)
        return;
    std::shared_ptr<ObjectBase> keepAlive = m_self.lock();
    std::lock_guard<std::mutex> lock(m_mutex);
    forEachLiveListener(
        [&target](const std::shared_ptr<EventListener>& listener) { target->registerListener(listener); });
}

void EventNotifier::broadcast(std::shared_ptr<Event> event)
{
    // A listener may release the last owner of this notifier from receive;
    // the notifier then lives until this walk is over.
    std::shared_ptr<ObjectBase> keepAlive = m_self.lock();
    std::exception_ptr firstFailure;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        forEachLiveListener([&event, &firstFailure](const std::shared_ptr<EventListener>& listener) {
            try {
                listener->receive(event);
            } catch (...) {
                logListenerFailure(*event, std::current_exception());
                if (!firstFailure)
                    firstFailure = std::current_exception();
            }
        });
    }
    if (firstFailure)
        std::rethrow_exception(firstFailure);
}

void EventNotifier::bye()
{
    std::shared_ptr<ObjectBase> keepAlive = m_self.lock();
    // A failure leaves the list as it is and reaches the caller.
    broadcast(createObject<EventBye>());
    std::lock_guard<std::mutex> lock(m_mutex);
    m_listeners.clear();
}

unsigned EventNotifier::getListenersCount()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<unsigned>(m_listeners.size());
}

} // namespace Veltora
