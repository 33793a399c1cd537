#include "Management/WatchDogThread.h"

#include "Management/StreamingControl.h"
#include "StreamingGlobals.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace Veltora {

namespace {

const std::string ARROWS(67, '>');

} // namespace

bool leaveCrashFlag()
{
    const std::string path = crashFlagPath();
    // unlink removes a planted link itself, never what it points to.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return false;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    ::fchmod(fd, 0644); // whatever the process's umask
    ::close(fd);
    return true;
}

WatchDogThread::WatchDogThread(std::shared_ptr<Logger> logger, const char* name, uint32_t periodSeconds)
    : ThreadWorker(std::move(logger), name), m_periodMs(periodSeconds * 1000)
{
}

WatchDogThread::~WatchDogThread()
{
    // The watch runs on this class's members and calls: it must end here,
    // before they go, not in ThreadWorker's teardown, when this part of the
    // object is already destroyed. STOP is taken once the watch returns
    // (its next pass, or after an isAlive() of at most ALIVE_SECONDS).
    if (!onOwnThread()) {
        try {
            stop();
        } catch (const std::exception& error) {
            VELTORA_LOG_ERROR(m_logger, "WatchDogThread -> the watch did not end: " << error.what());
        }
    }
    m_control.reset();
}

void WatchDogThread::setControl(std::shared_ptr<StreamingControl> control)
{
    if (!m_control.expired()) {
        VELTORA_LOG_ERROR(m_logger, "WatchDogThread::setControl -> Control already set");
        return;
    }
    VELTORA_LOG_DEBUG(m_logger, "WatchDogThread::setControl -> Adding a control to watch");
    m_control = control;
    work();
}

void WatchDogThread::waitPasses(uint32_t passes)
{
    // The passes' time in one sleep that a message ends at once, rather than
    // a wake-up every pass to look for one.
    if (passes > 0)
        sleepUnlessMessage(passes * PASS_MS);
}

void WatchDogThread::threadDoWork(std::shared_ptr<ThreadMessage> message)
{
    message->signalDone();
    VELTORA_LOG_INFO(m_logger, "WatchDogThread -> LOADED");
    waitPasses(GRACE_PASSES);
    VELTORA_LOG_INFO(m_logger, "WatchDogThread -> STARTING WATCH...");
    uint32_t failures = 0;
    bool keepGoing = true;
    for (;;) {
        const bool messageWaiting = hasMessage();
        if (messageWaiting || !keepGoing) {
            if (messageWaiting)
                VELTORA_LOG_DEBUG(m_logger, "WatchDogThread -> Leaving for new thread message");
            else
                VELTORA_LOG_DEBUG(m_logger, "WatchDogThread -> Done! End of work");
            VELTORA_LOG_INFO(m_logger, "WatchDogThread -> ENDING WATCH");
            return;
        }
        std::shared_ptr<StreamingControl> control = m_control.lock();
        if (!control) {
            VELTORA_LOG_DEBUG(m_logger, "WatchDogThread -> Leaving no more access to streaming control");
            keepGoing = false;
            continue;
        }
        if (control->isAlive(ALIVE_SECONDS)) {
            control.reset();
            waitPasses(m_periodMs / PASS_MS);
            failures = 0;
            continue;
        }
        ++failures;
        VELTORA_LOG_WARN(m_logger, "WatchDogThread -> Streaming manager does not answer requests, check count = "
                                       << failures);
        if (failures >= MAX_FAILURES)
            declareFrozen();
    }
}

void WatchDogThread::declareFrozen()
{
    // FATAL whatever the configured level: these lines explain the abort.
    m_logger->log(Logger::FATAL, ARROWS, __FILE__, __func__, __LINE__);
    m_logger->log(Logger::FATAL, "WatchDogThread -> Streaming manager is frozen, we need to quit now!", __FILE__,
                  __func__, __LINE__);
    m_logger->log(Logger::FATAL, ARROWS, __FILE__, __func__, __LINE__);
    leaveCrashFlag();
    std::abort();
}

} // namespace Veltora
