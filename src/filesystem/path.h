#pragma once

#include "common/tev_api.h"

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
    // True when the texts differ other than in letter case.
    bool DiffersFrom(const FileSystemPath& other) const;

private:
    std::wstring path;
};

// The absolute form: a relative text is joined to the current directory
// (nothing is folded); an absolute one loses a trailing separator unless it
// is its own root (C:\ stays C:\).
TEV_API std::wstring MakeAbsolute(const std::wstring& text);
// The current directory without a trailing backslash; empty when unreadable.
TEV_API FileSystemPath GetCurrentDirectoryPath();
// The user's temporary folder without a trailing backslash.
TEV_API bool GetTempDirectoryPath(FileSystemPath& path);
// The engine library's own file.
TEV_API FileSystemPath GetModuleFilePath();
// A text with folder tokens ("[Common]") resolved from the engine's own shell.
TEV_API bool PathFromTokenString(const std::string& utf8, FileSystemPath& path);
TEV_API bool AbsolutePathFromTokens(const std::wstring& text, std::wstring& path);
TEV_API std::wstring ToBackslashes(const std::wstring& text);
