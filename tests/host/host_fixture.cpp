/*
 * Runs the host program as a child process for the tests, captures what it prints, and removes
 * what its installs leave behind. HostProcess sends the child's output into a pipe and its errors
 * into a file; ReadUntil follows the output while the child runs, and Finish reads the rest, waits
 * for the exit and returns a HostResult. HostFixture gives a test its product code and keeps a
 * list of the codes used, which TearDown clears one by one. The console functions at the end serve
 * tests that cancel a running host.
 */
#include "host_fixture.h"

#include "host_copy.h"

#include "common/strings.h"
#include "database/payload_database.h"

#include "support/probe_payload.h"
#include "support/test_names.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

Handle::~Handle()
{
    if (handle != nullptr)
        CloseHandle(handle);
}

// Closes the handle held so far before taking the other's. Without the check for self-assignment
// it would close the handle and then keep it.
Handle& Handle::operator=(Handle&& other) noexcept
{
    if (this != &other) {
        if (handle != nullptr)
            CloseHandle(handle);
        handle = other.Release();
    }
    return *this;
}

HANDLE Handle::Release()
{
    HANDLE released = handle;
    handle = nullptr;
    return released;
}

namespace {

// A line break at the end adds no empty line: "a\nb" and "a\nb\n" both give two lines, and an
// empty text gives none.
std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string WithoutCarriageReturns(const std::string& text)
{
    std::string result;
    for (char c : text) {
        if (c != '\r')
            result += c;
    }
    return result;
}

// Quoted the way the C runtime splits a command line.
std::wstring Quote(const std::wstring& argument)
{
    // Backslashes have a special meaning only before a quote, so an argument without blanks or
    // quotes passes unchanged. An empty one must be quoted or it would vanish from the command
    // line.
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos)
        return argument;
    std::wstring quoted = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Before a quote the backslashes are doubled and one more escapes the quote: a\"b becomes
        // "a\\\"b". Before other characters they stay as they are.
        quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, L'\\');
    return quoted + L"\"";
}

// Takes ownership as well: the parent's handle is closed when the returned object goes away.
Handle Inheritable(HANDLE handle)
{
    SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    return Handle(handle);
}

void RemoveTree(const std::wstring& path)
{
    // A read-only file would resist deletion, so attributes are reset first. For a path that does
    // not exist the iterator is empty and nothing happens.
    std::error_code ignored;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path, ignored))
        SetFileAttributesW(entry.path().c_str(), FILE_ATTRIBUTE_NORMAL);
    std::filesystem::remove_all(std::filesystem::path(path), ignored);
}

} // namespace

std::vector<std::string> HostResult::OutLines() const
{
    return SplitLines(out);
}

std::vector<std::string> HostResult::ErrLines() const
{
    return SplitLines(err);
}

std::wstring TevhostPath()
{
    return ProgramFolder() + L"\\tevhost.exe";
}

// A file that cannot be opened gives no lines.
std::vector<std::string> ReadLines(const std::wstring& path)
{
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return SplitLines(WithoutCarriageReturns(text.str()));
}

// After a failure the process stays empty, and Finish then reports kNotStarted as the exit code.
HostProcess::HostProcess(const std::vector<std::wstring>& arguments, const std::wstring& errorFile,
                         DWORD creationFlags, const std::wstring& program)
    : errorFile(errorFile)
{
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, nullptr, 0)) {
        ADD_FAILURE() << "CreatePipe failed: " << GetLastError();
        return;
    }
    output = Handle(readEnd);
    // Only the write end is inherited. The parent's own handle to it closes when the constructor
    // returns; if it stayed open, reading would not end with the child and Finish would hang.
    const Handle childOutput = Inheritable(writeEnd);
    // With the errors in a file there is just one pipe to empty. A second one left unread could
    // fill up and block the child.
    const Handle childError = Inheritable(CreateFileW(errorFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                                      CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    const Handle childInput = Inheritable(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                      nullptr, OPEN_EXISTING, 0, nullptr));

    std::wstring commandLine = Quote(program);
    for (const std::wstring& argument : arguments)
        commandLine += L" " + Quote(argument);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = childInput.Get();
    startup.hStdOutput = childOutput.Get();
    startup.hStdError = childError.Get();
    PROCESS_INFORMATION info{};
    // CreateProcessW may write to the command line, so it gets a modifiable buffer. TRUE lets the
    // child inherit the three handles above.
    if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, creationFlags, nullptr, nullptr,
                        &startup, &info)) {
        ADD_FAILURE() << "cannot start " << WideToUtf8(program) << ": " << GetLastError();
        return;
    }
    process = Handle(info.hProcess);
    CloseHandle(info.hThread);
    // Also the number of the process group if creationFlags asked for a new one.
    id = info.dwProcessId;
}

HostProcess::~HostProcess()
{
    Kill();
}

void HostProcess::Kill()
{
    // A wait of zero milliseconds only asks whether the child is still running.
    if (process && WaitForSingleObject(process.Get(), 0) == WAIT_TIMEOUT) {
        TerminateProcess(process.Get(), 1);
        // TerminateProcess returns before the process has ended; the wait ensures its files are
        // closed before they are cleaned up.
        WaitForSingleObject(process.Get(), INFINITE);
    }
}

// Blocks until output arrives. False means the end: the child's side of the pipe is closed, or
// there is no pipe.
bool HostProcess::ReadSome()
{
    char buffer[4096];
    DWORD read = 0;
    if (!output || !ReadFile(output.Get(), buffer, sizeof buffer, &read, nullptr) || read == 0)
        return false;
    out.append(buffer, read);
    return true;
}

