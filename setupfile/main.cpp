// tevsetupfile: a setup in one program. It carries the setup folder
// (tevsetup.exe, the engine, the libraries, the uninstall template and the
// payload) in a section of its own, checks its digest, unpacks it into a
// fresh protected folder, runs tevsetup.exe from there with this program's
// command line, answers its exit code and removes the folder again.
//
//   tevsetupfile [tevsetup's arguments]   as tevsetup
//   tevsetupfile /extract FOLDER [/quiet] unpacks into FOLDER (new or empty)
//
// Its own failures (a damaged file, no folder to unpack into) end with
// 1603, as a failed install does, or 87 for a wrong /extract; they go to
// standard error, to the log that --log names, and, with the full window,
// to a message box.

#include "embedded_setup.h"
#include "scratch_folder.h"
#include "setup_file_format.h"
#include "system_crypto.h"
#include "system_text.h"
#include "tev/handles.h"

#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

constexpr int kSuccess = 0;
constexpr int kBadCommandLine = 87;  // ERROR_INVALID_PARAMETER
constexpr int kFailed = 1603;        // ERROR_INSTALL_FAILURE

bool SameWord(const std::wstring& a, const wchar_t* b)
{
    return CompareStringOrdinal(a.c_str(), -1, b, -1, TRUE) == CSTR_EQUAL;
}

// tevsetup's UI levels other than the full window.
bool IsUiLevel(const std::wstring& argument)
{
    return SameWord(argument, L"/quiet") || SameWord(argument, L"--quiet") || SameWord(argument, L"/qn")
        || SameWord(argument, L"/passive") || SameWord(argument, L"--passive") || SameWord(argument, L"/qb");
}

// Where the program's own failures are told: as tevsetup tells the
// failures before its window.
class Complaints {
public:
    explicit Complaints(const std::vector<std::wstring>& arguments)
    {
        for (size_t i = 0; i < arguments.size(); ++i) {
            const std::wstring& argument = arguments[i];
            if (IsUiLevel(argument))
                window = false;
            if ((SameWord(argument, L"--log") || SameWord(argument, L"/log")) && i + 1 < arguments.size())
                logFile = arguments[i + 1];
        }
    }

    int Fail(int exitCode, const std::wstring& text) const
    {
        const std::string line = "tevsetupfile: " + Utf8(text) + "\r\n";
        const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
        DWORD written = 0;
        if (error != nullptr && error != INVALID_HANDLE_VALUE)
            WriteFile(error, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
        if (!logFile.empty()) {
            const tev::FileHandle log = tev::OwnFileHandle(CreateFileW(logFile.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ,
                                                                       nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                                                       nullptr));
            if (log)
                WriteFile(log.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
        }
        if (window)
            MessageBoxW(nullptr, text.c_str(), L"Setup", MB_OK | MB_ICONERROR);
        return exitCode;
    }

private:
    bool window = true;
    std::wstring logFile;
};

// The command line after the program's name, exactly as it was given, so
// that tevsetup parses what this program was given.
std::wstring ArgumentsAsGiven()
{
    const wchar_t* line = GetCommandLineW();
    bool quoted = false;
    for (; *line != L'\0'; ++line) {
        if (*line == L'"')
            quoted = !quoted;
        else if (!quoted && (*line == L' ' || *line == L'\t'))
            break;
    }
    return line;
}

// A console's Ctrl+C reaches tevsetup, which asks and cancels the
// operation itself; this program waits for it and cleans up.
BOOL WINAPI WaitForTheSetup(DWORD) { return TRUE; }

int RunSetup(const std::wstring& folder, const Complaints& complaints)
{
    const std::wstring program = folder + L"\\" + Wide(setup_file::kSetupProgram);
    std::wstring commandLine = L"\"" + program + L"\"" + ArgumentsAsGiven();
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    GetStartupInfoW(&startup);
    startup.lpReserved = nullptr;
    startup.lpDesktop = nullptr;
    startup.lpTitle = nullptr;
    startup.cbReserved2 = 0;
    startup.lpReserved2 = nullptr;
    startup.dwFlags &= STARTF_USESHOWWINDOW;
    PROCESS_INFORMATION process{};
    SetConsoleCtrlHandler(WaitForTheSetup, TRUE);
    if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process))
        return complaints.Fail(kFailed, L"cannot start " + program + L": " + SystemErrorText(GetLastError()));
    const tev::FileHandle child(process.hProcess);
    const tev::FileHandle thread(process.hThread);
    WaitForSingleObject(child.get(), INFINITE);
    DWORD exitCode = kFailed;
    if (!GetExitCodeProcess(child.get(), &exitCode))
        exitCode = kFailed;
    return static_cast<int>(exitCode);
}

// /extract FOLDER, with a UI level anywhere for who wants no message box.
int Extract(const EmbeddedSetup& setup, const std::vector<std::wstring>& arguments, const Complaints& complaints)
{
    std::vector<std::wstring> words;
    for (const std::wstring& argument : arguments)
        if (!IsUiLevel(argument))
            words.push_back(argument);
    if (words.size() != 2)
        return complaints.Fail(kBadCommandLine, L"/extract takes one folder: /extract FOLDER [/quiet]");
    wchar_t full[MAX_PATH * 4];
    const DWORD length = GetFullPathNameW(words[1].c_str(), MAX_PATH * 4, full, nullptr);
    if (length == 0 || length >= MAX_PATH * 4)
        return complaints.Fail(kBadCommandLine, L"the folder " + words[1] + L" is not a usable path");
    std::wstring folder(full, length);
    while (folder.size() > 3 && folder.back() == L'\\')
        folder.pop_back();
    std::wstring failure;
    if (!PrepareExtractFolder(folder, failure) || !setup.UnpackInto(folder, failure))
        return complaints.Fail(kFailed, failure + L"; nothing was unpacked");
    return kSuccess;
}

} // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
    // Before anything is loaded: from here on a library loaded by name comes
    // from the system folder only, never from beside this program, where a
    // download lands among files anyone could have put there.
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
    SetDllDirectoryW(L"");

    int count = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
    const std::vector<std::wstring> arguments(argv + (argv && count > 0 ? 1 : 0), argv + (argv ? count : 0));
    LocalFree(argv);
    const Complaints complaints(arguments);

    const SystemCrypto crypto;
    EmbeddedSetup setup;
    std::wstring failure;
    if (!setup.Open(crypto, failure))
        return complaints.Fail(kFailed, failure + L"; nothing was installed");
    const auto first = std::find_if_not(arguments.begin(), arguments.end(), IsUiLevel);
    if (first != arguments.end() && SameWord(*first, L"/extract"))
        return Extract(setup, arguments, complaints);

    int exitCode = kFailed;
    {
        ScratchFolder folder;
        if (!folder.Make(crypto, failure))
            return complaints.Fail(kFailed, failure + L"; nothing was installed");
        if (!setup.UnpackInto(folder.Path(), failure))
            return complaints.Fail(kFailed, failure + L"; nothing was installed");
        exitCode = RunSetup(folder.Path(), complaints);
    }
    return exitCode;
}
