/*
 * Cuts a path down to the root of its volume and keeps that root, ending in a backslash, in data
 * that copies share.
 */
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
