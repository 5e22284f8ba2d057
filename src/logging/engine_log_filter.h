#pragma once

#include "tev/log_appender.h"

#include <cstdint>
#include <string>

// Wraps the host's appender and appends "(Seq N)" to every message while an
// ExecuteSeq row (or, during rollback, commit and uninstall database writing,
// a command's install sequence number) is current. Command libraries get the
// filter as their logger, so their messages carry the suffix too.
class EngineLogFilter : public LogAppender {
public:
    explicit EngineLogFilter(LogAppender* target, uint32_t sequence = 0);
    ~EngineLogFilter() override;

    using LogAppender::LogMessage;
    void LogMessage(int level, const std::string& message) override;
    std::string FormatCode(const char* code, int level) override;
    void SetLoggingEnabled(bool enabled) override;

    virtual void LogMessageWide(int level, const std::wstring& message);
    // Stores the current sequence number (0 = none) and answers the previous one.
    virtual uint32_t SetSequence(uint32_t sequence);

private:
    LogAppender* target;
    uint32_t sequence;
};
