/*
 * Turns bracketed folder tokens inside a string into real paths. ResolveFolderToken passes the
 * text from table row to table row, each replacing its own token from the local shell or the
 * 64-bit map. A row whose folder is missing yields an empty string, which ends the walk and makes
 * the answer false. The map is loaded before the walk because the rows merely read it.
 */
#include "properties/folder_tokens.h"

#include "properties/x64_tokens.h"

#include <windows.h>
#include <shlobj.h>

#include <memory>

namespace {

// The [StartMenuSubFolder] row brings in a further token that no row matches, so it stays in the
// result for property expansion to handle.
const std::vector<FolderTokenEntry> kFolderTokenTable = {
    {L"[VeltoCommon]", CSIDL_PROGRAM_FILES_COMMON, L"Velto"},
    {L"[FontsFolder]", CSIDL_FONTS, L""},
    {L"[VeltoProgramFiles]", CSIDL_PROGRAM_FILES, L"Velto"},
    {L"[Common]", CSIDL_PROGRAM_FILES_COMMON, L""},
    {L"[ProgramFiles]", CSIDL_PROGRAM_FILES, L""},
    {L"[SharedApplicationData]", CSIDL_COMMON_APPDATA, L""},
    {L"[SharedDocuments]", CSIDL_COMMON_DOCUMENTS, L""},
    {L"[Utilities]", CSIDL_PROGRAM_FILES_COMMON, L""},
    {L"[StartMenu]", CSIDL_COMMON_PROGRAMS, L""},
    {L"[StartMenuSubFolder]", CSIDL_COMMON_PROGRAMS, L"[StartMenuProgramsSubFolder]"},
    {L"[System32Folder]", CSIDL_SYSTEM, L""},
    {L"[UserHome]", CSIDL_PROFILE, L""},
    {L"[UserDocuments]", CSIDL_PERSONAL, L""},
    {L"[UserRoamingAppData]", CSIDL_APPDATA, L""},
    {L"[UserLocalAppData]", CSIDL_LOCAL_APPDATA, L""},
    {L"[UserFavorites]", CSIDL_FAVORITES, L""},
    {L"[UserPictures]", CSIDL_MYPICTURES, L""},
    {L"[UserTemplates]", CSIDL_TEMPLATES, L""},
};

// A name added here needs a table row: without one its bracketed text would pass through unchanged
// and count as resolved. "_KELDHome" has none because ResolveFolderToken rewrites it.
const std::vector<std::wstring> kDeterminedNames = {
    L"VeltoCommon", L"VeltoProgramFiles", L"Common", L"ProgramFiles", L"SharedApplicationData",
    L"SharedDocuments", L"Utilities", L"StartMenu", L"StartMenuSubFolder", L"FontsFolder",
    L"System32Folder", L"UserRoamingAppData", L"UserHome", L"UserDocuments", L"UserLocalAppData",
    L"UserFavorites", L"UserPictures", L"UserTemplates", L"_KELDHome",
};

const std::wstring kKeldHome = L"[_KELDHome]";
const std::wstring kVeltoCommon = L"[VeltoCommon]";

struct IdListFree {
    void operator()(ITEMIDLIST* list) const { CoTaskMemFree(list); }
};

// Replaces the first occurrence of `token` by `folder` (with the row's
// sub-folder); `found` false means the folder is not available.
std::wstring Substitute(const FolderTokenEntry& entry, const std::wstring& text, bool found,
                        const std::wstring& folderPath)
{
    const size_t at = text.find(entry.token);
    if (at == std::wstring::npos)
        return text;
    // Gives up the surrounding text too; the empty string is the failure signal ResolveFolderToken
    // tests.
    if (!found)
        return {};
    std::wstring folder = folderPath;
    if (!entry.subFolder.empty())
        folder += L"\\" + entry.subFolder;
    // With folder "C:\CF", "[VeltoCommon]\a" has its 13-unit token at 0 and becomes
    // "C:\CF\Velto\a".
    return text.substr(0, at) + folder + text.substr(at + entry.token.size());
}

} // namespace

std::wstring FolderTokenEntry::ResolveWithShell(const std::wstring& text) const
{
    // Tested first so that a row whose token is absent costs no shell call.
    if (text.find(token) == std::wstring::npos)
        return text;
    std::wstring folder;
    const bool found = GetShellFolder(csidl, folder);
    return Substitute(*this, text, found, folder);
}

std::wstring FolderTokenEntry::ResolveWithX64Map(const std::wstring& text) const
{
    if (text.find(token) == std::wstring::npos)
        return text;
    const PropertyMap& map = X64TokenMap();
    const auto folder = map.find(token);
    return Substitute(*this, text, folder != map.end(), folder != map.end() ? folder->second : std::wstring());
}

const std::vector<FolderTokenEntry>& FolderTokenTable()
{
    return kFolderTokenTable;
}

const std::vector<std::wstring>& DeterminedFolderTokenNames()
{
    return kDeterminedNames;
}

bool ResolveFolderToken(std::wstring text, std::wstring& result, bool useLocalSources)
{
    // `text` is a copy, so one string may serve as both arguments.
    result.clear();
    if (text.empty())
        return false;
    result = text;

    const size_t keld = result.find(kKeldHome);
    if (keld != std::wstring::npos) {
        result.replace(keld, kKeldHome.size(), kVeltoCommon);
        // The switch holds for the whole text, including its other tokens.
        useLocalSources = true;
    } else if (!useLocalSources) {
        // The answer can be ignored: with an empty map, a text holding a table token ends up empty
        // below.
        LoadX64Tokens();
    }

    for (const FolderTokenEntry& entry : kFolderTokenTable) {
        if (result.empty())
            break;
        result = useLocalSources ? entry.ResolveWithShell(result) : entry.ResolveWithX64Map(result);
    }
    return !result.empty();
}

bool GetShellFolder(int csidl, std::wstring& path)
{
    bool answer = false;
    ITEMIDLIST* rawList = nullptr;
    if (SUCCEEDED(SHGetFolderLocation(nullptr, csidl, nullptr, 0, &rawList))) {
        const std::unique_ptr<ITEMIDLIST, IdListFree> list(rawList);
        wchar_t buffer[MAX_PATH] = {};
        if (SHGetPathFromIDListW(list.get(), buffer)) {
            path = buffer;
            answer = true;
        }
    } else {
        // Reached only when the item list cannot be had, not when it has no path;
        // SHGFP_TYPE_DEFAULT asks for the default location, not a redirected one.
        wchar_t buffer[MAX_PATH] = {};
        if (SUCCEEDED(SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_DEFAULT, buffer))) {
            path = buffer;
            answer = true;
        }
    }
    // Keeps Substitute from doubling the separator; a bare "C:\" becomes "C:".
    if (!path.empty() && path.back() == L'\\')
        path.pop_back();
    return answer;
}
