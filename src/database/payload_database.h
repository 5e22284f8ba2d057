#pragma once

#include <string>

class LogAppender;

// The uninstall database of `code`: "<Common>\Velto\Installers\uninstall\<code>.db",
// the folder created when missing. False when the code cannot be a file
// name, or the folder cannot be made or is reached through a link (that
// reported to `logger` when given).
bool MakeUninstallDatabasePath(const std::wstring& code, std::wstring& path, LogAppender* logger = nullptr);

// The same path for a question that changes nothing: no folder is made.
// Empty when the code cannot be a file name or the folder is not known.
std::wstring UninstallDatabasePathOf(const std::wstring& code);
