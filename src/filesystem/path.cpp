#include "filesystem/path.h"

#include "common/module.h"
#include "common/strings.h"
#include "properties/folder_tokens.h"

#include <windows.h>
#include <shlwapi.h>

#include <algorithm>
#include <vector>

namespace {

constexpr wchar_t kSeparator = L'\\';
constexpr wchar_t kForwardSeparator = L'/';
constexpr DWORD kModuleNameUnits = 1024;

bool IsSeparator(wchar_t unit)
{
    return unit == kSeparator || unit == kForwardSeparator;
}

// The shell's path functions work in place and assume a buffer of at least
// MAX_PATH units; a longer text gets a buffer of its own length.
std::vector<wchar_t> ShellBuffer(const std::wstring& text)
{
    std::vector<wchar_t> buffer(std::max<size_t>(text.size() + 1, MAX_PATH), L'\0');
    std::copy(text.begin(), text.end(), buffer.begin());
    return buffer;
}

} // namespace

FileSystemPath::FileSystemPath(const std::wstring& text) : path(text)
{
    RemoveTrailingSeparator();
}

FileSystemPath::FileSystemPath(const wchar_t* text) : path(text != nullptr ? text : L"")
{
    RemoveTrailingSeparator();
}

FileSystemPath::FileSystemPath(const std::string& utf8) : FileSystemPath(Utf8ToWide(utf8))
{
}

std::string FileSystemPath::GetNarrowPath() const
{
    return WideToUtf8(path);
}

void FileSystemPath::RemoveTrailingSeparator()
{
    // The length test keeps a lone separator. Only one unit goes: a text that ends in two
    // separators still ends in one.
    if (path.size() >= 2 && IsSeparator(path.back()))
        path.pop_back();
}

FileSystemPath& FileSystemPath::GetParent(FileSystemPath& parent) const
{
    const wchar_t* text = path.c_str();
    const wchar_t* finalComponent = PathFindFileNameW(text);
    // With no component to cut off, the parent is the path itself, so a loop that climbs must stop
    // when the path no longer changes. Otherwise the constructor drops the separator left at the
    // end: C:\a\b gives C:\a, and C:\a gives C:.
    if (finalComponent == text)
        parent.path = path;
    else
        parent = FileSystemPath(path.substr(0, static_cast<size_t>(finalComponent - text)));
    return parent;
}

FileSystemPath FileSystemPath::GetParent() const
{
    FileSystemPath parent;
    GetParent(parent);
    return parent;
}

std::wstring FileSystemPath::GetFileName() const
{
    return PathFindFileNameW(path.c_str());
}

std::wstring FileSystemPath::GetExtension() const
{
    // The result includes the dot, as in .gz for a.tar.gz, and is empty when there is no
    // extension.
    return PathFindExtensionW(path.c_str());
}

std::string FileSystemPath::GetNarrowExtension() const
{
    return WideToUtf8(GetExtension());
}

bool FileSystemPath::RenameExtension(const std::wstring& extension)
{
    // The shell function edits in place within MAX_PATH units. A path that would not fit with its
    // terminator is refused, and a failure leaves the path as it was.
    if (path.size() >= MAX_PATH)
        return false;
    wchar_t buffer[MAX_PATH] = {};
    std::copy(path.begin(), path.end(), buffer);
    if (!PathRenameExtensionW(buffer, extension.c_str()))
        return false;
    path = buffer;
    return true;
}

FileSystemPath& FileSystemPath::Append(const FileSystemPath& component)
{
    return Append(component.path);
}

FileSystemPath& FileSystemPath::Append(const std::wstring& component)
{
    // This comes before the test for an empty component, so appending nothing to an empty path
    // still yields the current directory.
    if (path.empty())
        path = GetCurrentDirectoryPath().path;
    if (component.empty())
        return *this;
    RemoveTrailingSeparator();
    // A leading backslash in the component serves as the separator: C:\a takes both b and \b to
    // C:\a\b.
    if (component.front() != kSeparator)
        path += kSeparator;
    path += component;
    return *this;
}

