#pragma once
// A Logger for tests: keeps every message written to it, with its level, and
// answers the enabled-questions from a set of enabled levels. Thread-safe.

#include "Logger.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

class CapturingLogger : public Veltora::Logger {
public:
    using Entry = std::pair<LogLevel, std::string>;

    explicit CapturingLogger(std::set<LogLevel> enabled = {DEBUG, INFO, WARN, ERROR, FATAL})
        : Logger("test"), m_enabled(std::move(enabled))
    {
    }

    void log(LogLevel level, const std::string& message, const char*, const char*, int) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_entries.emplace_back(level, message);
    }
    bool isDebugEnabled() override { return m_enabled.count(DEBUG) > 0; }
    bool isWarnEnabled() override { return m_enabled.count(WARN) > 0; }
    bool isInfoEnabled() override { return m_enabled.count(INFO) > 0; }
    bool isErrorEnabled() override { return m_enabled.count(ERROR) > 0; }
    bool isFatalEnabled() override { return m_enabled.count(FATAL) > 0; }

    std::vector<Entry> entries()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_entries;
    }

    // The messages at `level`, in the order written.
    std::vector<std::string> messages(LogLevel level)
    {
        std::vector<std::string> found;
        for (const Entry& entry : entries())
            if (entry.first == level)
                found.push_back(entry.second);
        return found;
    }

    bool has(LogLevel level, const std::string& message)
    {
        const auto found = messages(level);
        return std::find(found.begin(), found.end(), message) != found.end();
    }

    // Whether a message at `level` begins with `prefix`.
    bool hasPrefix(LogLevel level, const std::string& prefix)
    {
        const auto found = messages(level);
        return std::any_of(found.begin(), found.end(),
                           [&](const std::string& message) { return message.compare(0, prefix.size(), prefix) == 0; });
    }

private:
    std::set<LogLevel> m_enabled;
    std::mutex m_mutex;
    std::vector<Entry> m_entries;
};

// A logger that writes nothing, for objects whose messages a test ignores
// (a logger is never empty).
inline std::shared_ptr<Veltora::Logger> quietLogger()
{
    return std::make_shared<CapturingLogger>(std::set<Veltora::Logger::LogLevel>{});
}
