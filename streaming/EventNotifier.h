#pragma once
// A list of weak listener references and the delivery of events to them.
//
// Any thread may call any operation; each holds m_mutex for its whole run.
// Lock order: this notifier's mutex, then whatever a listener takes inside
// receive; copyListeners takes the source's mutex before the target's.

#include "Event.h"
#include "EventListener.h"
#include "ObjectBase.h"

#include <list>
#include <memory>
#include <mutex>

namespace Veltora {

class EventNotifier : public ObjectBase {
public:
    EventNotifier();
    // Sends nothing.
    ~EventNotifier() override;

    // Appends a weak reference (registration never keeps a listener alive).
    // No duplicate check: a listener registered twice receives each event
    // twice. Waits for a broadcast in progress, which therefore does not
    // reach the new listener.
    virtual void registerListener(std::shared_ptr<EventListener> listener);

    // Registers every live listener of this notifier with `target` (through
    // its registerListener) and drops this notifier's expired entries. An
    // empty target, or this notifier itself, changes nothing.
    virtual void copyListeners(std::shared_ptr<EventNotifier> target);

    // Calls receive(event) of every live listener, in registration order, on
    // the calling thread, and drops expired entries. A listener that throws
    // is logged (ERROR, "Veltora.StreamingManager") and does not keep the
    // event from the listeners after it: once every live listener has had
    // the event, the first failure is rethrown to the caller (the mutex is
    // released by then). Safe when a listener drops the last owner of this
    // notifier while it runs (objects made by createObject).
    virtual void broadcast(std::shared_ptr<Event> event);

    // Broadcasts one new EventBye (through the virtual broadcast), then
    // empties the list. When a listener threw, the list stays as it is and
    // the failure is rethrown as by broadcast.
    virtual void bye();

    // Entries in the list, expired ones included until the next broadcast or
    // copyListeners drops them.
    virtual unsigned getListenersCount();

protected:
    std::list<std::weak_ptr<EventListener>> m_listeners;
    std::mutex m_mutex; // guards m_listeners

private:
    // With m_mutex held: calls visit(listener) for every live listener, in
    // registration order, and erases the expired entries on the way.
    template <typename Visit>
    void forEachLiveListener(Visit visit);
};

} // namespace Veltora
