#include "properties/x64_tokens.h"

#include "common/strings.h"
#include "filesystem/path.h"
#include "filesystem/permissions.h"

#include <windows.h>
#include <shlwapi.h>

#include <memory>

// The resolver's output file: UTF-16 little-endian without a byte-order
// mark, records "key=value" separated by "{|}". A record that does not split
// at "=" into exactly two pieces is ignored; a zero unit ends the piece of
// text read with it.

namespace {

PropertyMap x64TokenMap;

constexpr wchar_t kResolverName[] = L"TokenResolverx64.exe";
constexpr wchar_t kLibrariesFolder[] = L"resources\\libraries";
constexpr wchar_t kOutputFolderPrefix[] = L"Velto_x64tokens-";
constexpr wchar_t kOutputFileName[] = L"Velto_x64tokens.tmp";
constexpr unsigned kFolderAttempts = 100;
constexpr wchar_t kRecordSeparator[] = L"{|}";
constexpr wchar_t kKeySeparator[] = L"=";
constexpr DWORD kReadBytes = 254;
constexpr size_t kBufferBytes = 256;

struct HandleClose {
    void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using OwnedHandle = std::unique_ptr<void, HandleClose>;

bool RunsUnderWow64()
{
    using IsWow64ProcessFunction = BOOL(WINAPI*)(HANDLE, PBOOL);
    const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    if (kernel == nullptr)
        return false;
    // Looked up at run time: Windows versions without WOW64 lack the function.
    const auto isWow64Process =
        reinterpret_cast<IsWow64ProcessFunction>(reinterpret_cast<void*>(GetProcAddress(kernel, "IsWow64Process")));
    BOOL wow64 = FALSE;
    return isWow64Process != nullptr && isWow64Process(GetCurrentProcess(), &wow64) && wow64;
}

FileSystemPath ResolverPath()
{
    const FileSystemPath folder = GetModuleFilePath().GetParent();
    FileSystemPath beside = folder;
    beside.Append(kResolverName);
    if (PathFileExistsW(beside.GetPath().c_str()))
        return beside;
    if (GetLastError() == ERROR_ACCESS_DENIED) {
        AcquirePermission(beside.GetPath().c_str());
        return beside;
    }
    FileSystemPath libraries = folder;
    libraries.Append(kLibrariesFolder).Append(kResolverName);
    return libraries;
}

// The resolver writes into a folder this run has just created: creating it
// fails on anything already there under that name, a planted file or link
// included, so nothing another process put in the temporary folder is read
// or written through. Folder and file go when the run ends.
class OutputFolder {
public:
    OutputFolder()
    {
        FileSystemPath temp;
        if (!GetTempDirectoryPath(temp))
            return;
        LARGE_INTEGER counter = {};
        QueryPerformanceCounter(&counter);
        for (unsigned attempt = 0; attempt < kFolderAttempts; ++attempt) {
            const std::wstring candidate = temp.GetPath() + L"\\" + kOutputFolderPrefix
                                           + std::to_wstring(GetCurrentProcessId()) + L"-"
                                           + std::to_wstring(counter.QuadPart + attempt);
            if (CreateDirectoryW(candidate.c_str(), nullptr)) {
                folder = candidate;
                file = candidate + L"\\" + kOutputFileName;
                return;
            }
            if (GetLastError() != ERROR_ALREADY_EXISTS)
                return;
        }
    }
    ~OutputFolder()
    {
        if (folder.empty())
            return;
        DeleteFileW(file.c_str());
        RemoveDirectoryW(folder.c_str());
    }
    OutputFolder(const OutputFolder&) = delete;
    OutputFolder& operator=(const OutputFolder&) = delete;

    // Empty when no folder could be created.
    const std::wstring& File() const { return file; }

private:
    std::wstring folder;
    std::wstring file;
};

bool StartAndWait(std::wstring commandLine)
{
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION information = {};
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE, nullptr, nullptr,
                        &startup, &information))
        return false;
    const OwnedHandle process(information.hProcess);
    const OwnedHandle thread(information.hThread);
    WaitForSingleObject(process.get(), INFINITE);
    DWORD exitCode = 0;
    GetExitCodeProcess(process.get(), &exitCode);
    return true;
}

// False when the file cannot be opened or a read fails.
bool ReadOutputFile(const std::wstring& path, std::wstring& text)
{
    const HANDLE raw = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    if (raw == INVALID_HANDLE_VALUE)
        return false;
    const OwnedHandle file(raw);
    DWORD bytesRead = 0;
    do {
        wchar_t buffer[kBufferBytes / sizeof(wchar_t)];
        if (!ReadFile(file.get(), buffer, kReadBytes, &bytesRead, nullptr))
            return false;
        buffer[bytesRead / sizeof(wchar_t)] = L'\0';
        text += buffer;
    } while (bytesRead > 0);
    return true;
}

} // namespace

PropertyMap& X64TokenMap()
{
    return x64TokenMap;
}

bool LoadX64Tokens()
{
    if (RunsUnderWow64() && x64TokenMap.empty())
        RunTokenResolver(L"\"" + ResolverPath().GetPath() + L"\"");
    return !x64TokenMap.empty();
}

void RunTokenResolver(const std::wstring& quotedPath)
{
    const OutputFolder output;
    if (output.File().empty())
        return;
    // The path goes unquoted: the resolver takes the rest of its command line as it stands.
    if (!StartAndWait(quotedPath + L" " + output.File()))
        return;
    std::wstring text;
    if (!ReadOutputFile(output.File(), text))
        return;

    for (const std::wstring& record : SplitText(text, kRecordSeparator)) {
        const std::vector<std::wstring> pieces = SplitText(record, kKeySeparator);
        if (pieces.size() == 2)
            x64TokenMap.insert({pieces[0], pieces[1]});
    }
}
