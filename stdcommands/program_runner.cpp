#include "program_runner.h"

#include "command_base.h"
#include "messages.h"
#include "tev/handles.h"
#include "text.h"

#include <windows.h>

#include <algorithm>
#include <vector>

namespace stdcommands {

namespace {

constexpr DWORD kPollMilliseconds = 50;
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
        for (;;) {
            DWORD available = 0;
            if (!PeekNamedPipe(ours.get(), nullptr, 0, nullptr, &available, nullptr) || available == 0)
                return;
            char buffer[4096];
            DWORD read = 0;
            if (!ReadFile(ours.get(), buffer, std::min<DWORD>(available, sizeof buffer), &read, nullptr) || read == 0)
                return;
            pending.append(buffer, read);
            for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
                Log(pending.substr(0, end));
                pending.erase(0, end + 1);
            }
        }
    }

    void Finish()
    {
        Drain();
        if (!pending.empty())
            Log(pending);
        pending.clear();
    }

private:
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

std::wstring CommandLineOf(const ProgramRun& run)
{
    // argv[0] is read up to the closing quote, without escapes; a path holds no quote.
    std::wstring line = L"\"" + run.program + L"\"";
    for (const std::wstring& argument : run.arguments)
        line += L" " + QuoteArgument(argument);
    return line;
}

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

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES | (run.hidden ? STARTF_USESHOWWINDOW : 0);
    startup.StartupInfo.wShowWindow = SW_HIDE;
    startup.StartupInfo.hStdInput = input.get();
    startup.StartupInfo.hStdOutput = output.ProgramEnd();
    startup.StartupInfo.hStdError = errors.ProgramEnd();
    // The program inherits these three and no other handle the host may
    // have made inheritable (its log file, say).
    HANDLE inherited[] = {input.get(), output.ProgramEnd(), errors.ProgramEnd()};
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
    PROCESS_INFORMATION started{};
    if (!CreateProcessW(run.program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags, nullptr,
                        folder.c_str(), &startup.StartupInfo, &started)) {
        logger.LogCodeFormatWide(level::kFailed, code::kProgram, text::kProgramNotStarted, run.program.c_str(),
                                 LastErrorText().c_str());
        return false;
    }
    const tev::FileHandle process(started.hProcess);
    const tev::FileHandle thread(started.hThread);
    output.CloseProgramEnd();
    errors.CloseProgramEnd();
    // The job holds whatever the program starts, so that ending it ends them too.
    const std::unique_ptr<void, JobClose> job(CreateJobObjectW(nullptr, nullptr));
    const bool inJob = job && AssignProcessToJobObject(job.get(), process.get());
    ResumeThread(thread.get());

    auto end = [&](DWORD exitCode) {
        if (!inJob || !TerminateJobObject(job.get(), exitCode))
            TerminateProcess(process.get(), exitCode);
        WaitForSingleObject(process.get(), kEndWaitMilliseconds);
        output.Finish();
        errors.Finish();
    };
    const ULONGLONG startTime = GetTickCount64();
    for (;;) {
        const DWORD waited = WaitForSingleObject(process.get(), kPollMilliseconds);
        output.Drain();
        errors.Drain();
        if (waited != WAIT_TIMEOUT)
            break;
        if (controller != nullptr && !controller->ShouldContinue()) {
            end(ERROR_CANCELLED);
            logger.LogCodeFormatWide(level::kFailed, code::kProgram, text::kProgramCancelled, run.program.c_str());
            return false;
        }
        if (run.timeoutSeconds != 0 && GetTickCount64() - startTime >= uint64_t{run.timeoutSeconds} * 1000) {
            end(WAIT_TIMEOUT);
            logger.LogCodeFormatWide(level::kFailed, code::kProgram, text::kProgramTimedOut, run.program.c_str(),
                                     static_cast<unsigned long>(run.timeoutSeconds));
            return false;
        }
    }
    output.Finish();
    errors.Finish();

    DWORD exitCode = 0;
    GetExitCodeProcess(process.get(), &exitCode);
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
