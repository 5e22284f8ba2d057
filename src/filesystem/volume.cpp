#include "filesystem/volume.h"

#include "filesystem/path.h"

#include <shlwapi.h>

#include <algorithm>
#include <cstddef>
#include <cwchar>
#include <stdexcept>
#include <vector>

namespace {

constexpr char kNoRootError[] = "Unable to get root from inChildPath";
// "\\?\Volume{GUID}\" with its terminator, and room to spare.
constexpr DWORD kVolumeNameUnits = 64;

std::wstring WithSeparator(std::wstring path)
{
    if (!path.empty() && path.back() != L'\\')
        path += L'\\';
    return path;
}

// The volume's unique name ("\\?\Volume{GUID}\"), empty when `mountPoint`
// (with its trailing separator) is no root or mount folder of one.
std::wstring VolumeNameAt(const std::wstring& mountPoint)
{
    wchar_t name[kVolumeNameUnits] = {};
    if (!GetVolumeNameForVolumeMountPointW(mountPoint.c_str(), name, kVolumeNameUnits))
        return {};
    return name;
}

// The volume `path` lies on, read from the system rather than from the text.
std::wstring VolumeNameOf(const std::wstring& path)
{
    std::vector<wchar_t> mountPoint(path.size() + 2, L'\0');
    if (!GetVolumePathNameW(path.c_str(), mountPoint.data(), static_cast<DWORD>(mountPoint.size())))
        return {};
    return VolumeNameAt(mountPoint.data());
}

bool ListsPath(const std::wstring& volume, const std::wstring& mountPoint)
{
    DWORD units = 0;
    if (GetVolumePathNamesForVolumeNameW(volume.c_str(), nullptr, 0, &units) || GetLastError() != ERROR_MORE_DATA)
        return false;
    std::vector<wchar_t> names(units + 1, L'\0');
    if (!GetVolumePathNamesForVolumeNameW(volume.c_str(), names.data(), units, &units))
        return false;
    for (const wchar_t* name = names.data(); *name != L'\0'; name += wcslen(name) + 1)
        if (SamePath(name, mountPoint))
            return true;
    return false;
}

} // namespace

FileSystemVolume::FileSystemVolume(const std::wstring& inChildPath) : data(std::make_shared<FileSystemVolumeData>())
{
    // The added backslash turns a bare C: into the root C:\.
    std::wstring text = inChildPath;
    if (!text.empty() && text.back() != L'\\')
        text += L'\\';

    // The child path may be longer than the root buffer; only the root has to fit.
    std::vector<wchar_t> root(std::max<size_t>(text.size() + 1, MAX_PATH), L'\0');
    std::copy(text.begin(), text.end(), root.begin());
    if (!PathIsRootW(root.data()) && !PathStripToRootW(root.data()))
        throw std::runtime_error(kNoRootError);

    const size_t length = wcslen(root.data());
    // Counts the root, a backslash if it lacks one, and the terminator: \\srv\share has 11 units
    // and needs 13. This keeps PathAddBackslashW inside the fixed buffer.
    const size_t needed = length + (length > 0 && root[length - 1] == L'\\' ? 0 : 1) + 1;
    if (length == 0 || needed > MAX_PATH)
        throw std::runtime_error(kNoRootError);
    std::copy(root.begin(), root.begin() + static_cast<std::ptrdiff_t>(length), data->root);
    PathAddBackslashW(data->root);
}

bool FileSystemVolume::GetRoot(std::wstring& root) const
{
    // A volume moved from holds nothing.
    if (!data || data->root[0] == L'\0')
        return false;
    root = MakeAbsolute(data->root);
    return true;
}

bool IsMountedVolumeFolder(const std::wstring& folder)
{
    const std::wstring mountPoint = WithSeparator(folder);
    const std::wstring mounted = VolumeNameAt(mountPoint);
    if (mounted.empty() || !ListsPath(mounted, mountPoint))
        return false;
    // Aimed at the root of its own volume, a mount point would show again
    // what lies elsewhere on it, as a junction does.
    const FileSystemPath parent = FileSystemPath(folder).GetParent();
    const std::wstring outer = VolumeNameOf(WithSeparator(parent.GetPath()));
    return !outer.empty() && !SamePath(outer, mounted);
}
