#include "program_runner.h"

#include "command_base.h"
#include "messages.h"
#include "step.h"
#include "tev/handles.h"
#include "text.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <vector>

namespace stdcommands {

namespace {

constexpr DWORD kPollMilliseconds = 50;
// A program may write without end, and without a line break: each look at
// a pipe reads at most this much, so that the timeout and the controller
// are looked at between two looks whatever the program writes.
constexpr DWORD kReadPerLook = 65536;
// A longer line is logged cut and the rest of it dropped: memory stays
// bounded, and no unfinished line is searched again at every read. With
// the program's path and the note it fits the log's format buffer.
constexpr size_t kLongestLine = 2048;
constexpr int kLooksAfterTheEnd = 16;
// After TerminateJobObject the program is gone at once; the wait only
// bounds a system that does not end it.
constexpr DWORD kEndWaitMilliseconds = 5000;

struct JobClose {
    void operator()(HANDLE handle) const { CloseHandle(handle); }
};

std::wstring Decoded(const std::string& bytes)
{
    // Programs write UTF-8 or the console's code page; a text that is not
    // valid UTF-8 is the second.
    for (const UINT codePage : {static_cast<UINT>(CP_UTF8), static_cast<UINT>(CP_OEMCP)}) {
        const DWORD flags = codePage == CP_UTF8 ? MB_ERR_INVALID_CHARS : 0;
        const int length = MultiByteToWideChar(codePage, flags, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
        if (length <= 0)
            continue;
        std::wstring text(static_cast<size_t>(length), L'\0');
        MultiByteToWideChar(codePage, flags, bytes.data(), static_cast<int>(bytes.size()), text.data(), length);
        return text;
    }
    return {};
}

// The end of a pipe that the program writes into: read without blocking,
// so that one thread can watch the program, both pipes and the controller.
class OutputPipe {
public:
    OutputPipe(LogAppender& logger, const wchar_t* label, const std::wstring& program)
        : logger(logger), label(label), program(program)
    {
        SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE readEnd = nullptr, writeEnd = nullptr;
        if (CreatePipe(&readEnd, &writeEnd, &inheritable, 0)) {
            SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
            ours.reset(readEnd);
            theirs.reset(writeEnd);
        }
    }

    bool IsOpen() const { return ours && theirs; }
    HANDLE ProgramEnd() const { return theirs.get(); }
    // The program holds its own copy from its start on.
    void CloseProgramEnd() { theirs.reset(); }

    void Drain()
    {
        for (DWORD taken = 0; taken < kReadPerLook;) {
            DWORD available = 0;
            if (!PeekNamedPipe(ours.get(), nullptr, 0, nullptr, &available, nullptr) || available == 0)
                return;
            char buffer[4096];
            DWORD read = 0;
            if (!ReadFile(ours.get(), buffer, std::min<DWORD>(available, sizeof buffer), &read, nullptr) || read == 0)
                return;
            taken += read;
            Take(buffer, read);
        }
    }

    // What is left after the program's end, up to a bound: something it
    // started may hold the pipe and write on.
    void Finish()
    {
        for (int look = 0; look < kLooksAfterTheEnd && Peeked() != 0; ++look)
            Drain();
        if (!pending.empty() && !dropping)
            Log(pending);
        pending.clear();
        dropping = false;
    }

private:
    DWORD Peeked() const
    {
        DWORD available = 0;
        PeekNamedPipe(ours.get(), nullptr, 0, nullptr, &available, nullptr);
        return available;
    }

    void Take(const char* bytes, size_t size)
    {
        for (size_t at = 0; at < size;) {
            const char* lineEnd = static_cast<const char*>(std::memchr(bytes + at, '\n', size - at));
            const size_t piece = (lineEnd != nullptr ? static_cast<size_t>(lineEnd - bytes) : size) - at;
            if (!dropping) {
                // One more for the carriage return of a line that ends in CR LF.
                const size_t taken = std::min(piece, kLongestLine + 1 - pending.size());
                pending.append(bytes + at, taken);
                if (pending.size() > kLongestLine && (pending.back() != '\r' || taken < piece)) {
                    pending.resize(kLongestLine);
                    LogCut();
                    dropping = true;
                }
            }
            if (lineEnd == nullptr)
                return;
            if (!dropping)
                Log(pending);
            pending.clear();
            dropping = false;
            at += piece + 1;
        }
    }

    void LogCut()
    {
        // Not in the middle of a UTF-8 character, which would make the line
        // read as the console's code page.
        size_t keep = pending.size();
        size_t back = 0;
        while (back < 3 && back < keep && (static_cast<unsigned char>(pending[keep - 1 - back]) & 0xC0) == 0x80)
            ++back;
        if (back < keep) {
            const unsigned char lead = static_cast<unsigned char>(pending[keep - 1 - back]);
            const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
            if (length > back + 1)
                keep -= back + 1;
        }
        pending.resize(keep);
        wchar_t note[128];
        swprintf(note, std::size(note), text::kProgramLineCut, static_cast<unsigned long>(kLongestLine));
        logger.LogFormatWide(level::kDetail, label, program.c_str(), (Decoded(pending) + note).c_str());
        pending.clear();
    }

    void Log(std::string line)
    {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        logger.LogFormatWide(level::kDetail, label, program.c_str(), Decoded(line).c_str());
    }

    LogAppender& logger;
    const wchar_t* label;
    const std::wstring& program;
    tev::FileHandle ours;
    tev::FileHandle theirs;
    std::string pending;
    // The rest of a line that was too long is being dropped.
    bool dropping = false;
};

// The attribute that limits what a new process inherits; empty where the
// system cannot make one, and the process then inherits as it always did.
class HandleList {
public:
    HandleList(HANDLE* handles, size_t bytes)
    {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        memory.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(memory.data());
        if (size == 0 || !InitializeProcThreadAttributeList(list, 1, 0, &size))
            return;
        if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, bytes, nullptr, nullptr)) {
            DeleteProcThreadAttributeList(list);
            return;
        }
        attributes = list;
    }
    ~HandleList()
    {
        if (attributes != nullptr)
            DeleteProcThreadAttributeList(attributes);
    }
    HandleList(const HandleList&) = delete;
    HandleList& operator=(const HandleList&) = delete;

