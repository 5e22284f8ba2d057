#pragma once

#include "tev/log_appender.h"

#include <string>
#include <utility>
#include <vector>

// A log that drops everything: for the engine's answers to the host's
// questions (is a payload installed?), whose failures the operation that
// follows reports where they matter.
class QuietLog : public LogAppender {
public:
    void LogMessage(int, const std::string&) override {}
    std::string FormatCode(const char*, int) override { return {}; }
    void SetLoggingEnabled(bool) override {}
};

// A log that holds the failures of a question (level 3 and below) until
// the host knows whether they matter: passed on to `target` when the
// operation is refused for them, dropped otherwise.
class HeldLog : public LogAppender {
public:
    explicit HeldLog(LogAppender& target) : target(target) {}

    using LogAppender::LogMessage;
    void LogMessage(int level, const std::string& message) override
    {
        if (level <= TEVLevelCommand)
            held.emplace_back(level, message);
    }
    std::string FormatCode(const char* code, int level) override { return target.FormatCode(code, level); }
    void SetLoggingEnabled(bool) override {}

    void PassOn()
    {
        for (const auto& [level, message] : held)
            target.LogMessage(level, message);
        held.clear();
    }

private:
    LogAppender& target;
    std::vector<std::pair<int, std::string>> held;
};
