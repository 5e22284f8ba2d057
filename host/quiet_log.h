#pragma once

#include "tev/log_appender.h"

#include <string>

// A log that drops everything: for the engine's answers to the host's
// questions (is a payload installed?), whose failures the operation that
// follows reports where they matter.
class QuietLog : public LogAppender {
public:
    void LogMessage(int, const std::string&) override {}
    std::string FormatCode(const char*, int) override { return {}; }
    void SetLoggingEnabled(bool) override {}
};
