/*
 * Builds a private copy of the test program and runs single tests in it as child processes. SetUp
 * copies the program and its runtime DLLs, PlaceTestResolver puts a steerable resolver where a
 * case wants it, and RunInCopy starts the copy with changed environment variables. Results come
 * back through files: the child's console output, the report that ReadReport parses, and the
 * starts.txt that Starts reads. The remaining functions are helpers for environment variables,
 * UTF-16 files and processes.
 */
#include "private_program_folder.h"

#include "common/strings.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

namespace {

constexpr wchar_t kTestResolverName[] = L"TEVTestTokenResolver.exe";
constexpr DWORD kChildTimeoutMs = 120000;
// The copy needs these beside it to start, because the loader looks in the program's own folder
// for them.
const wchar_t* const kRuntimeDlls[] = {L"libstdc++-6.dll", L"libgcc_s_dw2-1.dll", L"libwinpthread-1.dll"};

std::wstring ThisProgram()
{
    wchar_t buffer[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    return buffer;
}

std::wstring ProgramName()
{
    return std::filesystem::path(ThisProgram()).filename().wstring();
}

// A file that cannot be opened gives an empty string, not an error; Starts and ReadReport build on
// that.
std::string ReadBytes(const std::wstring& path)
{
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

} // namespace

// Unset, empty and overlong variables all read as an empty string. For a value that does not fit,
// the call returns the size it needs, which is above kMaxUnits, so the buffer is not used. A
// caller that must tell unset from empty has to ask GetLastError.
std::wstring Variable(const wchar_t* name)
{
    constexpr DWORD kMaxUnits = 32767;
    wchar_t buffer[kMaxUnits + 1];
    const DWORD length = GetEnvironmentVariableW(name, buffer, kMaxUnits + 1);
    return length > 0 && length <= kMaxUnits ? std::wstring(buffer, length) : std::wstring();
}

ScopedVariable::ScopedVariable(std::wstring name, const std::wstring& value) : name(std::move(name))
{
    // Cleared first because a successful read of an empty variable need not reset the last error;
    // a stale "not found" would make the variable look unset.
    SetLastError(ERROR_SUCCESS);
    const std::wstring old = Variable(this->name.c_str());
    if (!old.empty() || GetLastError() != ERROR_ENVVAR_NOT_FOUND)
        previous = old;
    SetEnvironmentVariableW(this->name.c_str(), value.c_str());
}

ScopedVariable::~ScopedVariable()
{
    // A null value deletes the variable, so one that did not exist before is gone again, while one
    // that was empty is set back to empty.
    SetEnvironmentVariableW(name.c_str(), previous ? previous->c_str() : nullptr);
}

std::wstring BinFolder()
{
    const std::wstring program = ThisProgram();
    return program.substr(0, program.find_last_of(L'\\'));
}

std::string Utf16Bytes(const std::wstring& text)
{
    return std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
}

// The bytes are taken as they are: a byte-order mark stays as the first unit, and an odd last byte
// is dropped by the division.
std::wstring ReadUtf16File(const std::wstring& path)
{
    const std::string raw = ReadBytes(path);
    return std::wstring(reinterpret_cast<const wchar_t*>(raw.data()), raw.size() / sizeof(wchar_t));
}

std::vector<std::wstring> Lines(const std::wstring& text)
{
    std::vector<std::wstring> lines = SplitText(text, L"\n");
    // Removes just the empty piece behind the final "\n", so "a\nb\n" gives a and b; empty lines
    // further up stay.
    if (!lines.empty() && lines.back().empty())
        lines.pop_back();
    return lines;
}

bool RunsUnderWow64()
{
    BOOL wow64 = FALSE;
    return IsWow64Process(GetCurrentProcess(), &wow64) && wow64;
}

// The command line is taken by value because CreateProcessW may write into the buffer it is given.
std::optional<DWORD> RunProcess(std::wstring commandLine, const std::wstring& folder, const std::wstring& outputPath)
{
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    HANDLE output = INVALID_HANDLE_VALUE;
    if (!outputPath.empty()) {
        // The child can write to the file only if the handle is inheritable and CreateProcessW is
        // told to pass handles on, which happens just when there is an output file.
        SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
        output = CreateFileW(outputPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inheritable, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
        if (output == INVALID_HANDLE_VALUE)
            return std::nullopt;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = output;
        startup.hStdError = output;
    }
    PROCESS_INFORMATION child = {};
    const bool started = CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, output != INVALID_HANDLE_VALUE,
                                        0, nullptr, folder.c_str(), &startup, &child);
    if (output != INVALID_HANDLE_VALUE)
        CloseHandle(output);
    if (!started)
        return std::nullopt;
    std::optional<DWORD> exitCode;
    if (WaitForSingleObject(child.hProcess, kChildTimeoutMs) == WAIT_OBJECT_0) {
        DWORD code = 0;
        GetExitCodeProcess(child.hProcess, &code);
        exitCode = code;
    } else {
        // The 99 reaches no caller: after a timeout the result stays empty, the same as for a
        // process that did not start.
        TerminateProcess(child.hProcess, 99);
    }
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    return exitCode;
}

void PrivateProgramFolder::SetUp()
{
    if (!RunsUnderWow64())
        GTEST_SKIP() << "the resolver runs only for a 32-bit process on 64-bit Windows";
    ASSERT_TRUE(CreateDirectoryW(program.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(temp.c_str(), nullptr));
    // Copies, not hard links: a link shares the file of the running original,
    // which then cannot be removed with the folder.
    ASSERT_TRUE(CopyFileW(ThisProgram().c_str(), (program + L"\\" + ProgramName()).c_str(), TRUE));
    for (const wchar_t* dll : kRuntimeDlls)
        ASSERT_TRUE(CopyFileW((BinFolder() + L"\\" + dll).c_str(), (program + L"\\" + dll).c_str(), TRUE));
}

void PrivateProgramFolder::PlaceTestResolver(const std::wstring& folder, const std::optional<std::wstring>& output)
{
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(folder), error);
    ASSERT_TRUE(
        CopyFileW((BinFolder() + L"\\" + kTestResolverName).c_str(), (folder + L"\\" + kResolverName).c_str(), TRUE));
    // An empty string still creates output.bin, so the resolver writes an empty file; without a
    // value it writes none. These are separate cases.
    if (output)
        WriteTextFile(folder + L"\\output.bin", Utf16Bytes(*output));
}

std::vector<std::wstring> PrivateProgramFolder::Starts(const std::wstring& folder)
{
    // No starts.txt means no start, and gives an empty list.
    return Lines(ReadUtf16File(folder + L"\\starts.txt"));
}

std::wstring PrivateProgramFolder::CommandLine(const std::wstring& folder, const std::wstring& file)
{
    return L"\"" + folder + L"\\" + kResolverName + L"\" " + file;
}

testing::AssertionResult PrivateProgramFolder::RunInCopy(
    const std::string& innerTest, const std::wstring& tempFolder,
    const std::vector<std::pair<std::wstring, std::wstring>>& variables)
{
    // The child inherits this process's environment, so the variables must stay set until
    // RunProcess returns; they are restored when the vector goes out of scope.
    std::vector<std::unique_ptr<ScopedVariable>> scoped;
    scoped.push_back(std::make_unique<ScopedVariable>(kChildVariable, L"1"));
    scoped.push_back(std::make_unique<ScopedVariable>(L"TMP", tempFolder));
    scoped.push_back(std::make_unique<ScopedVariable>(L"TEMP", tempFolder));
    for (const auto& [name, value] : variables)
        scoped.push_back(std::make_unique<ScopedVariable>(name, value));

    // Kept outside the temporary folder, which callers expect to find empty after the run.
    const std::wstring outputPath = root / L"child_output.txt";
    const std::wstring commandLine =
        L"\"" + program + L"\\" + ProgramName() + L"\" --gtest_filter=InPrivateFolder." + Utf8ToWide(innerTest);
    // Not in the copy: a folder that is some process's current directory,
    // the resolver's console included, cannot be removed.
    const std::optional<DWORD> exitCode = RunProcess(commandLine, BinFolder(), outputPath);

    const std::string output = ReadBytes(outputPath);
    // Exit code 0 is not enough: a run whose filter matched no test, or whose test was skipped,
    // exits with 0 as well.
    if (exitCode == 0u && output.find("[  PASSED  ] 1 test.") != std::string::npos)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "InPrivateFolder." << innerTest << " exit code "
                                       << (exitCode ? std::to_string(*exitCode) : "none") << ":\n" << output;
}

Report PrivateProgramFolder::ReadReport() const
{
    Report report;
    const std::vector<std::wstring> lines = Lines(ReadUtf16File(program + L"\\" + kReportName));
    if (lines.size() < 2) {
        // A nonfatal failure, since the fatal assertions cannot be used in a function that returns
        // a value; the caller goes on with false answers and an empty map.
        ADD_FAILURE() << "no report";
        return report;
    }
    report.firstAnswer = lines[0] == L"1";
    report.secondAnswer = lines[1] == L"1";
    for (size_t i = 2; i < lines.size(); ++i) {
        const size_t tab = lines[i].find(L'\t');
        report.map.insert({lines[i].substr(0, tab), lines[i].substr(tab + 1)});
    }
    return report;
}