FileSystemPath& FileSystemPath::Append(const wchar_t* component)
{
    return Append(std::wstring(component != nullptr ? component : L""));
}

bool FileSystemPath::DiffersFrom(const FileSystemPath& other) const
{
    return !SamePath(path, other.path);
}

bool SamePath(const std::wstring& a, const std::wstring& b)
{
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE)
        == CSTR_EQUAL;
}

std::wstring PathKey(std::wstring path)
{
    // The invariant locale's simple upper case is the table the ordinal
    // comparison uses; the user's locale could fold a letter differently
    // (a Turkish i).
    if (!path.empty())
        LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, path.data(), static_cast<int>(path.size()), path.data(),
                      static_cast<int>(path.size()), nullptr, nullptr, 0);
    return path;
}

std::wstring MakeAbsolute(const std::wstring& text)
{
    // An empty text counts as relative and gives the current directory.
    if (!PathIsUNCW(text.c_str()) && PathIsRelativeW(text.c_str())) {
        FileSystemPath absolute;
        absolute.Append(text);
        absolute.RemoveTrailingSeparator();
        return absolute.GetPath();
    }

    std::vector<wchar_t> root = ShellBuffer(text);
    // The strip works in place and may leave a remainder when it fails. An emptied buffer cannot
    // equal the text, which is not empty here.
    if (!PathStripToRootW(root.data()))
        root[0] = L'\0';
    if (text == root.data())
        return text;
    return FileSystemPath(text).GetPath();
}

FileSystemPath GetCurrentDirectoryPath()
{
    const DWORD needed = GetCurrentDirectoryW(0, nullptr);
    if (needed == 0)
        return {};
    std::vector<wchar_t> buffer(needed + 1, L'\0');
    const DWORD length = GetCurrentDirectoryW(needed + 1, buffer.data());
    // A directory that grew between the two calls is not read at all.
    if (length == 0 || length > needed)
        return {};
    // At a drive root the returned path is C: without its separator, and Append then makes C:\name
    // of it.
    PathRemoveBackslashW(buffer.data());
    return FileSystemPath(std::wstring(buffer.data()));
}

bool GetTempDirectoryPath(FileSystemPath& path)
{
    wchar_t buffer[MAX_PATH] = {};
    const DWORD length = GetTempPathW(MAX_PATH, buffer);
    // A length of MAX_PATH or more is the size the folder would need.
    if (length == 0 || length >= MAX_PATH)
        return false;
    path = FileSystemPath(MakeAbsolute(buffer));
    return true;
}

FileSystemPath GetModuleFilePath()
{
    wchar_t buffer[kModuleNameUnits] = {};
    // A truncated name is not terminated on every Windows version.
    const DWORD length = GetModuleFileNameW(EngineModule(), buffer, kModuleNameUnits);
    // A failed call has length 0 and gives an empty path; a name that fills the buffer is cut to
    // 1023 units.
    buffer[std::min<DWORD>(length, kModuleNameUnits - 1)] = L'\0';
    return FileSystemPath(WideToUtf8(buffer));
}

bool PathFromTokenString(const std::string& utf8, FileSystemPath& path)
{
    std::wstring resolved;
    // On failure the caller's path stays untouched.
    if (!ResolveFolderToken(Utf8ToWide(utf8), resolved, true))
        return false;
    path = FileSystemPath(resolved);
    return true;
}

bool AbsolutePathFromTokens(const std::wstring& text, std::wstring& path)
{
    std::wstring resolved;
    if (!ResolveFolderToken(text, resolved, true))
        return false;
    path = MakeAbsolute(resolved);
    return true;
}

std::wstring ToBackslashes(const std::wstring& text)
{
    std::wstring result = text;
    std::replace(result.begin(), result.end(), kForwardSeparator, kSeparator);
    return result;
}
