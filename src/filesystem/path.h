#pragma once

// The engine's own path helpers, beside the exported FileSystemPath.

#include "tev/path.h"

#include <string>

// The absolute form: a relative text is joined to the current directory
// (nothing is folded); an absolute one loses a trailing separator unless it
// is its own root (C:\ stays C:\).
std::wstring MakeAbsolute(const std::wstring& text);
// The current directory without a trailing backslash; empty when unreadable.
FileSystemPath GetCurrentDirectoryPath();
// The user's temporary folder without a trailing backslash.
bool GetTempDirectoryPath(FileSystemPath& path);
// The engine library's own file.
FileSystemPath GetModuleFilePath();
// A text with folder tokens ("[Common]") resolved from the engine's own shell.
bool PathFromTokenString(const std::string& utf8, FileSystemPath& path);
bool AbsolutePathFromTokens(const std::wstring& text, std::wstring& path);
std::wstring ToBackslashes(const std::wstring& text);