    LPPROC_THREAD_ATTRIBUTE_LIST Get() const { return attributes; }

private:
    std::vector<char> memory;
    LPPROC_THREAD_ATTRIBUTE_LIST attributes = nullptr;
};

} // namespace

namespace {

// The system's own cmd.exe: neither the search path nor ComSpec, which the
// user who started the operation may have set.
std::wstring SystemShell()
{
    wchar_t folder[MAX_PATH];
    const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return {};
    return std::wstring(folder, length) + L"\\cmd.exe";
}

} // namespace

bool IsScript(const std::wstring& program)
{
    return EndsWithIgnoringCase(program, L".bat") || EndsWithIgnoringCase(program, L".cmd");
}

bool CanPassToScript(const std::wstring& argument)
{
    return argument.find_first_of(std::wstring(L"\r\n\0", 3)) == std::wstring::npos;
}

std::wstring CommandLineOf(const ProgramRun& run)
{
    if (IsScript(run.program)) {
        // /s: cmd takes the text between the first and the last quote as
        // the command, whatever it holds.
        std::wstring line = L"\"" + SystemShell() + L"\" /d /e:on /v:off /s /c \"" + QuoteForCmd(run.program);
        for (const std::wstring& argument : run.arguments)
            line += L" " + QuoteForCmd(argument);
        return line + L"\"";
    }
    // argv[0] is read up to the closing quote, without escapes; a path holds no quote.
    std::wstring line = L"\"" + run.program + L"\"";
    for (const std::wstring& argument : run.arguments)
        line += L" " + QuoteArgument(argument);
    return line;
}

namespace {

// The job holds whatever the program starts, so that ending it ends them
// too. Until the program has ended, the job ends everything in it when
// its handle closes: when this process dies, nothing it started runs on.
class ProgramJob {
public:
    explicit ProgramJob(HANDLE process) : job(CreateJobObjectW(nullptr, nullptr))
    {
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        endsWithUs = job && SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                                    sizeof limits);
        inJob = job && AssignProcessToJobObject(job.get(), process);
    }

    // Ends the program and, where the job holds it, all it started.
    void End(HANDLE process, DWORD exitCode)
    {
        if (!inJob || !TerminateJobObject(job.get(), exitCode))
            TerminateProcess(process, exitCode);
        WaitForSingleObject(process, kEndWaitMilliseconds);
    }

    // What a program that ended by itself leaves running is its own.
    void LetGo()
    {
        if (!endsWithUs)
            return;
        limits.BasicLimitInformation.LimitFlags = 0;
        SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }

private:
    std::unique_ptr<void, JobClose> job;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    bool endsWithUs = false;
    bool inJob = false;
};

struct StartedProgram {
    tev::FileHandle process;
    tev::FileHandle thread;
};

