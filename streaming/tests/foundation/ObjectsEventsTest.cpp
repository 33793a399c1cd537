// The object model, the exceptions and the delivery of events to listeners.
#include "CancelException.h"
#include "Event.h"
#include "EventBye.h"
#include "EventError.h"
#include "EventListener.h"
#include "EventNotifier.h"
#include "Exception.h"
#include "LibraryLogFile.h"
#include "ObjectBase.h"
#include "ThreadGate.h"
#include "TimeOutException.h"
#include "createObject.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Veltora;

namespace {

// Checks the ground the library's objects stand on: creation through createObject, the exception
// types and their texts, event descriptions, and the delivery of events by EventNotifier. An
// object made by createObject can reach a shared pointer to itself without owning itself. The
// notifier tests register Recorder listeners that write to one journal, so the journal's order
// shows who received which event and when. The notifier does not own its listeners: the tests keep
// them alive through their own shared pointers, and resetting such a pointer plays a listener that
// has died.
class Probe : public ObjectBase {
public:
    explicit Probe(int value) : m_value(value) {}
    // Locking yields an empty pointer when no self was ever set, which is how the copy further
    // down is recognised.
    std::shared_ptr<ObjectBase> self() { return m_self.lock(); }
    int m_value;
};

class FailingProbe : public ObjectBase {
public:
    // The payload exists before the body throws. As construction never completes, the destructor
    // of FailingProbe does not run, and the payload is freed by the destructor of the member.
    FailingProbe() : m_payload(new std::vector<int>(1000)) { throw std::runtime_error("no"); }
    std::unique_ptr<std::vector<int>> m_payload;
};

TEST(ObjectModel, createObjectGivesTheObjectItsSelf)
{
    auto probe = createObject<Probe>(7);
    EXPECT_EQ(7, probe->m_value);
    EXPECT_EQ(probe.get(), probe->self().get());
    EXPECT_EQ(1, probe.use_count()) << "the self reference does not own the object";

    // A copy is a new object, without a self of its own.
    Probe copy(*probe);
    EXPECT_EQ(nullptr, copy.self());

    // Classes outside the tree are made the same way, without the self step.
    auto gate = createObject<ThreadGate>();
    EXPECT_TRUE(gate->isLocked());

    // A throwing constructor leaves nothing allocated (the leak checker
    // watches the member that was already made).
    EXPECT_THROW(createObject<FailingProbe>(), std::runtime_error);
}

TEST(ObjectModel, setSelfWithEmptyPointerStopsTheProgram)
{
    // In this style the child process runs the test binary afresh up to the death statement,
    // instead of carrying on from a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Probe probe(1);
    EXPECT_DEATH(probe.setSelf(nullptr), "empty self pointer");
}

TEST(Exceptions, carryTheirTextWhereverCaught)
{
    struct Case {
        std::function<void()> raise;
        const char* text;
    };
    const std::vector<Case> cases = {
        {[] { throw Exception(""); }, ""},
        {[] { throw Exception("plain"); }, "plain"},
        {[] { throw TimeOutException("ThreadGate::enter, timeout reached"); }, "ThreadGate::enter, timeout reached"},
        {[] { throw CancelException("ThreadQueue is canceled"); }, "ThreadQueue is canceled"},
    };
    for (const Case& c : cases) {
        try {
            c.raise();
            FAIL() << "nothing thrown";
        } catch (const Exception& e) {
            EXPECT_STREQ(c.text, e.what());
        }
        // Raised a second time because the type of the handler is what is tested: hosts that know
        // only std::exception must get the same text.
        try {
            c.raise();
        } catch (const std::exception& e) {
            EXPECT_STREQ(c.text, e.what());
        }
    }
    EXPECT_THROW(throw TimeOutException("t"), TimeOutException);
    EXPECT_THROW(throw CancelException("c"), CancelException);
}

// A host's fault handler throws it; the TS streaming thread catches it by
// its own type, apart from the library's failures.
TEST(Exceptions, segmentationFaultIsATracerNotALibraryFailure)
{
    auto raise = [] { throw SegmentationFault(); };
    EXPECT_THROW(raise(), ExceptionTracer);
    try {
        // The handler for Exception stands first, so a SegmentationFault derived from it would end
        // up there and fail the test.
        raise();
    } catch (const Exception&) {
        FAIL() << "caught as the library's Exception";
    } catch (const std::exception& e) {
        EXPECT_STREQ("Segmentation fault", e.what());
    }
}

TEST(Events, descriptionsAndByeFlags)
{
    EventError error("relay 3 lost its source", 3);
    EXPECT_STREQ("relay 3 lost its source", error.getDescription());
    EXPECT_EQ(3u, error.m_code);
    EXPECT_FALSE(error.isBye());
    // An empty text comes back as an empty string, not as a null pointer.
    EXPECT_STREQ("", EventError("", 0).getDescription());
    EventBye bye;
    EXPECT_STREQ("Bye event", bye.getDescription());
    EXPECT_TRUE(bye.isBye());
}

// Writes "<name>:<description>" to a shared journal for every event.
class Recorder : public EventListener {
public:
    Recorder(std::string name, std::vector<std::string>& journal, std::function<void()> onReceive = nullptr)
        : m_name(std::move(name)), m_journal(journal), m_onReceive(std::move(onReceive))
    {
    }
    void receive(std::shared_ptr<Event> event) override
    {
        // The entry is written before the callback runs, so a listener whose callback throws still
        // shows up in the journal.
        m_journal.push_back(m_name + ":" + event->getDescription());
        if (m_onReceive)
            m_onReceive();
    }

private:
    std::string m_name;
    // Held by reference, so the journal must outlive the recorder; the tests declare it first for
    // that reason.
    std::vector<std::string>& m_journal;
    std::function<void()> m_onReceive;
};

std::shared_ptr<Event> errorEvent(const std::string& text)
{
    return createObject<EventError>(text, 0);
}

TEST(Notifier, broadcastReachesLiveListenersInOrderAndForgetsDeadOnes)
{
    std::vector<std::string> journal;
    auto notifier = createObject<EventNotifier>();
    notifier->broadcast(errorEvent("nobody")); // no listener: nothing happens

    auto a = std::make_shared<Recorder>("a", journal);
    auto b = std::make_shared<Recorder>("b", journal);
    auto c = std::make_shared<Recorder>("c", journal);
    notifier->registerListener(a);
    notifier->registerListener(b);
    // A second registration is not merged with the first: it takes a place of its own, and a
    // receives each broadcast twice.
    notifier->registerListener(a);
    notifier->registerListener(c);
    b.reset();
    EXPECT_EQ(4u, notifier->getListenersCount()) << "a dead listener counts until the next walk";

    notifier->broadcast(errorEvent("e1"));
    // The entries were a, b, a, c. The walk skips the dead b and removes it, which leaves three,
    // served in the order of registration.
    EXPECT_EQ((std::vector<std::string>{"a:e1", "a:e1", "c:e1"}), journal);
    EXPECT_EQ(3u, notifier->getListenersCount());
    EXPECT_EQ(1, a.use_count()) << "registration does not own the listener";
}

TEST(Notifier, byeSendsOneByeAndEmptiesTheList)
{
    std::vector<std::string> journal;
    std::vector<bool> byeFlags;
    auto notifier = createObject<EventNotifier>();
    auto a = std::make_shared<Recorder>("a", journal);
    auto c = std::make_shared<Recorder>("c", journal);
    notifier->registerListener(a);
    notifier->registerListener(c);

    notifier->bye();
    EXPECT_EQ((std::vector<std::string>{"a:Bye event", "c:Bye event"}), journal);
    EXPECT_EQ(0u, notifier->getListenersCount());
    // The list is empty by now, so neither this bye nor the broadcast after it adds to the two
    // entries in the journal.
    notifier->bye();
    notifier->broadcast(errorEvent("late"));
    EXPECT_EQ(2u, journal.size()) << "after bye nobody is reached";
}

TEST(Notifier, copyListenersSharesTheLiveOnes)
{
    std::vector<std::string> journal;
    auto source = createObject<EventNotifier>();
    auto target = createObject<EventNotifier>();
    auto a = std::make_shared<Recorder>("a", journal);
    auto dead = std::make_shared<Recorder>("dead", journal);
    source->registerListener(a);
    source->registerListener(dead);
    dead.reset();

    // Only live listeners are taken over, and the dead entry is removed from the source as well,
    // so its count goes from 2 to 1.
    source->copyListeners(target);
    EXPECT_EQ(1u, source->getListenersCount());
    EXPECT_EQ(1u, target->getListenersCount());
    source->broadcast(errorEvent("from source"));
    target->broadcast(errorEvent("from target"));
    // The listener is now registered with both notifiers, so a broadcast from either one reaches
    // it.
    EXPECT_EQ((std::vector<std::string>{"a:from source", "a:from target"}), journal);

    // Onto itself or onto nothing: no change, no deadlock.
    source->copyListeners(source);
    source->copyListeners(nullptr);
    EXPECT_EQ(1u, source->getListenersCount());
}

TEST(Notifier, throwingListenerDoesNotKeepTheEventFromTheOthers)
{
    LibraryLogFile log;
    std::vector<std::string> journal;
    auto notifier = createObject<EventNotifier>();
    auto a = std::make_shared<Recorder>("a", journal);
    // Placed between a and c, so that the test can tell a walk that goes on after the failure from
    // one that stops there.
    auto thrower = std::make_shared<Recorder>("thrower", journal, [] { throw std::runtime_error("listener broke"); });
    auto c = std::make_shared<Recorder>("c", journal);
    notifier->registerListener(a);
    notifier->registerListener(thrower);
    notifier->registerListener(c);

    try {
        notifier->broadcast(errorEvent("e"));
        FAIL() << "the failure must reach the caller";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("listener broke", e.what());
    }
    // The exception reaches the caller only after the walk is over: c stands behind the thrower
    // and still has its entry.
    EXPECT_EQ((std::vector<std::string>{"a:e", "thrower:e", "c:e"}), journal);
    // Throwing does not cost a listener its registration.
    EXPECT_EQ(3u, notifier->getListenersCount());
    EXPECT_NE(std::string::npos,
              log.text().find("ERROR|Veltora.StreamingManager|EventNotifier::broadcast -> a listener failed on "
                              "\"e\": listener broke\n"))
        << log.text();

    // A bye that a listener refused leaves the list as it was.
    EXPECT_THROW(notifier->bye(), std::runtime_error);
    EXPECT_EQ(3u, notifier->getListenersCount());
    // The bye went on to c as well, although the thrower before it had failed. As the list was
    // kept, a later bye would reach the same listeners again.
    EXPECT_EQ("c:Bye event", journal.back());
    EXPECT_NE(std::string::npos, log.text().find("a listener failed on \"Bye event\": listener broke\n")) << log.text();
}

// A listener drops the last owner of the notifier while it is delivering.
TEST(Notifier, survivesItsLastOwnerLettingGoDuringDelivery)
{
    // Both ways of delivery are run, since each walks the list and has to outlast the loss of its
    // owner.
    for (bool viaBye : {false, true}) {
        std::vector<std::string> journal;
        std::shared_ptr<EventNotifier> notifier = createObject<EventNotifier>();
        std::weak_ptr<EventNotifier> watch = notifier;
        // The capture is by reference, so the callback resets the test's own pointer, the one
        // strong reference the test holds.
        auto releaser = std::make_shared<Recorder>("releaser", journal, [&notifier] { notifier.reset(); });
        auto after = std::make_shared<Recorder>("after", journal);
        notifier->registerListener(releaser);
        notifier->registerListener(after);

        // The raw pointer lets the call start without adding an owner. From the reset on, only the
        // notifier itself can keep its memory valid until the delivery ends.
        EventNotifier* raw = notifier.get();
        if (viaBye)
            raw->bye();
        else
            raw->broadcast(errorEvent("e"));
        EXPECT_EQ(2u, journal.size()) << "the listener behind the releaser still gets the event";
        // An expired watch shows that the notifier's hold on itself ended with the call; a
        // reference kept for longer would be a leak.
        EXPECT_TRUE(watch.expired()) << "released once the delivery is over";
    }
}

TEST(Notifier, nullListenerIsHarmless)
{
    auto notifier = createObject<EventNotifier>();
    notifier->registerListener(nullptr);
    // The null pointer takes a place in the list like any other entry, and the next broadcast
    // removes it as it does a dead listener.
    EXPECT_EQ(1u, notifier->getListenersCount());
    notifier->broadcast(errorEvent("e"));
    EXPECT_EQ(0u, notifier->getListenersCount());
}

} // namespace
