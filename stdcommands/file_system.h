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

// The first link among the folders strictly below `installDir` on the way
// to `path`, `path` itself included; empty when there is none or `path`
// does not lie below `installDir`. Both absolute, without a trailing
// backslash. Deleting or moving through such a link would act on what it
// leads to: a user who could make a folder there may since have replaced
// it by a link to anywhere. The install folder itself and what lies above
// it are whoever chose it's to choose. What does not exist ends the walk.
std::wstring FindLinkBelowInstallFolder(const std::wstring& installDir, const std::wstring& path);

} // namespace stdcommands
