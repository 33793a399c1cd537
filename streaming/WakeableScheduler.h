#pragma once
// A live555 task scheduler whose loop any thread can wake at once, through
// an eventfd that the loop watches beside its sockets.
//
// live555's own scheduler notices a raised watch variable or a triggered
// event only when select() returns, so it ticks every 10 ms (its
// granularity) to look. A loop whose outside events all come through
// wake() -- breakLoop() for a watch variable, triggerEvent(), a LoopWake
// handle -- can sleep until its next task or socket instead: make it with
// granularity 0. With a granularity it still ticks, and wake() only cuts a
// wait short. When no eventfd can be made (no descriptor left) the
// scheduler ticks every 10 ms whatever granularity it was given, and
// wake() does nothing.
//
// Watchers: objects on the loop's thread that wait for a producer on
// another thread (a stream source for its listener's frames) register
// here; after each wake the loop calls every watcher's woken(), which looks
// at its own state and schedules what it needs.
//
// Writing holds: a socket whose output waits for room (a frame of RTP
// interleaved in an RTSP connection, partly written) is watched for
// writability beside the handler live555 keeps for it (one per socket),
// and that handler is set aside meanwhile: the socket's reading pauses, so
// that nothing live555 writes in answer to what it reads (an RTSP response)
// can land inside the waiting output. Handlers live555 sets for the socket
// during the hold are kept, and the last one takes over when it ends.
//
// Threads: wake(), breakLoop() and triggerEvent() from any thread, never
// blocking; LoopWake::wake() from any thread, also after the scheduler is
// gone; the rest on the loop's thread (or before the loop runs). Made by
// createNew, deleted by its owner after the loop has ended.

#include <BasicUsageEnvironment.hh>

#include <atomic>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace Veltora {

class WakeableScheduler : public BasicTaskScheduler {
public:
    // The wake of one loop as a handle a producer may keep: it stays valid
    // (and harmless) after the scheduler is gone.
    class LoopWake {
    public:
        LoopWake();
        ~LoopWake();
        LoopWake(const LoopWake&) = delete;
        LoopWake& operator=(const LoopWake&) = delete;

        // Any thread, never blocks: the loop's select() returns. One write
        // per wake-up of the loop, however many producers call it before.
        void wake();
        int fd() const { return m_fd; }
        // Loop thread: takes the pending wake; true when there was one.
        bool take();

    private:
        int m_fd;
        std::atomic<bool> m_pending{false};
    };

    // Loop thread: told after each wake of the loop. woken() must not add
    // or remove watchers; it looks and schedules.
    class Watcher {
    public:
        virtual ~Watcher() = default;
        virtual void woken() = 0;
    };

    // `maxSchedulerGranularity` as live555's (µs; 0: no tick). `wake`: a
    // handle made before the scheduler (its owner wakes through it also
    // when no scheduler exists); a new one when null.
    static WakeableScheduler* createNew(unsigned maxSchedulerGranularity,
                                        std::shared_ptr<LoopWake> wake = nullptr);
    ~WakeableScheduler() override;

    // Any thread: the loop's select() returns now.
    void wake();
    // Any thread: raises `watch` and wakes the loop, so that a doEventLoop
    // on it returns now.
    void breakLoop(EventLoopWatchVariable& watch);
    // live555's trigger, followed by a wake (any thread, as live555 allows).
    void triggerEvent(EventTriggerId eventTriggerId, void* clientData = nullptr) override;
    // live555's loop: one step after another until `watchVariable` is raised
    // (the loop's thread). Written here because the card root's live555
    // library exports it under another watch-variable type than its headers
    // declare, so a call the compiler resolves directly would not link.
    void doEventLoop(EventLoopWatchVariable* watchVariable = nullptr) override;
    // One turn of the loop (the loop's thread): live555's step (one select(),
    // a readable socket, a triggered event, a due task), then, when tasks
    // are due already (the loop is behind), every other socket that is
    // ready, then the tasks that are due by then or fall due meanwhile, up
    // to MAX_TASKS_PER_STEP in all, until `watchVariable` is raised. live555
    // runs one task a select(): a chain of tasks that answer one another (a
    // timer, the sink it wakes, the zero-delay answers behind) would cost a
    // select() each.
    void step(EventLoopWatchVariable* watchVariable = nullptr);
    static constexpr unsigned MAX_TASKS_PER_STEP = 16;

