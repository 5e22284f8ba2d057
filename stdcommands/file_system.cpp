#include "file_system.h"

#include "tev/handles.h"

#include <cwchar>

namespace stdcommands {

bool ListFolder(const std::wstring& folder, std::vector<WIN32_FIND_DATAW>& entries)
{
    WIN32_FIND_DATAW entry;
    const tev::FindHandle find = tev::OwnFindHandle(FindFirstFileW((folder + L"\\*").c_str(), &entry));
    if (!find)
        return false;
    do {
        if (std::wcscmp(entry.cFileName, L".") != 0 && std::wcscmp(entry.cFileName, L"..") != 0)
            entries.push_back(entry);
    } while (FindNextFileW(find.get(), &entry));
    return GetLastError() == ERROR_NO_MORE_FILES;
}

std::wstring VolumeOf(const std::wstring& path)
{
    wchar_t root[MAX_PATH + 1];
    return GetVolumePathNameW(path.c_str(), root, MAX_PATH + 1) ? std::wstring(root) : std::wstring();
}

} // namespace stdcommands