// Starts the program suspended, with `input` and the pipes' program ends as
// its standard handles; reported here if it cannot be started.
bool StartSuspended(LogAppender& logger, const ProgramRun& run, HANDLE input, OutputPipe& output,
                    OutputPipe& errors, StartedProgram& started)
{
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES | (run.hidden ? STARTF_USESHOWWINDOW : 0);
    startup.StartupInfo.wShowWindow = SW_HIDE;
    startup.StartupInfo.hStdInput = input;
    startup.StartupInfo.hStdOutput = output.ProgramEnd();
    startup.StartupInfo.hStdError = errors.ProgramEnd();
    // The program inherits these three and no other handle the host may
    // have made inheritable (its log file, say).
    HANDLE inherited[] = {input, output.ProgramEnd(), errors.ProgramEnd()};
    const HandleList handleList(inherited, sizeof inherited);
    startup.lpAttributeList = handleList.Get();
    if (startup.lpAttributeList == nullptr)
        startup.StartupInfo.cb = sizeof startup.StartupInfo;
    std::wstring commandLine = CommandLineOf(run);
    std::wstring folder = run.folder;
    if (folder.empty())
        folder = run.program.substr(0, run.program.find_last_of(L'\\') + 1);
    // Its own process group: a Ctrl-C meant for the host reaches the
    // program only through the controller, which ends it as a whole.
    const DWORD flags = CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP
                      | (run.hidden ? CREATE_NO_WINDOW : 0) | (handleList.Get() != nullptr ? EXTENDED_STARTUPINFO_PRESENT : 0);
    logger.LogFormatWide(level::kNote, text::kProgramStarting, commandLine.c_str());
    PROCESS_INFORMATION process{};
    const std::wstring application = IsScript(run.program) ? SystemShell() : run.program;
    if (!CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags, nullptr,
                        folder.c_str(), &startup.StartupInfo, &process)) {
        logger.LogCodeFormatWide(level::kFailed, code::kProgram, text::kProgramNotStarted, run.program.c_str(),
                                 LastErrorText().c_str());
        return false;
    }
    started.process.reset(process.hProcess);
    started.thread.reset(process.hThread);
    return true;
}

} // namespace

bool RunProgramAndWait(LogAppender& logger, TEVController* controller, const ProgramRun& run)
{
    OutputPipe output(logger, text::kProgramOutput, run.program);
    OutputPipe errors(logger, text::kProgramErrors, run.program);
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    // No input: a program that asks for some gets the end of it at once.
    const tev::FileHandle input = tev::OwnFileHandle(
        CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0, nullptr));
    if (!output.IsOpen() || !errors.IsOpen() || !input) {
        logger.LogCodeFormatWide(level::kFailed, code::kProgram, text::kProgramNotStarted, run.program.c_str(),
                                 LastErrorText().c_str());
        return false;
    }
    StartedProgram started;
    if (!StartSuspended(logger, run, input.get(), output, errors, started))
        return false;
    output.CloseProgramEnd();
    errors.CloseProgramEnd();
    ProgramJob job(started.process.get());
    ResumeThread(started.thread.get());

    const ULONGLONG startTime = GetTickCount64();
    for (;;) {
        const DWORD waited = WaitForSingleObject(started.process.get(), kPollMilliseconds);
        output.Drain();
        errors.Drain();
        if (waited != WAIT_TIMEOUT)
            break;
        if (controller != nullptr && !controller->ShouldContinue()) {
            job.End(started.process.get(), ERROR_CANCELLED);
            output.Finish();
            errors.Finish();
            logger.LogCodeFormatWide(level::kFailed, code::kProgram, text::kProgramCancelled, run.program.c_str());
            return false;
        }
        if (run.timeoutSeconds != 0 && GetTickCount64() - startTime >= uint64_t{run.timeoutSeconds} * 1000) {
            job.End(started.process.get(), WAIT_TIMEOUT);
            output.Finish();
            errors.Finish();
            logger.LogCodeFormatWide(level::kFailed, code::kProgram, text::kProgramTimedOut, run.program.c_str(),
                                     static_cast<unsigned long>(run.timeoutSeconds));
            return false;
        }
    }
    output.Finish();
    errors.Finish();
    job.LetGo();

    DWORD exitCode = 0;
    GetExitCodeProcess(started.process.get(), &exitCode);
    const bool accepted = std::find(run.acceptedExitCodes.begin(), run.acceptedExitCodes.end(), exitCode)
                          != run.acceptedExitCodes.end();
    if (!accepted) {
        logger.LogCodeFormatWide(level::kFailed, code::kProgram, text::kProgramFailed, run.program.c_str(),
                                 static_cast<unsigned long>(exitCode));
        return false;
    }
    logger.LogFormatWide(level::kNote, text::kProgramEnded, run.program.c_str(),
                         static_cast<unsigned long>(exitCode));
    return true;
}

} // namespace stdcommands
