#pragma once
// The logging interface of the library. log4cxx stays behind Logger4CXX, out
// of every other header.
//
// Every log statement tests the level first and builds its text only when
// the level is enabled; the VELTORA_LOG_* macros below do exactly that and
// add the source file, the function signature and the line:
//
//     VELTORA_LOG_DEBUG(logger, "SESSION[" << session << "] RTPRelay::start -> " << state);
//
// The message operand is a chain of `<<` insertions into a string stream; it
// is not evaluated at all when the level is disabled.
// Loggers are shared by every thread and called without a lock of ours;
// thread safety of the output is log4cxx's. An empty logger is a programming
// error: every VELTORA_LOG_* stops the program on one (VELTORA_ASSERT),
// whatever the level.

#include "Assert.h"

#include <sstream>
#include <string>

namespace Veltora {

class Logger {
public:
    // Not in order of severity; the values are what crosses the host's
    // interface.
    enum LogLevel { DEBUG = 0, INFO = 1, ERROR = 2, FATAL = 3, WARN = 4, OFF = 5 };

    explicit Logger(const std::string& name);
    virtual ~Logger();

    // Writes one message at `level` with where it was written from. OFF
    // writes nothing.
    virtual void log(LogLevel level, const std::string& message, const char* file, const char* function,
                     int line) = 0;
    virtual bool isDebugEnabled() = 0;
    virtual bool isWarnEnabled() = 0;
    virtual bool isInfoEnabled() = 0;
    virtual bool isErrorEnabled() = 0;
    virtual bool isFatalEnabled() = 0;

    // "DEBUG", "INFO", "ERROR", "FATAL", "WARN", "OFF"; "" for a value
    // outside the six.
    static const char* logLevelToString(LogLevel level);
    // The level whose text equals `text` exactly (case matters); OFF for any
    // other text, and for a null one.
    static LogLevel stringToLogLevel(const char* text);
    static bool isValidLogLevel(const char* text);

protected:
    std::string m_name; // the category
};

} // namespace Veltora

#define VELTORA_LOG_AT(logger, level, enabledTest, message)                                                    \
    do {                                                                                                         \
        const auto& veltoraLogger_ = (logger);                                                                   \
        VELTORA_ASSERT(veltoraLogger_ != nullptr);                                                               \
        if (veltoraLogger_->enabledTest()) {                                                                     \
            std::ostringstream veltoraText_;                                                                     \
            veltoraText_ << message;                                                                             \
            veltoraLogger_->log(level, veltoraText_.str(), __FILE__, __PRETTY_FUNCTION__, __LINE__);            \
        }                                                                                                        \
    } while (0)

#define VELTORA_LOG_DEBUG(logger, message) VELTORA_LOG_AT(logger, ::Veltora::Logger::DEBUG, isDebugEnabled, message)
#define VELTORA_LOG_INFO(logger, message) VELTORA_LOG_AT(logger, ::Veltora::Logger::INFO, isInfoEnabled, message)
#define VELTORA_LOG_WARN(logger, message) VELTORA_LOG_AT(logger, ::Veltora::Logger::WARN, isWarnEnabled, message)
#define VELTORA_LOG_ERROR(logger, message) VELTORA_LOG_AT(logger, ::Veltora::Logger::ERROR, isErrorEnabled, message)
#define VELTORA_LOG_FATAL(logger, message) VELTORA_LOG_AT(logger, ::Veltora::Logger::FATAL, isFatalEnabled, message)
