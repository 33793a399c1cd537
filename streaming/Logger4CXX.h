#pragma once
// Where the library's loggers are made, and where the host program
// configures and inspects logging. Everything here sits on log4cxx 1.x; the
// loggers are looked up by category, so a logger made before configure()
// follows the configuration from then on.
//
// Every operation may be called from any thread (log4cxx locks its logger
// repository).

#include "Logger.h"

#include <memory>
#include <string>
#include <vector>

namespace Veltora {

class Logger4CXX : public Logger {
public:
    // A logger over the log4cxx logger of `category` (made when it does not
    // exist yet). The library's classes call it from their static
    // initialisers, at load.
    static std::shared_ptr<Logger> create(const std::string& category);

    // Loads a log4cxx properties file (PropertyConfigurator). Only the host
    // program calls it; a file that cannot be read is log4cxx's to report.
    static void configure(const char* path);

    // Sets the category's own level, making the category when it does not
    // exist.
    static void setLogLevel(const char* category, LogLevel level);

    // The category's effective level (its own or inherited). OFF when the
    // category does not exist (it is not made) and for a log4cxx level
    // outside the six (TRACE, ALL ...).
    static LogLevel getLogLevel(const char* category);

    // Appends the names of every logger in log4cxx's repository, root
    // excluded, without clearing `names` first.
    static void enumLoggers(std::vector<std::string>& names);

    // Nothing to do: log4cxx closes its appenders at exit.
    static void shutdown();

protected:
    explicit Logger4CXX(const std::string& category);
};

} // namespace Veltora
