#include "journal/entry_checks.h"

#include "filesystem/file_operations.h"
#include "filesystem/path.h"

#include <windows.h>

#include <cstdint>
#include <cwctype>
#include <optional>

namespace journal {

namespace {

constexpr size_t kLongestPath = 32767;

bool IsDriveRootStart(const std::wstring& path)
{
    return path.size() >= 3 && path[0] < 0x80 && std::iswalpha(path[0]) && path[1] == L':' && path[2] == L'\\';
}

// Where the parts of the path begin: after "C:\" or after "\\server\share\";
// npos when it is neither form.
size_t PartsStart(const std::wstring& path)
{
    if (IsDriveRootStart(path))
        return 3;
    if (path.size() < 5 || path[0] != L'\\' || path[1] != L'\\')
        return std::wstring::npos;
    const size_t server = path.find(L'\\', 2);
    if (server == std::wstring::npos || server == 2)
        return std::wstring::npos;
    const size_t share = path.find(L'\\', server + 1);
    if (share == server + 1)
        return std::wstring::npos;
    return share == std::wstring::npos ? path.size() : share + 1;
}

bool IsPartSound(const std::wstring& part)
{
    return !part.empty() && part != L"." && part != L"..";
}

bool Same(const std::wstring& a, const std::wstring& b)
{
    return SamePath(a, b);
}

// The last part of a sound path that is not a root.
std::wstring LastPart(const std::wstring& path)
{
    return path.substr(path.find_last_of(L'\\') + 1);
}

std::wstring VolumeRootOf(const std::wstring& path)
{
    std::vector<wchar_t> root(path.size() + 2);
    if (!GetVolumePathNameW(path.c_str(), root.data(), static_cast<DWORD>(root.size())))
        return IsDriveRootStart(path) ? path.substr(0, 3) : std::wstring();
    std::wstring text = root.data();
    // "C:\" keeps its backslash; "\\server\share\" loses it, as sound paths do.
    if (text.size() > 3 && text.back() == L'\\')
        text.pop_back();
    return text;
}

std::wstring Quoted(const std::wstring& path)
{
    return L"'" + path + L"'";
}

// A field of decimal digits that fits 32 bits.
std::optional<uint32_t> DecimalNumber(const std::wstring& field)
{
    if (field.empty() || field.size() > 10)
        return std::nullopt;
    unsigned long long value = 0;
    for (const wchar_t c : field) {
        if (c < L'0' || c > L'9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - L'0');
    }
    if (value > 0xFFFFFFFFull)
        return std::nullopt;
    return static_cast<uint32_t>(value);
}

bool IsPredefinedRoot(const std::wstring& field)
{
    const std::optional<uint32_t> value = DecimalNumber(field);
    if (!value)
        return false;
    // Written as the low 32 bits of the handle, which is all that a
    // predefined key's number needs.
    for (const HKEY root : {HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, HKEY_USERS, HKEY_CURRENT_CONFIG})
        if (*value == static_cast<uint32_t>(reinterpret_cast<ULONG_PTR>(root)))
            return true;
    return false;
}

bool IsDecimal(const std::wstring& field)
{
    return DecimalNumber(field).has_value();
}

std::wstring KeyRefusal(const std::wstring& root, const std::wstring& key)
{
    if (!IsPredefinedRoot(root))
        return L"the registry root '" + root + L"' is not one of the predefined keys";
    if (key.empty() || key.front() == L'\\' || key.back() == L'\\' || key.find(L"\\\\") != std::wstring::npos)
        return L"the registry key '" + key + L"' is not a key path";
    return {};
}

} // namespace

bool IsSoundPath(const std::wstring& path)
{
    if (path.size() > kLongestPath)
        return false;
    const size_t start = PartsStart(path);
    if (start == std::wstring::npos)
        return false;
    for (size_t at = 0; at < path.size(); ++at) {
        const wchar_t c = path[at];
        if (c < 0x20 || c == 0x7F || c == L'/' || c == L'<' || c == L'>' || c == L'"' || c == L'|' || c == L'?'
            || c == L'*' || (c == L':' && at != 1))
            return false;
    }
    if (start == path.size())
        return true;  // a root
    for (size_t at = start;;) {
        const size_t end = path.find(L'\\', at);
        if (!IsPartSound(path.substr(at, end == std::wstring::npos ? std::wstring::npos : end - at)))
            return false;
        if (end == std::wstring::npos)
            return true;
        at = end + 1;
    }
}

bool IsSoundRegistryKey(const std::wstring& root, const std::wstring& key)
{
    return KeyRefusal(root, key).empty();
}

bool LiesAtOrBelow(const std::wstring& path, const std::wstring& folder)
{
    if (folder.empty() || path.size() < folder.size()
        || CompareStringOrdinal(path.c_str(), static_cast<int>(folder.size()), folder.c_str(),
                                static_cast<int>(folder.size()), TRUE) != CSTR_EQUAL)
        return false;
    return path.size() == folder.size() || folder.back() == L'\\' || path[folder.size()] == L'\\';
}

std::wstring NormalisedFolder(const std::wstring& folder)
{
    const DWORD needed = GetFullPathNameW(folder.c_str(), 0, nullptr, nullptr);
    if (folder.empty() || needed == 0)
        return {};
    std::wstring full(needed, L'\0');
    const DWORD length = GetFullPathNameW(folder.c_str(), needed, full.data(), nullptr);
    if (length == 0 || length >= needed)
        return {};
    full.resize(length);
    while (full.size() > 3 && full.back() == L'\\')
        full.pop_back();
    return full;
}

std::wstring HoldingFolder(const std::wstring& path)
{
    const size_t start = PartsStart(path);
    if (start == std::wstring::npos || start >= path.size())
        return {};
    const size_t cut = path.find_last_of(L'\\');
    if (cut == std::wstring::npos || cut + 1 < start)
        return {};
    // A drive's root keeps its backslash: "C:" alone is a current folder.
    return cut + 1 == start && IsDriveRootStart(path) ? path.substr(0, 3) : path.substr(0, cut);
}

EntryChecks::EntryChecks(bool scoped) : scoped(scoped)
{
    AbsolutePathFromTokens(L"[VeltoCommon]", common);
}

std::wstring EntryChecks::FileSystemRefusal(const std::wstring& path)
{
    if (!IsSoundPath(path))
        return Quoted(path) + L" is not an absolute, normalised path";
    if (HoldingFolder(path).empty())
        return Quoted(path) + L" is the root of a volume";
    std::wstring top;
    for (const std::wstring& scope : scopes)
        if (LiesAtOrBelow(path, scope) && (top.empty() || scope.size() < top.size()))
            top = scope;
    if (scoped && top.empty())
        return Quoted(path) + L" lies outside the folders of the operation";
    if (top.empty())
        top = VolumeRootOf(path);
    if (top.empty())
        return Quoted(path) + L" lies on no volume";
    if (const std::wstring link = FindLinkOnTheWay(FileSystemPath(top), FileSystemPath(path)); !link.empty())
        return Quoted(path) + L" is reached through the link '" + link + L"'";
    return {};
}

std::wstring EntryChecks::BackupRefusal(const std::wstring& path)
{
    if (!IsSoundPath(path))
        return L"the backup " + Quoted(path) + L" is not an absolute, normalised path";
    const std::wstring root = VolumeRootOf(path);
    const std::wstring folder = root.empty() ? root : FileSystemPath(root).Append(L"veltoTemp\\backup").GetPath();
    if (folder.empty() || path.size() <= folder.size() || !LiesAtOrBelow(path, folder))
        return L"the backup " + Quoted(path) + L" does not lie in a backup folder";
    if (const std::wstring link = FindLinkOnTheWay(FileSystemPath(root), FileSystemPath(path)); !link.empty())
        return L"the backup " + Quoted(path) + L" is reached through the link '" + link + L"'";
    return {};
}

std::wstring EntryChecks::ScratchRefusal(const std::wstring& path)
{
    if (!IsSoundPath(path))
        return Quoted(path) + L" is not an absolute, normalised path";
    const std::wstring parent = HoldingFolder(path);
    const std::wstring base = parent.empty() ? parent : HoldingFolder(parent);
    const bool engineFolder = !base.empty() && Same(LastPart(parent), L"veltoTemp")
        && !Same(LastPart(path), L"backup")
        && (Same(base, VolumeRootOf(path))
            || (!common.empty() && Same(base, FileSystemPath(common).Append(L"Installers").GetPath())));
    if (!engineFolder)
        return Quoted(path) + L" is not an asset folder of the engine";
    if (const std::wstring link = FindLinkToEngineFolder(FileSystemPath(path)); !link.empty())
        return Quoted(path) + L" is reached through the link '" + link + L"'";
    return {};
}

std::wstring EntryChecks::UninstallFolderRefusal(const std::wstring& path)
{
    if (!IsSoundPath(path))
        return Quoted(path) + L" is not an absolute, normalised path";
    const std::wstring folder = common.empty() ? common : FileSystemPath(common).Append(L"Installers\\uninstall").GetPath();
    if (folder.empty() || path.size() <= folder.size() || !LiesAtOrBelow(path, folder))
        return Quoted(path) + L" is not an uninstall database of the engine";
    if (const std::wstring link = FindLinkToEngineFolder(FileSystemPath(path)); !link.empty())
        return Quoted(path) + L" is reached through the link '" + link + L"'";
    return {};
}

std::wstring EntryChecks::Refusal(const Entry& entry, size_t index)
{
    const std::string& kind = entry.kind;
    const std::vector<std::wstring>& f = entry.fields;
    auto needs = [&](size_t count) { return f.size() >= count; };
    auto first = [](std::wstring refusal, std::wstring other) { return refusal.empty() ? other : refusal; };

    if (kind == kBegin)
        return index == 0 && needs(1) ? std::wstring() : L"a second beginning, or one without a description";
    if (index == 0)
        return L"the journal does not begin with the operation it belongs to";
    if (kind == kScope) {
        if (!needs(1) || !IsSoundPath(f[0]))
            return L"the folder " + Quoted(needs(1) ? f[0] : L"") + L" is not an absolute, normalised path";
        scopes.push_back(f[0]);
        return {};
    }
    if (kind == kFile || kind == kFolder)
        return needs(1) ? FileSystemRefusal(f[0]) : L"it names no path";
    if (kind == kMoved)
        return needs(2) ? first(FileSystemRefusal(f[0]), BackupRefusal(f[1])) : L"it names no backup";
    if (kind == kAtRestart) {
        if (!needs(2))
            return L"it names no new path";
        return f[1].empty() ? FileSystemRefusal(f[0]) : first(FileSystemRefusal(f[0]), FileSystemRefusal(f[1]));
    }
    // Written with the path alone before renames could be taken back.
    if (kind == kAtRestartTakenBack) {
        if (!needs(1))
            return L"it names no path";
        return f.size() < 2 || f[1].empty() ? FileSystemRefusal(f[0])
                                            : first(FileSystemRefusal(f[0]), FileSystemRefusal(f[1]));
    }
    if (kind == kScratch || kind == kCache)
        return needs(1) ? ScratchRefusal(f[0]) : L"it names no folder";
    if (kind == kPublish)
        return needs(2) ? first(UninstallFolderRefusal(f[0]), UninstallFolderRefusal(f[1]))
                        : L"it names no published file";
    if (kind == kDeleteAfter)
        return needs(1) ? UninstallFolderRefusal(f[0]) : L"it names no file";
    if (kind == kValue) {
        if (!needs(6))
            return L"it has fewer fields than a registry value needs";
        if (std::wstring refusal = KeyRefusal(f[0], f[1]); !refusal.empty())
            return refusal;
        std::vector<unsigned char> data;
        if ((f[3] != L"0" && f[3] != L"1") || !IsDecimal(f[4]) || !FromHex(f[5], data))
            return L"the old state of the registry value '" + f[1] + L"\\" + f[2] + L"' is damaged";
        return {};
    }
    if (kind == kKeyCreated || kind == kKeyDeleted)
        return needs(2) ? KeyRefusal(f[0], f[1]) : L"it names no registry key";
    if (kind == kUndone)
        return needs(2) ? std::wstring() : L"it names no step";
    if (kind == kUnrecoverable)
        return needs(1) ? std::wstring() : L"it names nothing";
    if (kind == kCommitPoint || kind == kCommitted || kind == kRolledBack)
        return {};
    return L"its kind is not known";
}

} // namespace journal
