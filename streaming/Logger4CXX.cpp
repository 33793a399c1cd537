#include "Logger4CXX.h"

#include <log4cxx/file.h>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>
#include <log4cxx/logmanager.h>
#include <log4cxx/propertyconfigurator.h>
#include <log4cxx/spi/location/locationinfo.h>

#include <array>
#include <atomic>
#include <cstdint>

namespace Veltora {

namespace {

// Raised after every change of levels made through this file (configure,
// setLogLevel): a logger's levels as last read from log4cxx stay good until
// it moves. Starts above 0, the generation of a logger that has read none.
std::atomic<uint32_t> levelGeneration{1};

// log4cxx's level values, indexed by LogLevel.
const std::array<int, 6> LOG4CXX_LEVELS = {
    log4cxx::Level::DEBUG_INT, // 10000
    log4cxx::Level::INFO_INT,  // 20000
    log4cxx::Level::ERROR_INT, // 40000
    log4cxx::Level::FATAL_INT, // 50000
    log4cxx::Level::WARN_INT,  // 30000
    log4cxx::Level::OFF_INT,   // 2147483647
};

} // namespace

// The only concrete logger: one log4cxx logger handle per category.
class Logger4CXXPrivate : public Logger4CXX {
public:
    explicit Logger4CXXPrivate(const std::string& category)
        : Logger4CXX(category), m_logger(log4cxx::Logger::getLogger(category))
    {
    }
    ~Logger4CXXPrivate() override { m_logger.reset(); }

    void log(LogLevel level, const std::string& message, const char* file, const char* function, int line) override
    {
        log4cxx::LoggerPtr logger = m_logger;
        logToFile(logger, level, message, file, function, line);
    }
    // From the levels as last read from log4cxx: a test of a disabled level
    // on a busy path (a debug message per TS packet) costs a load, not a
    // walk of log4cxx's hierarchy with its shared pointers.
    bool isDebugEnabled() override { return enabled(DEBUG_BIT); }
    bool isWarnEnabled() override { return enabled(WARN_BIT); }
    bool isInfoEnabled() override { return enabled(INFO_BIT); }
    bool isErrorEnabled() override { return enabled(ERROR_BIT); }
    bool isFatalEnabled() override { return enabled(FATAL_BIT); }

    static int convertToLog4cxxLevel(LogLevel level)
    {
        const auto index = static_cast<unsigned>(level);
        return index < LOG4CXX_LEVELS.size() ? LOG4CXX_LEVELS[index] : log4cxx::Level::OFF_INT;
    }

    static LogLevel convertToLoggerLevel(int value)
    {
        for (unsigned i = 0; i < LOG4CXX_LEVELS.size(); ++i)
            if (LOG4CXX_LEVELS[i] == value)
                return static_cast<LogLevel>(i);
        return OFF;
    }

    static bool checkIfLoggerExist(const char* category)
    {
        return log4cxx::LogManager::exists(category) != nullptr;
    }

    static void setLogLevel(const char* category, LogLevel level)
    {
        log4cxx::Logger::getLogger(category)->setLevel(
            log4cxx::Level::toLevel(convertToLog4cxxLevel(level), log4cxx::LevelPtr()));
        levelGeneration.fetch_add(1, std::memory_order_release);
    }

    static LogLevel getLogLevel(const char* category)
    {
        if (!checkIfLoggerExist(category))
            return OFF;
        log4cxx::LevelPtr level = log4cxx::Logger::getLogger(category)->getEffectiveLevel();
        return level ? convertToLoggerLevel(level->toInt()) : OFF;
    }

    static void enumLoggers(std::vector<std::string>& names)
    {
        for (const log4cxx::LoggerPtr& logger : log4cxx::LogManager::getCurrentLoggers())
            names.push_back(logger->getName());
    }

private:
    static constexpr uint64_t DEBUG_BIT = 1;
    static constexpr uint64_t INFO_BIT = 2;
    static constexpr uint64_t WARN_BIT = 4;
    static constexpr uint64_t ERROR_BIT = 8;
    static constexpr uint64_t FATAL_BIT = 16;

    bool enabled(uint64_t bit)
    {
        const uint32_t generation = levelGeneration.load(std::memory_order_acquire);
        uint64_t levels = m_levels.load(std::memory_order_relaxed);
        if (static_cast<uint32_t>(levels >> 32) != generation) {
            // Read again after a change (or for the first time). A reader
            // racing with a change stores the old generation: the next test
            // reads again.
            levels = static_cast<uint64_t>(generation) << 32 | (m_logger->isDebugEnabled() ? DEBUG_BIT : 0) |
                     (m_logger->isInfoEnabled() ? INFO_BIT : 0) | (m_logger->isWarnEnabled() ? WARN_BIT : 0) |
                     (m_logger->isErrorEnabled() ? ERROR_BIT : 0) | (m_logger->isFatalEnabled() ? FATAL_BIT : 0);
            m_levels.store(levels, std::memory_order_relaxed);
        }
        return (levels & bit) != 0;
    }

    // Message, source file and line go to log4cxx; the function signature
    // is not passed on.
    static void logToFile(const log4cxx::LoggerPtr& logger, LogLevel level, const std::string& message,
                          const char* file, const char* /*function*/, int line)
    {
        const char* fileName = file != nullptr ? file : "";
        const log4cxx::spi::LocationInfo where(fileName, log4cxx::spi::LocationInfo::calcShortFileName(fileName),
                                               "", line);
        switch (level) {
        case DEBUG: logger->debug(message, where); break;
        case INFO: logger->info(message, where); break;
        case ERROR: logger->error(message, where); break;
        case FATAL: logger->fatal(message, where); break;
        case WARN: logger->warn(message, where); break;
        case OFF: break;
        }
    }

    log4cxx::LoggerPtr m_logger;
    // The generation (high half) and the enabled bits of the levels last read.
    std::atomic<uint64_t> m_levels{0};
};

Logger4CXX::Logger4CXX(const std::string& category) : Logger(category) {}

std::shared_ptr<Logger> Logger4CXX::create(const std::string& category)
{
    return std::make_shared<Logger4CXXPrivate>(category);
}

void Logger4CXX::configure(const char* path)
{
    if (path != nullptr)
        log4cxx::PropertyConfigurator::configure(log4cxx::File(std::string(path)));
    levelGeneration.fetch_add(1, std::memory_order_release);
}

void Logger4CXX::setLogLevel(const char* category, LogLevel level)
{
    if (category != nullptr)
        Logger4CXXPrivate::setLogLevel(category, level);
}

Logger::LogLevel Logger4CXX::getLogLevel(const char* category)
{
    return category != nullptr ? Logger4CXXPrivate::getLogLevel(category) : OFF;
}

void Logger4CXX::enumLoggers(std::vector<std::string>& names)
{
    Logger4CXXPrivate::enumLoggers(names);
}

void Logger4CXX::shutdown() {}

} // namespace Veltora
