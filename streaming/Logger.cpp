#include "Logger.h"

#include <array>
#include <cstring>

namespace Veltora {

namespace {

// Indexed by LogLevel.
const std::array<const char*, 6> LEVEL_TEXTS = {"DEBUG", "INFO", "ERROR", "FATAL", "WARN", "OFF"};

} // namespace

Logger::Logger(const std::string& name) : m_name(name) {}

Logger::~Logger() = default;

const char* Logger::logLevelToString(LogLevel level)
{
    const auto index = static_cast<unsigned>(level);
    return index < LEVEL_TEXTS.size() ? LEVEL_TEXTS[index] : "";
}

Logger::LogLevel Logger::stringToLogLevel(const char* text)
{
    if (text != nullptr)
        for (unsigned i = 0; i < LEVEL_TEXTS.size(); ++i)
            if (std::strcmp(text, LEVEL_TEXTS[i]) == 0)
                return static_cast<LogLevel>(i);
    return OFF;
}

bool Logger::isValidLogLevel(const char* text)
{
    if (text == nullptr)
        return false;
    for (const char* level : LEVEL_TEXTS)
        if (std::strcmp(text, level) == 0)
            return true;
    return false;
}

} // namespace Veltora
