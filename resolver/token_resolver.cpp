// Writes the folders of this 64-bit system's shell for the engine, which as a
// 32-bit process sees the 32-bit folders. The output file's path is the rest
// of the command line after the program and one blank, taken as it stands:
// the engine passes it unquoted, and splitting it into arguments would lose
// runs of blanks. The file is UTF-16 little-endian without
// a byte-order mark, records "[Token]=folder" separated by "{|}". A folder
// the shell cannot give gets no record.

#include <windows.h>
#include <shlobj.h>

#include <memory>
#include <string>

namespace {

struct TokenFolder {
    const wchar_t* token;
    int csidl;
};

// The shell folder itself: the engine appends a row's sub-folder.
const TokenFolder kFolders[] = {
    {L"[VeltoCommon]", CSIDL_PROGRAM_FILES_COMMON},
    {L"[FontsFolder]", CSIDL_FONTS},
    {L"[VeltoProgramFiles]", CSIDL_PROGRAM_FILES},
    {L"[Common]", CSIDL_PROGRAM_FILES_COMMON},
    {L"[ProgramFiles]", CSIDL_PROGRAM_FILES},
    {L"[SharedApplicationData]", CSIDL_COMMON_APPDATA},
    {L"[SharedDocuments]", CSIDL_COMMON_DOCUMENTS},
    {L"[Utilities]", CSIDL_PROGRAM_FILES_COMMON},
    {L"[StartMenu]", CSIDL_COMMON_PROGRAMS},
    {L"[StartMenuSubFolder]", CSIDL_COMMON_PROGRAMS},
    {L"[System32Folder]", CSIDL_SYSTEM},
    {L"[UserHome]", CSIDL_PROFILE},
    {L"[UserDocuments]", CSIDL_PERSONAL},
    {L"[UserRoamingAppData]", CSIDL_APPDATA},
    {L"[UserLocalAppData]", CSIDL_LOCAL_APPDATA},
    {L"[UserFavorites]", CSIDL_FAVORITES},
    {L"[UserPictures]", CSIDL_MYPICTURES},
    {L"[UserTemplates]", CSIDL_TEMPLATES},
};

constexpr wchar_t kRecordSeparator[] = L"{|}";

enum ExitCode { kWritten = 0, kNoOutputPath = 1, kNotWritten = 2 };

// The same two ways the engine asks its own shell.
bool ShellFolder(int csidl, std::wstring& path)
{
    wchar_t buffer[MAX_PATH] = {};
    bool found = false;
    ITEMIDLIST* list = nullptr;
    if (SUCCEEDED(SHGetFolderLocation(nullptr, csidl, nullptr, 0, &list))) {
        found = SHGetPathFromIDListW(list, buffer) != FALSE;
        CoTaskMemFree(list);
    } else {
        found = SUCCEEDED(SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_DEFAULT, buffer));
    }
    if (!found)
        return false;
    path = buffer;
    if (!path.empty() && path.back() == L'\\')
        path.pop_back();
    return true;
}

struct HandleClose {
    void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using OwnedHandle = std::unique_ptr<void, HandleClose>;

std::wstring OutputPath()
{
    const std::wstring line = GetCommandLineW();
    size_t end = 0;
    if (!line.empty() && line[0] == L'"') {
        end = line.find(L'"', 1);
        end = end == std::wstring::npos ? line.size() : end + 1;
    } else {
        end = line.find_first_of(L" \t");
        end = end == std::wstring::npos ? line.size() : end;
    }
    return end + 1 < line.size() ? line.substr(end + 1) : std::wstring();
}

bool WriteWholeFile(const std::wstring& path, const std::wstring& text)
{
    const HANDLE raw = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (raw == INVALID_HANDLE_VALUE)
        return false;
    OwnedHandle file(raw);
    const DWORD size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    DWORD written = 0;
    const bool wrote = size == 0 || (WriteFile(file.get(), text.data(), size, &written, nullptr) && written == size);
    return wrote && CloseHandle(file.release()) != FALSE;
}

} // namespace

int main()
{
    const std::wstring output = OutputPath();
    if (output.empty())
        return kNoOutputPath;

    std::wstring text;
    for (const TokenFolder& folder : kFolders) {
        std::wstring path;
        if (!ShellFolder(folder.csidl, path))
            continue;
        if (!text.empty())
            text += kRecordSeparator;
        text += folder.token;
        text += L'=';
        text += path;
    }
    return WriteWholeFile(output, text) ? kWritten : kNotWritten;
}
