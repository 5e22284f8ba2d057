/*
 * Answers questions about paths for the steps that install and delete: what a folder holds, which
 * volume a path is on, what its parent is and whether a link lies on the way. Volume answers are
 * kept in a short list shared between calls. The other functions keep no state and ask the system
 * anew.
 */
#include "file_system.h"

#include "tev/handles.h"

#include <cwchar>
#include <utility>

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
    // An error ends the loop as well; the answer is then false, though `entries` already holds
    // what was read. The caller's vector is added to, not cleared.
    return GetLastError() == ERROR_NO_MORE_FILES;
}

std::wstring VolumeOf(const std::wstring& path)
{
    wchar_t root[MAX_PATH + 1];
    return GetVolumePathNameW(path.c_str(), root, MAX_PATH + 1) ? std::wstring(root) : std::wstring();
}

namespace {

// Folder as asked (exact text) -> its volume root. Kept small: files come
// folder by folder.
constexpr size_t kRememberedFolders = 16;
// Oldest first: the seventeenth folder pushes out the first one asked about, however recently that
// was used.
std::vector<std::pair<std::wstring, std::wstring>> rememberedVolumes;

} // namespace

std::wstring VolumeOfEntriesIn(const std::wstring& folder)
{
    for (const auto& [known, root] : rememberedVolumes)
        if (known == folder)
            return root;
    std::wstring root = VolumeOf(folder);
    // A failure is not remembered, so the next call asks the system again.
    if (root.empty())
        return root;
    if (rememberedVolumes.size() == kRememberedFolders)
        rememberedVolumes.erase(rememberedVolumes.begin());
    rememberedVolumes.emplace_back(folder, root);
    return root;
}

// C:\a\b gives C:\a, C:\a gives C:\, and a name without a separator gives an empty text.
std::wstring ParentOf(const std::wstring& path)
{
    const size_t cut = path.find_last_of(L"\\/");
    if (cut == std::wstring::npos)
        return std::wstring();
    // A drive's root keeps its backslash: "C:" alone is a current folder.
    if (cut == 2 && path[1] == L':')
        return path.substr(0, 3);
    return path.substr(0, cut);
}

std::wstring FindLinkBelowInstallFolder(const std::wstring& installDir, const std::wstring& path)
{
    const size_t top = installDir.size();
    // The backslash test keeps C:\Apple from counting as below C:\App.
    if (top == 0 || path.size() <= top + 1 || path[top] != L'\\'
        || CompareStringOrdinal(path.c_str(), static_cast<int>(top), installDir.c_str(), static_cast<int>(top), TRUE)
            != CSTR_EQUAL)
        return {};
    // Cuts at each backslash and at the end. For C:\App and C:\App\bin\x.dll, `top` is 6 and the
    // prefixes of length 10 (C:\App\bin) and 16 (the whole path) are examined.
    for (size_t end = top + 1; end <= path.size(); ++end) {
        if (end != path.size() && path[end] != L'\\')
            continue;
        const std::wstring component = path.substr(0, end);
        const DWORD attributes = GetFileAttributesW(component.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES)
            return {};
        if (IsLink(attributes))
            return component;
    }
    return {};
}

} // namespace stdcommands
