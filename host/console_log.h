#pragma once

#include "tev/engine.h"

#include <windows.h>

#include <string>

// What the progress bar shows: the highest percentage reported so far,
// within 0 to 100, so that the bar never moves backwards.
class ProgressMeter {
public:
    // True when the shown value changed.
    bool Report(double percentage);
    double Shown() const { return shown; }

private:
    double shown = 0;
};

// How an operation ended, as the user is told.
enum class Outcome { Succeeded, Failed, Cancelled };

// The bar line at `percent`, with the outcome behind it unless it succeeded:
// a rolled-back operation ends at 100 percent too.
std::string ProgressBarText(int percent, Outcome outcome = Outcome::Succeeded);

// Where the host's log shows what it shows the user: the console of
// tevhost, the window of tevsetup.
class LogSink {
public:
    virtual ~LogSink() = default;
    // An engine message of `level` that the verbosity lets through.
    virtual void EngineMessage(int level, const std::string& message) = 0;
    // One of the host's own lines.
    virtual void HostNote(const std::string& text) = 0;
};

// One of the process's standard outputs. On a console, text goes through
// the console's wide interface and a progress bar stays on the last line,
// redrawn below every line written; elsewhere (a pipe, a file) the text is
// UTF-8 and progress is a line at every tenth.
class Console : public LogSink {
public:
    explicit Console(HANDLE output);
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    bool IsConsole() const { return console; }
    void WriteLine(const std::string& text);
    // Text with its own line breaks ("\n"), such as the help.
    void WriteText(const std::string& text);
    void ShowProgress(double percentage);
    // Leaves a drawn bar on its line, with the outcome when the operation
    // failed or was cancelled, and starts a new one. Once only: later calls
    // write nothing.
    void EndProgress(Outcome outcome = Outcome::Succeeded);

    void EngineMessage(int level, const std::string& message) override;
    void HostNote(const std::string& text) override { WriteLine(text); }

private:
    void Write(const std::string& text);
    void DrawBar();
    void EraseBar();

    HANDLE output;
    bool console;
    ProgressMeter meter;
    bool barDrawn = false;
    int drawnPercent = -1;
    int printedTenths = 0;
};

// One line of the log: an engine message (level 1 to 5) or a line of the
// host's own (level 0, from `source`, "tevhost" or "tevsetup").
struct LogRecord {
    int level = 0;
    std::string source;
    std::string text;         // an engine message as the engine gave it: "CODE: text(Seq N)"
    bool suppressed = false;  // logged while the engine had logging switched off
};

// How the log file writes its lines: text for people ("TIME [LEVEL] TEXT"),
// or one JSON object per line for programs (json_log.h).
enum class LogFormat { Text, Json };

// The log file: every line with its time, written through at once so that
// a crash leaves everything before it.
class LogFile {
public:
    LogFile() = default;
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Creates or replaces the file; false leaves GetLastError.
    bool Open(const std::wstring& path, LogFormat format = LogFormat::Text);
    // The full path of the open file.
    const std::wstring& Path() const { return path; }
    void Write(const LogRecord& record);

private:
    HANDLE handle = INVALID_HANDLE_VALUE;
    std::wstring path;
    LogFormat format = LogFormat::Text;
};

// %TEMP%\PROGRAM-YYYYMMDD-HHMMSS-PID.log
std::wstring DefaultLogPath(const wchar_t* program = L"tevhost");

// The host's log appender: messages of level <= verbosity on the sink,
// every message in the log file as "[level] CODE: text". While the engine
// has logging switched off, messages stay off the console and reach the log
// marked "(suppressed)"; their count is logged when logging comes back on.
class HostLog : public LogAppender {
public:
    HostLog(LogSink& sink, LogFile& file, int verbosity, std::string source = "tevhost");

    using LogAppender::LogMessage;
    void LogMessage(int level, const std::string& message) override;
    std::string FormatCode(const char* code, int level) override;
    void SetLoggingEnabled(bool enabled) override;

    // The host's own lines: on the console whatever the verbosity, and in the log.
    void Note(const std::string& text);
    void FileNote(const std::string& text);
    // Logs the count of messages suppressed since logging was last switched off.
    void ReportSuppressed();
    // The first of the most severe engine messages so far (level 1 before
    // 2 before 3), the one line that tells a person why an operation
    // failed; empty when none of level 3 or below came.
    const std::string& GravestMessage() const { return gravest; }

private:
    LogSink& sink;
    LogFile& file;
    int verbosity;
    std::string source;
    std::string gravest;
    int gravestLevel = 4;
    bool enabled = true;
    int suppressedSinceOff = 0;
};
