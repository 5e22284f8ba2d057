#pragma once

#include <windows.h>

#include <memory>
#include <string>

// The root of a volume with its trailing backslash: C:\ or \\srv\share\.
struct FileSystemVolumeData {
    wchar_t root[MAX_PATH] = {};
};

// The volume a path lies on. Copies share one root.
class FileSystemVolume {
public:
    // Throws std::runtime_error("Unable to get root from inChildPath") for a
    // path without a root (empty or relative) or one whose root is too long.
    explicit FileSystemVolume(const std::wstring& inChildPath);

    // The root as MakeAbsolute gives it: C:\ for a drive, \\srv\share for a
    // share; false when no root is held.
    bool GetRoot(std::wstring& root) const;

private:
    std::shared_ptr<FileSystemVolumeData> data;
};

// True for a folder where an administrator mounted another volume: the
// system's list of that volume's paths holds the folder, and the volume is
// not the one the folder lies on. A junction that anyone allowed to write
// the parent can make is not on that list, even one aimed at a volume's root.
bool IsMountedVolumeFolder(const std::wstring& folder);
