#pragma once
// The streaming watchdog: a worker that asks one StreamingControl, every
// period, whether it still answers (isAlive(10)), and ends the whole
// process when it does not answer four times in a row: three FATAL lines,
// the crash flag file (crashFlagPath()) made anew and empty, then abort()
// without unwinding. The ES manager makes one when its server starts.
//
// The watch starts with setControl: a grace of up to 60 s (the control's
// own start-up), then a check, and after each answered check a wait of one
// period. Failed checks follow each other at once. Every wait follows the
// card's time scale and ends at once when a message is posted to the
// worker (stop, or the destructor's EXIT); an isAlive call in progress is
// not interrupted.
//
// Threads: construct and setControl on the host or command thread; the
// watch and its isAlive calls run on the watchdog's own thread. The control
// is held weakly (strongly during one check only), so the watchdog never
// keeps its manager alive. Made with createObject.

#include "Logger.h"
#include "ThreadWorker.h"

#include <cstdint>
#include <memory>

namespace Veltora {

class StreamingControl;

class WatchDogThread : public ThreadWorker {
public:
    // Starts the worker thread (ThreadWorker: up to 5 s); no watch yet.
    WatchDogThread(std::shared_ptr<Logger> logger, const char* name, uint32_t periodSeconds);
    // Ends the watch (at once, or once a running isAlive returns) and
    // the thread (ThreadWorker: up to 30 s each).
    ~WatchDogThread() override;

    // Watches `control`: posts WORK and waits until the watch took it (at
    // once). Refused, with an ERROR line, while a watched control lives.
    void setControl(std::shared_ptr<StreamingControl> control);

    // The watch, on the watchdog's thread.
    void threadDoWork(std::shared_ptr<ThreadMessage> message) override;

    // Four failed checks in a row end the process.
    static constexpr uint32_t MAX_FAILURES = 4;
    // Start-up grace and waits: passes of 100 ms.
    static constexpr uint32_t GRACE_PASSES = 600;
    static constexpr uint32_t PASS_MS = 100;
    // What the watch asks of the control: an answer within this many seconds.
    static constexpr uint32_t ALIVE_SECONDS = 10;

private:
    // Sleeps `passes` passes of 100 ms; a message to the worker ends it at once.
    void waitPasses(uint32_t passes);
    // Logs the end, leaves the crash flag and aborts the process.
    [[noreturn]] void declareFrozen();

    uint32_t m_periodMs;
    std::weak_ptr<StreamingControl> m_control;
};

// Deletes the crash flag file and makes it anew, empty, mode 0644. The new
// file is created exclusively and without following a symbolic link, so that
// a link planted at its path in a shared /tmp redirects nothing. True when
// the file was made. Any thread.
bool leaveCrashFlag();

} // namespace Veltora
