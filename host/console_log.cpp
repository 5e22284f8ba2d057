#include "console_log.h"

#include "json_log.h"

#include "text.h"

#include <cmath>
#include <cstdio>
#include <iterator>
#include <utility>

namespace {

constexpr int kBarWidth = 40;

std::string LocalTimestamp()
{
    SYSTEMTIME now;
    GetLocalTime(&now);
    char text[32];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u.%03u", now.wYear, now.wMonth, now.wDay,
                  now.wHour, now.wMinute, now.wSecond, now.wMilliseconds);
    return text;
}

const char* OutcomeWord(Outcome outcome)
{
    switch (outcome) {
    case Outcome::Failed: return " failed";
    case Outcome::Cancelled: return " cancelled";
    default: return "";
    }
}

} // namespace

std::string ProgressBarText(int percent, Outcome outcome)
{
    // Needs a percent from 0 to 100, since a larger one would make the count of '-' negative. The
    // division drops the fraction: 99 gives 3960 / 100 = 39, so the bar is full at 100 and not
    // before.
    const int filled = percent * kBarWidth / 100;
    char number[8];
    std::snprintf(number, sizeof number, "%3d%%", percent);
    return "[" + std::string(static_cast<size_t>(filled), '#') + std::string(static_cast<size_t>(kBarWidth - filled), '-')
        + "] " + number + OutcomeWord(outcome);
}

bool ProgressMeter::Report(double percentage)
{
    // NaN compares false with everything, so it would pass the clamp and the test below and be
    // stored as the shown value.
    if (std::isnan(percentage))
        return false;
    const double clamped = percentage < 0 ? 0 : percentage > 100 ? 100 : percentage;
    if (clamped <= shown)
        return false;
    shown = clamped;
    return true;
}

Console::Console(HANDLE output) : output(output)
{
    DWORD mode = 0;
    // GetConsoleMode fails on a pipe or a file, which is how redirected output is recognised.
    console = output != nullptr && output != INVALID_HANDLE_VALUE && GetConsoleMode(output, &mode) != 0;
}

