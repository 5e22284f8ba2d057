#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace stdcommands {

inline bool IsFolder(DWORD attributes)
{
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// A junction or symbolic link: what lies behind it belongs elsewhere.
inline bool IsLink(DWORD attributes)
{
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

inline bool IsGone(DWORD error)
{
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// Entries without "." and ".."; false, with the last error set, when the
// folder cannot be listed to its end.
bool ListFolder(const std::wstring& folder, std::vector<WIN32_FIND_DATAW>& entries);

// The root of the volume `path` lies on, with its trailing backslash, or
// empty. `path` need not exist.
std::wstring VolumeOf(const std::wstring& path);
// The same for what lies in `folder` (a file there is never a mount point of
// its own), remembered for the last few folders asked about: the system's
// answer takes a walk up the path, and installs ask it for every file.
std::wstring VolumeOfEntriesIn(const std::wstring& folder);
// The folder part of `path`: up to its last backslash, without it.
std::wstring ParentOf(const std::wstring& path);

} // namespace stdcommands
