// A stand-in for the 64-bit resolver, steered by files in its own folder:
// every start appends its command line to starts.txt (UTF-16, one line per
// start); when output.bin exists, its bytes are copied unchanged to the
// output path, the rest of the command line after the program and one blank;
// otherwise no file is written.

#include <windows.h>

#include <string>
#include <vector>

namespace {

std::wstring OwnFolder()
{
    wchar_t buffer[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    std::wstring path = buffer;
    return path.substr(0, path.find_last_of(L'\\'));
}

// Taken verbatim, not split into arguments, so that blanks stay as sent.
std::wstring OutputPath(const std::wstring& commandLine)
{
    size_t end = 0;
    if (!commandLine.empty() && commandLine[0] == L'"')
        end = commandLine.find(L'"', 1);
    else
        end = commandLine.find(L' ');
    if (end == std::wstring::npos)
        return {};
    const size_t start = commandLine[0] == L'"' ? end + 2 : end + 1;
    return start <= commandLine.size() ? commandLine.substr(start) : std::wstring();
}

bool ReadBytes(const std::wstring& path, std::vector<char>& bytes)
{
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    char buffer[4096];
    DWORD count = 0;
    bool ok = true;
    while ((ok = ReadFile(file, buffer, sizeof(buffer), &count, nullptr) != FALSE) && count > 0)
        bytes.insert(bytes.end(), buffer, buffer + count);
    CloseHandle(file);
    return ok;
}

bool WriteBytes(const std::wstring& path, const void* data, DWORD size, bool append)
{
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, append ? OPEN_ALWAYS : CREATE_ALWAYS, 0,
                                    nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    if (append)
        SetFilePointer(file, 0, nullptr, FILE_END);
    DWORD written = 0;
    const bool ok = size == 0 || (WriteFile(file, data, size, &written, nullptr) && written == size);
    return CloseHandle(file) && ok;
}

} // namespace

int main()
{
    const std::wstring folder = OwnFolder();
    const std::wstring line = std::wstring(GetCommandLineW()) + L"\n";
    if (!WriteBytes(folder + L"\\starts.txt", line.data(), static_cast<DWORD>(line.size() * sizeof(wchar_t)), true))
        return 1;

    std::vector<char> output;
    if (!ReadBytes(folder + L"\\output.bin", output))
        return 0;
    const std::wstring path = OutputPath(GetCommandLineW());
    return WriteBytes(path, output.data(), static_cast<DWORD>(output.size()), false) ? 0 : 2;
}