void Console::Write(const std::string& text)
{
    if (output == nullptr || output == INVALID_HANDLE_VALUE || text.empty())
        return;
    if (console) {
        const std::wstring wide = Wide(text);
        DWORD written = 0;
        WriteConsoleW(output, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
        return;
    }
    DWORD written = 0;
    WriteFile(output, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

void Console::WriteLine(const std::string& text)
{
    EraseBar();
    Write(text + "\r\n");
    // drawnPercent still tells that a bar is wanted; barDrawn was just cleared by EraseBar.
    if (drawnPercent >= 0)
        DrawBar();
}

void Console::WriteText(const std::string& text)
{
    std::string converted;
    for (char c : text) {
        if (c == '\n')
            converted += '\r';
        converted += c;
    }
    EraseBar();
    Write(converted);
}

void Console::ShowProgress(double percentage)
{
    if (!meter.Report(percentage))
        return;
    const int percent = static_cast<int>(meter.Shown());
    if (!console) {
        const int tenths = percent / 10;
        // A jump prints one line: after 10, a report of 37 gives "Progress: 30%" and 20 is
        // skipped.
        if (tenths > printedTenths) {
            printedTenths = tenths;
            Write("Progress: " + std::to_string(tenths * 10) + "%\r\n");
        }
        return;
    }
    if (percent == drawnPercent)
        return;
    drawnPercent = percent;
    DrawBar();
}

void Console::EndProgress(Outcome outcome)
{
    if (barDrawn) {
        if (outcome != Outcome::Succeeded)
            Write("\r" + ProgressBarText(drawnPercent, outcome));
        Write("\r\n");
    } else if (!console && printedTenths > 0 && outcome != Outcome::Succeeded) {
        Write("Progress: " + std::to_string(static_cast<int>(meter.Shown())) + "%" + OutcomeWord(outcome) + "\r\n");
    }
    // With these fields reset, a second call finds nothing to end, so both OperationFinished and
    // OperationEnded may call EndProgress.
    barDrawn = false;
    drawnPercent = -1;
    printedTenths = 0;
}

void Console::EngineMessage(int level, const std::string& message)
{
    WriteLine("[" + std::to_string(level) + "] " + message);
}

void Console::DrawBar()
{
    Write("\r" + ProgressBarText(drawnPercent));
    barDrawn = true;
}

void Console::EraseBar()
{
    if (!barDrawn)
        return;
    // The longest bar is 2 brackets, 40 cells, a space and "100%", 47 columns in all, so 48 spaces
    // cover it. Outcome words need no room here, since EndProgress ends their line.
    Write("\r" + std::string(kBarWidth + 8, ' ') + "\r");
    barDrawn = false;
}

LogFile::~LogFile()
{
    if (handle != INVALID_HANDLE_VALUE)
        CloseHandle(handle);
}

bool LogFile::Open(const std::wstring& file, LogFormat lineFormat)
{
    format = lineFormat;
    if (handle != INVALID_HANDLE_VALUE)
        CloseHandle(handle);
    handle = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    wchar_t full[MAX_PATH * 4];
    const DWORD length = GetFullPathNameW(file.c_str(), static_cast<DWORD>(std::size(full)), full, nullptr);
    path = length > 0 && length < std::size(full) ? std::wstring(full, length) : file;
    return true;
}

void LogFile::Write(const LogRecord& record)
{
    if (handle == INVALID_HANDLE_VALUE)
        return;
    std::string line;
    if (format == LogFormat::Json) {
        SYSTEMTIME now;
        GetSystemTime(&now);
        line = JsonLogLine(record, now) + "\n";
    } else {
        const std::string tag = record.level == 0 ? "[" + record.source + "]" : "[" + std::to_string(record.level) + "]";
        line = LocalTimestamp() + " " + tag + " " + (record.suppressed ? "(suppressed) " : "") + record.text + "\r\n";
    }
    DWORD written = 0;
    WriteFile(handle, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

std::wstring DefaultLogPath(const wchar_t* program)
{
    wchar_t temp[MAX_PATH + 1];
    const DWORD length = GetTempPathW(static_cast<DWORD>(std::size(temp)), temp);
    std::wstring folder = length > 0 && length < std::size(temp) ? std::wstring(temp, length) : L".\\";
    if (folder.back() != L'\\')
        folder += L'\\';
    SYSTEMTIME now;
    GetLocalTime(&now);
    wchar_t name[96];
    // The process id keeps two processes started in the same second from sharing a log.
    std::swprintf(name, std::size(name), L"%ls-%04u%02u%02u-%02u%02u%02u-%lu.log", program, now.wYear, now.wMonth,
                  now.wDay, now.wHour, now.wMinute, now.wSecond, GetCurrentProcessId());
    return folder + name;
}

HostLog::HostLog(LogSink& sink, LogFile& file, int verbosity, std::string source)
    : sink(sink), file(file), verbosity(verbosity), source(std::move(source))
{
}

void HostLog::LogMessage(int level, const std::string& message)
{
    if (!enabled) {
        ++suppressedSinceOff;
        file.Write({level, "engine", message, true});
        return;
    }
    file.Write({level, "engine", message, false});
    if (level < gravestLevel) {
        gravestLevel = level;
        gravest = message;
    }
    if (level <= verbosity)
        sink.EngineMessage(level, message);
}

std::string HostLog::FormatCode(const char* code, int)
{
    return code != nullptr ? std::string(code) + ": " : std::string();
}

void HostLog::SetLoggingEnabled(bool enable)
{
    // The count is due on the change from off to on; a repeated enable reports nothing.
    if (enable && !enabled)
        ReportSuppressed();
    enabled = enable;
}

void HostLog::ReportSuppressed()
{
    if (suppressedSinceOff > 0) {
        FileNote("The engine suppressed " + std::to_string(suppressedSinceOff)
                 + (suppressedSinceOff == 1 ? " message" : " messages") + " (marked \"(suppressed)\" above).");
    }
    suppressedSinceOff = 0;
}

void HostLog::Note(const std::string& text)
{
    FileNote(text);
    sink.HostNote(text);
}

void HostLog::FileNote(const std::string& text)
{
    file.Write({0, source, text, false});
}
