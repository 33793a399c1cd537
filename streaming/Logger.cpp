#include "Logger.h"

#include <array>
#include <cstring>

namespace Veltora {

namespace {

// Indexed by LogLevel.
const std::array<const char*, 6> LEVEL_TEXTS = {"DEBUG", "INFO", "ERROR", "FATAL", "WARN", "OFF"};

// The index of the level whose text equals `text` exactly; LEVEL_TEXTS.size()
// for any other text and for a null one.
unsigned levelIndex(const char* text)
{
    if (text != nullptr)
        for (unsigned i = 0; i < LEVEL_TEXTS.size(); ++i)
            if (std::strcmp(text, LEVEL_TEXTS[i]) == 0)
                return i;
    return LEVEL_TEXTS.size();
}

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
    const unsigned index = levelIndex(text);
    return index < LEVEL_TEXTS.size() ? static_cast<LogLevel>(index) : OFF;
}

bool Logger::isValidLogLevel(const char* text)
{
    return levelIndex(text) < LEVEL_TEXTS.size();
}

} // namespace Veltora
