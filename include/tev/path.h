#pragma once

#include "tev/api.h"

#include <string>

// A file or folder path with Windows rules: backslash separators, drive
// roots such as C:\, network paths beginning with two backslashes. The
// constructors remove one trailing separator, so a path never ends with "\"
// or "/" unless it is one character long (C:\ becomes C:). Command
// libraries receive paths of this type.
class TEV_API FileSystemPath {
public:
    FileSystemPath() = default;
    FileSystemPath(const std::wstring& text);
    FileSystemPath(const wchar_t* text);
    explicit FileSystemPath(const std::string& utf8);

    const std::wstring& GetPath() const { return path; }
    std::string GetNarrowPath() const;
    bool IsEmpty() const { return path.empty(); }

    void RemoveTrailingSeparator();
    // Everything before the final component, or a copy when the path is
    // its own final component (C:, file.txt).
    FileSystemPath& GetParent(FileSystemPath& parent) const;
    FileSystemPath GetParent() const;
    // The final component: after the last "\", "/" or ":" that is followed
    // by something other than a separator.
    std::wstring GetFileName() const;
    // The final component's extension with its dot, or empty.
    std::wstring GetExtension() const;
    std::string GetNarrowExtension() const;
    // False, with the path unchanged, when the result would not fit MAX_PATH.
    bool RenameExtension(const std::wstring& extension);
    // Joins with exactly one backslash; an empty path starts from the
    // current directory; an empty component changes nothing more.
    FileSystemPath& Append(const FileSystemPath& component);
    FileSystemPath& Append(const std::wstring& component);
    FileSystemPath& Append(const wchar_t* component);  // null appends nothing
    // True when the texts differ other than in letter case (SamePath).
    bool DiffersFrom(const FileSystemPath& other) const;

private:
    std::wstring path;
};

// The file system's own rule for two names of one file: unit by unit, each
// upper-cased by itself, with no language's rules: a sharp s is not "SS",
// an accented letter matches its capital. No separator, dot or root is
// folded.
TEV_API bool SamePath(const std::wstring& a, const std::wstring& b);
// The text SamePath compares, for sets and maps of paths: two paths have one
// key exactly when SamePath holds, and keys order as that comparison does.
TEV_API std::wstring PathKey(std::wstring path);