    // A loop with nothing to hurry for (a relay no one watches) may rest:
    // while `idle` says so, the loop sleeps up to its rest (cut short by
    // wake() or a task falling due), then handles all that came meanwhile
    // back to back, so it wakes once per rest instead of once per datagram.
    // The rest starts short and grows while a drain finds little waiting,
    // and shrinks when it finds much, so that a fast stream does not fill
    // its socket's buffer meanwhile. Null: no rest (the default). Loop
    // thread.
    void setRest(std::function<bool()> idle);
    static constexpr int64_t REST_MAX_US = 200000;
    static constexpr int64_t REST_MIN_US = 5000;
    static constexpr unsigned REST_DRAIN_MOST = 32; // handlers one drain should call at most
    // Rests begun so far (any thread).
    unsigned long restsTaken() const { return m_rests.load(); }

    // Loop thread: whether a socket that a handler reads (other than the
    // loop's wake) holds input that the loop has not taken yet.
    bool inputWaiting();

    // Whether wake() works (false: the loop ticks every 10 ms instead).
    bool canWake() const { return m_wake->fd() >= 0; }
    const std::shared_ptr<LoopWake>& loopWake() const { return m_wake; }

    // Loop thread. A watcher is told of every wake until it is removed.
    void addWatcher(Watcher* watcher);
    void removeWatcher(Watcher* watcher);

    // The wakeable scheduler of `scheduler`, or null when it is another kind.
    static WakeableScheduler* of(TaskScheduler& scheduler);

    // Watches of sockets whose handling live555 ends by itself, telling no
    // one: an RTSP client closes its connection when a read fails or the
    // server closes it, and the RTP-over-TCP reader before it. Whenever the
    // handling of a watched socket is turned off, `told(clientData)` runs
    // as a task of its own, after the live555 call that turned it off has
    // returned; it looks for itself whether the socket is gone (its
    // handling is also turned off when it passes from one reader to
    // another). Until unwatchSocket. Loop thread.
    void watchSocket(int socketNum, TaskFunc* told, void* clientData);
    void unwatchSocket(int socketNum, void* clientData);
    void setBackgroundHandling(int socketNum, int conditionSet, BackgroundHandlerProc* handlerProc,
                               void* clientData) override;

    // Loop thread. Holds `socket` for writing: `writable` is called each
    // time it can take data, until releaseForWriting (which `writable` may
    // call); its own handler is set aside meanwhile. A second hold of a held
    // socket replaces `writable`. The owner releases the hold before the
    // socket closes.
    void holdForWriting(int socket, std::function<void()> writable);
    // Hands the socket back to its own handler (the last one live555 set).
    void releaseForWriting(int socket);
    bool heldForWriting(int socket) const;

protected:
    WakeableScheduler(unsigned maxSchedulerGranularity, std::shared_ptr<LoopWake> wake);

    // Moving a held socket's handling ends the hold first.
    void moveSocketHandling(int oldSocketNum, int newSocketNum) override;

private:
    struct WriteHold {
        int socket;
        std::function<void()> writable;
        // The socket's own handler, as live555 last set it.
        int conditions = 0;
        BackgroundHandlerProc* handler = nullptr;
        void* clientData = nullptr;
    };
    static void readable(void* clientData, int mask);
    static void tellSocketWatches(void* clientData);
    static void holdWritable(void* clientData, int mask);
    // Sleeps until the rest is over, the loop is woken or a task falls due.
    void rest();
    // One turn of a drain, without waiting: a due task, and the handler of
    // every socket that is ready. False when there was nothing.
    bool drainStep();
    // The handler of every socket that is ready now (one select(), without
    // waiting), once each; how many were called.
    unsigned serveReadySockets();

    std::shared_ptr<LoopWake> m_wake;
    std::vector<Watcher*> m_watchers;
    bool m_telling = false; // inside the walk of the watchers
    std::function<bool()> m_idle;
    int64_t m_restUs = REST_MIN_US;
    bool m_draining = false;  // after a rest: handling what came meanwhile
    unsigned m_drained = 0;   // handlers called in the drain so far
    std::vector<std::pair<int, int>> m_ready; // the room of serveReadySockets' ready list
    std::atomic<unsigned long> m_rests{0};
    struct SocketWatch {
        int socketNum;
        TaskFunc* told;
        void* clientData;
        bool due; // its handling was turned off since it was last told
    };
    std::vector<SocketWatch> m_socketWatches;
    TaskToken m_socketWatchTask = nullptr;
    std::vector<std::shared_ptr<WriteHold>> m_writeHolds;
};

} // namespace Veltora
