/*
 * Turns the formatting and coded variants of logging into one call of LogMessage with a UTF-8
 * std::string, the method a derived appender overrides. Printf-style arguments are formatted
 * first, then the code's text from FormatCode is put in front.
 */
#include "tev/log_appender.h"

#include "common/strings.h"

#include <cstdarg>
#include <cstdio>
#include <cwchar>

namespace {

// Formats into a fixed buffer; a longer result is cut, never overrun.
std::string FormatNarrow(const char* format, va_list args)
{
    char buffer[LogAppender::kFormatBufferSize];
    const int written = std::vsnprintf(buffer, sizeof buffer, format, args);
    // A negative result means a formatting error, not a cut, so the buffer's content is dropped.
    if (written < 0)
        buffer[0] = '\0';
    buffer[sizeof buffer - 1] = '\0';
    return buffer;
}

std::string FormatWideToUtf8(const wchar_t* format, va_list args)
{
    wchar_t buffer[LogAppender::kFormatBufferSize];
    // Leaves an empty text should formatting fail before it writes anything.
    buffer[0] = L'\0';
    // On truncation vswprintf answers negative; what it wrote up to the
    // buffer's end is kept.
    std::vswprintf(buffer, LogAppender::kFormatBufferSize, format, args);
    buffer[LogAppender::kFormatBufferSize - 1] = L'\0';
    return WideToUtf8(buffer);
}

} // namespace

void LogAppender::LogFormatWide(int level, const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string text = FormatWideToUtf8(format, args);
    va_end(args);
    LogMessage(level, text);
}

void LogAppender::LogFormat(int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string text = FormatNarrow(format, args);
    va_end(args);
    // Takes the const char* overload, which builds a string again and passes it to the std::string
    // one.
    LogMessage(level, text.c_str());
}

void LogAppender::LogCodeFormatWide(int level, const char* code, const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string text = FormatWideToUtf8(format, args);
    va_end(args);
    // The buffer limit applies to the formatted text alone; the code in front is added afterwards
    // and takes no room from it.
    LogMessage(level, FormatCode(code, level) + text);
}

void LogAppender::LogCodeFormat(int level, const char* code, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string text = FormatNarrow(format, args);
    va_end(args);
    LogMessage(level, FormatCode(code, level) + text);
}

void LogAppender::LogCode(int level, const char* code, const std::string& message)
{
    LogMessage(level, FormatCode(code, level) + message);
}

void LogAppender::LogCode(int level, const char* code, const std::wstring& message)
{
    // No format is involved here, so percent signs stay as they are and long messages are not cut.
    LogMessage(level, FormatCode(code, level) + WideToUtf8(message));
}

void LogAppender::LogCode(int level, const char* code, const char* message)
{
    // Adding a null pointer to a std::string is undefined, so a null message logs nothing, not
    // even its code.
    if (message == nullptr)
        return;
    LogMessage(level, FormatCode(code, level) + message);
}

void LogAppender::LogMessage(int level, const char* message)
{
    if (message == nullptr)
        return;
    LogMessage(level, std::string(message));
}
