/*
 * Forwards each call to the wrapped appender, which must outlive the filter, and adds the suffix
 * in the two message methods alone.
 */
#include "logging/engine_log_filter.h"

#include "common/strings.h"

EngineLogFilter::EngineLogFilter(LogAppender* target, uint32_t sequence)
    : target(target), sequence(sequence)
{
}

EngineLogFilter::~EngineLogFilter() = default;

void EngineLogFilter::LogMessage(int level, const std::string& message)
{
    // With sequence 12, "Copied" becomes "Copied(Seq 12)", with no space before the suffix.
    if (sequence == 0)
        target->LogMessage(level, message);
    else
        target->LogMessage(level, message + "(Seq " + std::to_string(sequence) + ")");
}

void EngineLogFilter::LogMessageWide(int level, const std::wstring& message)
{
    if (sequence == 0)
        target->LogMessage(level, WideToUtf8(message));
    else
        target->LogMessage(level, WideToUtf8(message + L"(Seq " + std::to_wstring(sequence) + L")"));
}

std::string EngineLogFilter::FormatCode(const char* code, int level)
{
    // Passed on without a suffix: the finished message gets it once, in LogMessage.
    return target->FormatCode(code, level);
}

void EngineLogFilter::SetLoggingEnabled(bool enabled)
{
    target->SetLoggingEnabled(enabled);
}

uint32_t EngineLogFilter::SetSequence(uint32_t newSequence)
{
    const uint32_t previous = sequence;
    sequence = newSequence;
    // Lets the caller put the former number back afterwards.
    return previous;
}