// Looks at everything received so far before reading more, so earlier output counts and a text
// split over two reads is still found. There is no time limit: false comes only when the output
// ends.
bool HostProcess::ReadUntil(const std::string& text)
{
    for (;;) {
        for (const std::string& line : SplitLines(WithoutCarriageReturns(out))) {
            if (line.find(text) != std::string::npos)
                return true;
        }
        if (!ReadSome())
            return false;
    }
}

HostResult HostProcess::Finish()
{
    HostResult result;
    // The pipe is emptied before waiting, since a child blocked on a full pipe would never exit.
    while (ReadSome()) {
    }
    result.exitCode = kNotStarted;
    if (process) {
        WaitForSingleObject(process.Get(), INFINITE);
        GetExitCodeProcess(process.Get(), &result.exitCode);
    }
    result.out = WithoutCarriageReturns(out);
    std::string error;
    for (const std::string& line : ReadLines(errorFile))
        error += line + "\n";
    result.err = error;
    return result;
}

void HostFixture::SetUp()
{
    code = TestPayloadCode("TEV-HOST-");
    RemoveTraces(code);
}

void HostFixture::TearDown()
{
    // Each code is already in the list, so RemoveTraces adds nothing to it and the loop's
    // reference stays valid.
    for (const std::wstring& each : codes)
        RemoveTraces(each);
}

std::wstring HostFixture::UninstallDatabase(const std::wstring& payloadCode) const
{
    std::wstring path;
    EXPECT_TRUE(MakeUninstallDatabasePath(payloadCode.empty() ? code : payloadCode, path));
    return path;
}

void HostFixture::RemoveTraces(const std::wstring& payloadCode)
{
    if (std::find(codes.begin(), codes.end(), payloadCode) == codes.end())
        codes.push_back(payloadCode);
    const std::wstring database = UninstallDatabase(payloadCode);
    // The journals go with their databases: one left behind could be applied to a new database of
    // the same name.
    for (const std::wstring& file : {database, database + L".new", database + L".new-journal", database + L"-journal"}) {
        // DeleteFileW refuses a read-only file.
        SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(file.c_str());
    }
    // The payload cache and extracted assets: Installers\veltoTemp\<code>.
    const std::filesystem::path installers = std::filesystem::path(database).parent_path().parent_path();
    RemoveTree((installers / L"veltoTemp" / payloadCode).wstring());
    for (const bool perMachine : {true, false})
        RemoveTree(HostCopyFolder(payloadCode, perMachine));
}

std::wstring HostFixture::MakePayload(const std::string& steps, const std::wstring& name,
                                      const std::wstring& payloadCode)
{
    const std::wstring payload = folder / name;
    // Creates the last folder of the path only, so for a name like setup\payload the folder setup
    // must exist.
    CreateDirectoryW(payload.c_str(), nullptr);
    const std::string payloadCodeText = WideToUtf8(payloadCode.empty() ? code : payloadCode);
    // TotalSize: the bytes of the probe's asset, so that no fallback is logged.
    WriteProbePayload(payload, "INSERT INTO Property VALUES ('veltoCode', " + SqlText(payloadCodeText) + ");"
                                   + "INSERT INTO Property VALUES ('TotalSize', '5');" + steps);
    return payload;
}

std::vector<std::wstring> HostFixture::InstallArguments(const std::wstring& payload,
                                                     const std::vector<std::wstring>& more) const
{
    std::vector<std::wstring> arguments{L"install", payload, L"INSTALLDIR=" + folder / L"target",
                                        L"UninstallDBTemplatePath=" + ProbeUninstallTemplate(), L"--log", LogPath()};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
}

HostResult HostFixture::Run(const std::vector<std::wstring>& arguments) const
{
    // Each run overwrites this file, so the errors of an earlier run remain only in its
    // HostResult.
    return HostProcess(arguments, folder / L"stderr.txt").Finish();
}

HostResult HostFixture::RunProgram(const std::wstring& program, const std::vector<std::wstring>& arguments) const
{
    return HostProcess(arguments, folder / L"stderr.txt", 0, program).Finish();
}

// The whole line must be equal, unlike ReadUntil, which accepts a part of one.
bool Contains(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// As a console control handler, TRUE marks the event as handled, so the default handler does not
// end the test's own process.
BOOL WINAPI TakeEvent(DWORD)
{
    return TRUE;
}

// Console control events reach only processes attached to the sender's
// console; a test run by ctest has none of its own.
bool AttachedToAConsole()
{
    // The code page is 0 when the process has no console.
    if (GetConsoleCP() != 0)
        return true;
    // A new console can replace the standard handles, so they are saved and put back to keep the
    // test's output going where it went before.
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    FreeConsole();
    const bool allocated = AllocConsole() != 0;
    SetStdHandle(STD_INPUT_HANDLE, input);
    SetStdHandle(STD_OUTPUT_HANDLE, output);
    SetStdHandle(STD_ERROR_HANDLE, error);
    return allocated;
}

// Windows delivers only Ctrl-Break to a single process group (a Ctrl-C
// "succeeds" there without arriving); Wine refuses Ctrl-Break for a group
// and delivers Ctrl-C.
bool SendCancel(DWORD group)
{
    // The group must not be 0, which would address every process on the console, the test
    // included.
    return GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, group) || GenerateConsoleCtrlEvent(CTRL_C_EVENT, group);
}
